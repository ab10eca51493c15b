#pragma once
// The bytes of an answer's head and of its access log line, written into buffers a session keeps
// from one answer to the next.

#include "server/http/http_server.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Called by a session for each answer it sends: the status line and header of `response` into
// `out`, field for field as Beast's serializer writes them. A stream's body ends with its
// connection, so it has no length; a 304 has neither body nor type.
void write_head(std::string& out, unsigned version, const HttpResponse& response, bool keep_alive,
                std::size_t content_length);

// Called by a session for each answer it sends, before it logs it: "METHOD PATH STATUS 1.234ms"
// into `out`, the time given in microseconds and written as milliseconds to three places.
void write_access_line(std::string& out, std::string_view method, std::string_view path, int status,
                       std::uint64_t micros);
