#include "server/store/postgres/pg_timeline.h"

#include "server/observe/log.h"
#include "server/store/postgres/pg_util.h"

using namespace pg_util;

namespace {

// The timeline is read from the name of the WAL file the server writes now, whose first eight
// hex digits it is: right after a promotion, pg_control_checkpoint() still names the old
// timeline until the checkpoint that the promotion asks for is done, which on a busy server
// can take minutes, and a former primary would pass for as new as the server that replaced it.
const char* const PLACE = R"sql(
SELECT s.system_identifier::text,
       ('x' || substr(pg_walfile_name(pg_current_wal_lsn()), 1, 8))::bit(32)::bigint
    FROM pg_control_system() s
)sql";

std::string server_at(PGconn* connection) {
    const char* host = PQhost(connection);
    const char* port = PQport(connection);
    return std::string("the database server at ") + (host ? host : "?") + " port " + (port ? port : "?");
}

}  // namespace

namespace pg_timeline {

Place place_of(PGconn* connection) {
    Result found = run(connection, PLACE, PGRES_TUPLES_OK);
    return {PQgetvalue(found.get(), 0, 0), number_at(found.get(), 0, 1)};
}

std::optional<std::string> Guard::judge(const Place& place) {
    std::lock_guard guard(lock_);
    if (!newest_) {
        newest_ = place;
    } else if (place.system != newest_->system) {
        return "it belongs to database system " + place.system + ", not to system " + newest_->system +
               " that this replica has written to";
    } else if (place.timeline < newest_->timeline) {
        return "it is on timeline " + std::to_string(place.timeline) + ", older than timeline " +
               std::to_string(newest_->timeline) + " that this replica has written to (a former primary?)";
    } else {
        newest_->timeline = place.timeline;
    }
    refusing_ = false;
    return std::nullopt;
}

void Guard::admit(PGconn* connection) {
    std::optional<std::string> refusal = judge(place_of(connection));
    if (!refusal) return;
    const std::string why = server_at(connection) + ": " + *refusal;
    bool first;
    {
        std::lock_guard guard(lock_);
        first = !refusing_;
        refusing_ = true;
    }
    if (first) {
        log_line("refusing to write to " + why +
                 "; answering reads from memory and refusing submissions until a newer primary is reachable");
    }
    throw DatabaseError("refused " + why, true);
}

}  // namespace pg_timeline
