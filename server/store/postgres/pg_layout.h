#pragma once
// The PostgreSQL tables of a board and their history: each layout this service has used is one
// step, run once and in order, and a database is brought up to this build's layout at start-up.

#include <libpq-fe.h>

namespace pg_layout {

// Called at start-up by each service process and by the admin commands: makes the tables of an
// empty database, or upgrades an older layout, in one transaction, safe when several processes
// start at once; throws when the database holds a newer layout.
void make_layout(PGconn* connection);

}  // namespace pg_layout
