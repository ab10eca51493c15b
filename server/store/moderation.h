#pragma once
// Moderation as the admin commands and the services see it: removing a row, banning and
// unbanning a nickname, listing. Each store offers these operations; every change is written
// to an audit table beside the scores, which the running services follow to apply it.

#include "server/ranking/ranking.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Called by the admin commands for each change: "user@host" of the machine user who ran the
// command, the person behind sudo named first.
std::string current_actor();

struct BanRow {
    std::string nickname;
    std::int64_t since_us = 0;
    std::string by;
};

// One row of the audit table: what was done, to which nickname, when and by whom.
struct ModerationChange {
    std::int64_t id = 0;
    std::string action;  // "remove", "ban" or "unban"
    std::string nickname;
    std::int64_t at_us = 0;
    std::string by;
};

// The moderation operations of one store, for the admin commands. Each change and its audit
// row are one transaction.
class ModerationStore {
public:
    virtual ~ModerationStore() = default;
    // The top `limit` rows, best first.
    virtual std::vector<ScoreRow> top(std::size_t limit) = 0;
    // Every nickname on the board, in no order, for the look-alike groups of `admin list`.
    virtual std::vector<std::string> nicknames() = 0;
    // False when the nickname has no row (nothing is then written).
    virtual bool remove(const std::string& nickname, const std::string& actor) = 0;
    // Removes the row too. False when the nickname was banned already.
    virtual bool ban(const std::string& nickname, const std::string& actor) = 0;
    // False when the nickname was not banned.
    virtual bool unban(const std::string& nickname, const std::string& actor) = 0;
    virtual std::vector<BanRow> bans() = 0;
};

// Called by each store as it applies a change of the audit: the change's one log line.
void log_applied(const ModerationChange& change);
