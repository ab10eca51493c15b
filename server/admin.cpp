/*
 * Turns the words after `admin` into one action on the board's store and an exit status: 0 when it
 * is done, 1 when an exception is caught or nothing changed, 2 for a usage error. The form of the
 * words is checked before a database is touched. `restore` then leaves on its own path, while the
 * other commands share one moderation store and one try block that turns exceptions into a line on
 * standard error. `list` makes two passes over the store: first the top rows, then the nicknames
 * of the whole board, to group those that look alike.
 */
#include "server/admin.h"

#include "common/nickname_skeleton.h"
#include "common/top_list.h"
#include "server/api/time_text.h"
#include "server/store/moderation.h"
#include "server/store/factory/store_factory.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

// The default N shown is joined in from the constant that run_admin falls back to, so help and
// behaviour stay in step. The text around it is two raw strings: a closing parenthesis directly
// followed by a double quote would end either one early.
std::string admin_usage() {
    return R"(Usage: vantriq-leaderboard admin [--db PATH] COMMAND

Moderates the leaderboard in the database, also while services run on it; each change is in
effect on every running service within a second and is written to the audit table.

  list [N]         the top N rows (default )" +
           std::to_string(TOP_LIST_SIZE) + R"() with the time each was reached, and
                   "verified" after a row a verified replay matched; then each group of
                   nicknames on the board that look the same as one of them
  remove NICKNAME  removes the nickname's row and replay; a later, better score can bring
                   it back
  ban NICKNAME     removes the row and replay, and later submissions under the nickname
                   answer 403
  unban NICKNAME   lets the nickname submit again
  bans             the banned nicknames, with when and by whom
  restore FILE     puts the backup FILE in place of the SQLite database, once checked; the
                   service must be stopped
  --db PATH        the database: an SQLite file or a postgresql:// URI (default
                   leaderboard.db; env VANTRIQ_LEADERBOARD_DB)
)";
}

namespace {

// Returns the status as well as printing, so that a check can report and leave in one return
// statement.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "vantriq-leaderboard admin: %s (see admin --help)\n", message.c_str());
    return 2;
}

std::string time_text(std::int64_t micros) { return iso8601_utc(micros); }

// `admin restore`, asked of the store that `db` names; a PostgreSQL database is restored with
// PostgreSQL's own tools.
int restore(const std::string& db, const std::vector<std::string>& words) {
    // The command itself is still words[0], so one file makes two words.
    if (words.size() != 2) return usage_error("restore takes one backup file");
    std::optional<std::size_t> rows;
    try {
        rows = restore_board(db, words[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vantriq-leaderboard admin: %s\n", e.what());
        return 1;
    }
    // An empty result says that the database is not an SQLite one; a restore that failed has
    // thrown and returned 1 above. A backup with 0 scores still gives a value and counts as
    // restored.
    if (!rows) return usage_error("restore is for an SQLite database; restore PostgreSQL with its own tools");
    std::printf("restored %s from %s: %zu scores\n", db.c_str(), words[1].c_str(), *rows);
    std::fflush(stdout);
    return 0;
}

// After the rows of `admin list`: one line for each group of nicknames on the whole board that
// look the same as a listed one, "looks alike" and the group's nicknames, each after a tab,
// the groups in the order of their best listed row.
void print_look_alikes(ModerationStore& store, const std::vector<ScoreRow>& listed) {
    std::unordered_map<std::string, std::vector<std::string>> wanted;
    // Makes an empty group for each skeleton among the listed rows. Two listed nicknames with the
    // same skeleton share one group, as try_emplace leaves an existing entry alone.
    for (const ScoreRow& row : listed) wanted.try_emplace(nickname_skeleton(row.nickname));
    for (std::string& nickname : store.nicknames()) {
        auto group = wanted.find(nickname_skeleton(nickname));
        // Nicknames whose skeleton no listed row has are dropped, so memory grows with the matches
        // and not with the board.
        if (group != wanted.end()) group->second.push_back(std::move(nickname));
    }
    // Goes by the listed rows again because the map has no useful order. If rows 1 and 3 look
    // alike, row 1 prints both names and erases the group, and row 3 then finds none and is
    // skipped.
    for (const ScoreRow& row : listed) {
        auto group = wanted.find(nickname_skeleton(row.nickname));
        if (group == wanted.end()) continue;
        std::vector<std::string>& names = group->second;
        // A group of one is normally the listed nickname itself, which resembles no other.
        if (names.size() > 1) {
            std::sort(names.begin(), names.end());
            std::string line = "looks alike";
            for (const std::string& name : names) line += "\t" + name;
            std::printf("%s\n", line.c_str());
        }
        // Ends the life of `names`, which refers into this entry, so it must stay the last use of
        // the group.
        wanted.erase(group);
    }
}

}  // namespace

int run_admin(const std::string& db, const std::vector<std::string>& words) {
    if (words.empty()) return usage_error("a command is needed");
    const std::string& command = words[0];
    bool takes_nickname = command == "remove" || command == "ban" || command == "unban";
    if (takes_nickname && words.size() != 2) return usage_error(command + " takes one nickname");
    // Has to come before the check for unknown commands, which does not know `restore`, and before
    // a moderation store is opened on the database.
    if (command == "restore") return restore(db, words);
    if ((command == "bans" && words.size() != 1) || (command == "list" && words.size() > 2)) {
        return usage_error("too many words after " + command);
    }
    std::size_t limit = TOP_LIST_SIZE;
    if (command == "list" && words.size() == 2) {
        const std::string& text = words[1];
        // from_chars skips no spaces and takes no sign for an unsigned type, so "-3" is an error,
        // as is a number too large for size_t. "10x" parses as 10 but stops before the x, which
        // the comparison with the end of the text catches; "0" parses and is refused by value.
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), limit);
        if (error != std::errc() || end != text.data() + text.size() || limit == 0) {
            return usage_error("N must be a whole number above 0");
        }
    }
    if (!takes_nickname && command != "list" && command != "bans") {
        return usage_error("unknown command " + command);
    }
    try {
        // Opening the store and finding the actor both stand inside the try, so that their
        // exceptions also end in a message and status 1.
        auto store = open_moderation_store(db);
        std::string actor = current_actor();
        if (command == "list") {
            std::size_t rank = 0;
            std::vector<ScoreRow> rows = store->top(limit);
            for (const ScoreRow& row : rows) {
                std::printf("%zu\t%s\t%lld\t%lld\t%s%s\n", ++rank, row.nickname.c_str(),
                            static_cast<long long>(row.score), static_cast<long long>(row.level),
                            time_text(row.achieved_us).c_str(), row.verified ? "\tverified" : "");
            }
            // Reads the board a second time, after the rows are printed: if this throws, the
            // command returns 1 although the list has been written.
            print_look_alikes(*store, rows);
        } else if (command == "bans") {
            for (const BanRow& ban : store->bans()) {
                std::printf("%s\t%s\t%s\n", ban.nickname.c_str(), time_text(ban.since_us).c_str(), ban.by.c_str());
            }
        } else {
            const std::string& nickname = words[1];
            // The last branch can only be `unban`, since the checks above let no other command
            // through. The two choices of words below rest on the same reasoning, so a new
            // nickname command needs its own case in all three.
            bool changed = command == "remove" ? store->remove(nickname, actor)
                           : command == "ban"  ? store->ban(nickname, actor)
                                               : store->unban(nickname, actor);
            // A request that finds nothing to do returns 1, so a script can tell it from a change
            // that was made.
            if (!changed) {
                const char* why = command == "remove" ? "has no row"
                                  : command == "ban"  ? "is banned already"
                                                      : "is not banned";
                std::fprintf(stderr, "vantriq-leaderboard admin: %s %s; nothing changed\n", nickname.c_str(), why);
                return 1;
            }
            const char* done = command == "remove" ? "removed" : command == "ban" ? "banned" : "unbanned";
            std::printf("%s %s\n", done, nickname.c_str());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vantriq-leaderboard admin: %s\n", e.what());
        return 1;
    }
    std::fflush(stdout);
    return 0;
}
