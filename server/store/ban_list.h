#pragma once
// The banned nicknames as a store's process knows them: loaded at start-up, changed as the store
// follows the moderators' audit, read by the submit handler on any thread so that a banned
// nickname is refused before it queues.

#include "server/store/moderation.h"

#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

class BanList {
public:
    // Called by the submit handler (through the store's is_banned) and by the writers, from any
    // thread.
    bool contains(const std::string& nickname) const;
    // Called by the store at start-up with the bans on record.
    void add_all(std::vector<std::string> nicknames);
    // Called by the store as it follows the audit: a ban or an unban takes effect; a removal
    // leaves the list as it is.
    void apply(const ModerationChange& change);

private:
    mutable std::shared_mutex lock_;
    std::unordered_set<std::string> banned_;
};
