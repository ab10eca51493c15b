/*
 * Puts a connection URI into words for logs and errors. describe builds its text from libpq's
 * parse and leaves the password out; Redaction collects the password's spellings once, when
 * constructed, and replaces them in each message. cannot_use applies both, describing the database
 * and redacting only the reason.
 */
#include "server/store/postgres/pg_uri.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace pg_uri {

namespace {

// What would give a password away if a message of libpq's echoed a piece of the URI: the
// password as written and as libpq decodes it.
std::vector<std::string> secrets_of(const std::string& uri) {
    std::vector<std::string> secrets;
    char* error = nullptr;
    // When the parse fails this gives null, and only the text searches below supply secrets.
    if (PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error)) {
        for (PQconninfoOption* o = options; o->keyword; ++o) {
            if (o->val && *o->val && std::strcmp(o->keyword, "password") == 0) {
                secrets.emplace_back(o->val);
            }
        }
        PQconninfoFree(options);
    }
    PQfreemem(error);
    std::size_t authority = uri.find("://");
    if (authority != std::string::npos) {
        authority += 3;
        std::size_t end = uri.find_first_of("/?", authority);
        // The last '@' before the path or query ends the password, so one written with a bare '@'
        // is taken whole: "u:p@q@db" gives "p@q".
        std::size_t at = uri.rfind('@', end);
        if (at != std::string::npos && at >= authority) {
            std::size_t colon = uri.find(':', authority);
            // A colon after the '@' belongs to the port, as in "u@db:5432", and marks no password.
            if (colon != std::string::npos && colon < at) secrets.push_back(uri.substr(colon + 1, at - colon - 1));
        }
    }
    for (std::size_t at = uri.find("password="); at != std::string::npos; at = uri.find("password=", at + 1)) {
        std::size_t start = at + 9;
        // With no '&' after it the count is huge, and substr stops at the end of the URI.
        secrets.push_back(uri.substr(start, uri.find('&', start) - start));
    }
    // An empty entry would match every message at position 0, and the replacing loop would never
    // end.
    secrets.erase(std::remove(secrets.begin(), secrets.end(), ""), secrets.end());
    return secrets;
}

}  // namespace

std::string describe(const std::string& uri) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
    if (!options) {
        // The parser's message may quote the URI, so it is freed unused.
        PQfreemem(error);
        return "PostgreSQL";
    }
    std::unordered_map<std::string, std::string> given;
    for (PQconninfoOption* o = options; o->keyword; ++o) {
        // PQconninfoParse fills in no defaults, so what the URI leaves out stays out of the text.
        if (o->val && *o->val) given[o->keyword] = o->val;
    }
    PQconninfoFree(options);
    std::string text = "PostgreSQL database " + (given.count("dbname") ? given["dbname"] : "(default)");
    if (given.count("host")) text += " on " + given["host"];
    if (given.count("port")) text += " port " + given["port"];
    if (given.count("user")) text += " as " + given["user"];
    return text;
}

Redaction::Redaction(const std::string& uri) : secrets_(secrets_of(uri)) {}

std::string Redaction::operator()(std::string message) const {
    for (const auto& secret : secrets_) {
        for (std::size_t at; (at = message.find(secret)) != std::string::npos;)
            message.replace(at, secret.size(), "***");
    }
    return message;
}

std::string cannot_use(const std::string& uri, const std::string& reason) {
    return "cannot use " + describe(uri) + ": " + Redaction(uri)(reason);
}

}  // namespace pg_uri
