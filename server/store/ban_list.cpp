/*
 * Keeps two maps in step under one exclusive lock, nickname to skeleton and skeleton to ban count,
 * while lookups share the lock and need only the second.
 */
#include "server/store/ban_list.h"

#include "common/nickname_skeleton.h"

#include <mutex>

bool BanList::contains(const std::string& nickname) const {
    if (empty_.load(std::memory_order_acquire)) return false;
    // Taken before the lock, so that writers don't wait for it.
    std::string skeleton = nickname_skeleton(nickname);
    std::shared_lock guard(lock_);
    return skeletons_.count(skeleton) > 0;
}

void BanList::add_all(std::vector<std::string> nicknames) {
    std::unique_lock guard(lock_);
    for (auto& nickname : nicknames) add_locked(std::move(nickname));
    empty_.store(banned_.empty(), std::memory_order_release);
}

void BanList::apply(const ModerationChange& change) {
    std::unique_lock guard(lock_);
    if (change.action == "ban") add_locked(change.nickname);
    if (change.action == "unban") {
        auto found = banned_.find(change.nickname);
        if (found != banned_.end()) {
            auto counted = skeletons_.find(found->second);
            // At zero the entry must go, since `contains` tests presence, not the count.
            if (--counted->second == 0) skeletons_.erase(counted);
            banned_.erase(found);
        }
    }
    empty_.store(banned_.empty(), std::memory_order_release);
}

void BanList::add_locked(std::string nickname) {
    // A repeated ban counted twice would leave 1 after its unban, and the nickname still covered.
    if (banned_.count(nickname)) return;
    std::string skeleton = nickname_skeleton(nickname);
    ++skeletons_[skeleton];
    banned_.emplace(std::move(nickname), std::move(skeleton));
}
