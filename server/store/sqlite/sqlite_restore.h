#pragma once
// `admin restore`: a backup put in place of the SQLite database, whole or not at all.

#include <cstddef>
#include <string>

// Called through restore_board (store_factory.h) by `admin restore`, with the service stopped:
// checks that `backup` is a sound board of a layout this build serves, copies it beside the
// database `path` and renames the copy over it, removing the old log and its index first so
// that SQLite never lays them over the restored board. Returns the rows of the board restored;
// throws std::runtime_error with the reason, leaving the database as it was, when a service or
// another program has it open or the backup is not such a board.
std::size_t restore_sqlite_board(const std::string& path, const std::string& backup);
