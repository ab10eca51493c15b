#include "server/store/ban_list.h"

#include <mutex>

bool BanList::contains(const std::string& nickname) const {
    std::shared_lock guard(lock_);
    return banned_.count(nickname) > 0;
}

void BanList::add_all(std::vector<std::string> nicknames) {
    std::unique_lock guard(lock_);
    for (auto& nickname : nicknames) banned_.insert(std::move(nickname));
}

void BanList::apply(const ModerationChange& change) {
    std::unique_lock guard(lock_);
    if (change.action == "ban") banned_.insert(change.nickname);
    if (change.action == "unban") banned_.erase(change.nickname);
}
