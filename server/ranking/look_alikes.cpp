#include "server/ranking/look_alikes.h"

#include "common/nickname_skeleton.h"

#include <functional>

// Two different skeletons or nicknames share a 64-bit hash once in billions of boards of a
// million nicknames; the index's answers are only as wrong as that.
LookAlikeIndex::Key LookAlikeIndex::key_of(std::string_view nickname) {
    std::hash<std::string_view> hash;
    return {hash(nickname_skeleton(nickname)), hash(nickname)};
}

void LookAlikeIndex::add(std::string_view nickname) {
    Key key = key_of(nickname);
    std::lock_guard guard(lock_);
    auto [first, last] = by_skeleton_.equal_range(key.skeleton);
    for (auto it = first; it != last; ++it) {
        if (it->second == key.nickname) return;
    }
    by_skeleton_.emplace(key.skeleton, key.nickname);
}

void LookAlikeIndex::remove(std::string_view nickname) {
    Key key = key_of(nickname);
    std::lock_guard guard(lock_);
    auto [first, last] = by_skeleton_.equal_range(key.skeleton);
    for (auto it = first; it != last; ++it) {
        if (it->second == key.nickname) {
            by_skeleton_.erase(it);
            return;
        }
    }
}

bool LookAlikeIndex::new_look_alike(std::string_view nickname) const {
    Key key = key_of(nickname);
    std::lock_guard guard(lock_);
    auto [first, last] = by_skeleton_.equal_range(key.skeleton);
    if (first == last) return false;
    for (auto it = first; it != last; ++it) {
        if (it->second == key.nickname) return false;
    }
    return true;
}
