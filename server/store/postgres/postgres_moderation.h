#pragma once
// The PostgreSQL side of the admin commands: each change and its audit row are one transaction
// holding the clock row, the same lock every write of a score takes, and the running services
// follow the audit to apply it.

#include "server/store/moderation.h"

#include <memory>
#include <string>

// Called by open_moderation_store: connects and makes or upgrades the tables as a service
// would; throws std::runtime_error with the reason, which never holds the URI's password, when
// the database cannot be used.
std::unique_ptr<ModerationStore> open_postgres_moderation(const std::string& uri);
