#pragma once
// The timeline guard: a replica never writes to a database server that is behind what it has
// written to already. A promoted standby goes on from the primary's history on a new timeline, a
// higher number of the same database system; a former primary started again as it was stays on
// its old timeline and takes writes, and a URI that lists both hosts with
// target_session_attrs=read-write connects to whichever of them comes first. So every connection
// the store opens is shown to the guard before any use: the guard remembers the system and the
// newest timeline of the servers it let the store use, and refuses a server of another system or
// of an older timeline, which the store then treats as a database out of reach.
//
// The memory is the process's own, from its first connection to its end. The database cannot
// hold it usefully: a row written on timeline N is found only on servers that went through
// timeline N, so on N or later, and never on the former primary, where it would be needed. A
// replica started while only the former primary runs therefore cannot tell, and writes to it.

#include <libpq-fe.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace pg_timeline {

// Where a server stands in its database's history.
struct Place {
    std::string system;     // pg_control_system()'s system_identifier, as digits
    std::int64_t timeline;  // the timeline it writes its WAL on now
};

// Called by the guard for each connection: asks the server; throws pg_util::DatabaseError
// (also on a standby, which writes no WAL of its own).
Place place_of(PGconn* connection);

class Guard {
public:
    // Called by the PostgreSQL store on each connection it opens, before it uses it: returns
    // when the server may be used, throws pg_util::DatabaseError as a failure of the connection
    // when not. The first refusal after a server was let in logs one line that says why.
    void admit(PGconn* connection);

    // The rule on its own, called by admit: nothing when a server at `place` may be used (its
    // timeline is then remembered if newer), else why not.
    std::optional<std::string> judge(const Place& place);

private:
    std::mutex lock_;
    std::optional<Place> newest_;
    bool refusing_ = false;
};

}  // namespace pg_timeline
