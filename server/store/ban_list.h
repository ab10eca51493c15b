#pragma once
// The banned nicknames as a store's process knows them: loaded at start-up, changed as the store
// follows the moderators' audit, read by the submit handler on any thread so that a banned
// nickname is refused before it queues. A ban covers every nickname that looks the same as the
// one banned (the same skeleton, common/nickname_skeleton.h): each ban's skeleton is taken once,
// as it comes, and each nickname checked costs one skeleton, none while nothing is banned.

#include "server/store/moderation.h"

#include <atomic>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

class BanList {
public:
    // Called by the submit handler (through the store's is_banned) and by the writers, from any
    // thread: true when `nickname` looks the same as a banned one.
    bool contains(const std::string& nickname) const;
    // Called by the store at start-up with the bans on record.
    void add_all(std::vector<std::string> nicknames);
    // Called by the store as it follows the audit: a ban or an unban takes effect; a removal
    // leaves the list as it is.
    void apply(const ModerationChange& change);

private:
    void add_locked(std::string nickname);

    mutable std::shared_mutex lock_;
    // Each banned nickname's skeleton, and how many bans each skeleton has ("Ann" and "ann"
    // banned apart stay covered until both are lifted).
    std::unordered_map<std::string, std::string> banned_;
    std::unordered_map<std::string, std::size_t> skeletons_;
    std::atomic<bool> empty_{true};
};
