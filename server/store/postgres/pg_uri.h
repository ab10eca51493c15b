#pragma once
// A PostgreSQL connection URI in the words the log and the error messages may use: what it
// names, without its password, and its password kept out of whatever libpq echoes of it.

#include <string>
#include <vector>

namespace pg_uri {

// Called by the store for its start-up line and its errors: "PostgreSQL database NAME on HOST
// port PORT as USER", read the way libpq reads the URI, as far as the URI says each.
std::string describe(const std::string& uri);

// The password of one URI, as written and as libpq decodes it, put out of messages.
class Redaction {
public:
    explicit Redaction(const std::string& uri);
    // Called by the store on every message of libpq's before it is logged or thrown.
    std::string operator()(std::string message) const;

private:
    std::vector<std::string> secrets_;
};

// Called by the store and the admin commands when the database cannot be used at start-up:
// "cannot use <description>: <reason>", the reason redacted.
std::string cannot_use(const std::string& uri, const std::string& reason);

}  // namespace pg_uri
