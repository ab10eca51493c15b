/*
 * Speaks HTTP/1.1 over blocking loopback sockets, with the request text put together by hand. The
 * request helpers all end in http_from(), which opens a connection, sends one request, reads until
 * the service closes and hands the bytes to parse_answer(). Connection can also be used directly
 * when a test needs control over single sends and reads. Setup and send failures throw, while a
 * failed receive looks like the end of the data.
 */
#include "tests/server/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

Connection::Connection(std::uint16_t port, const std::string& source) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    if (source != "127.0.0.1") {
        sockaddr_in local{};
        // The port stays 0, so the kernel picks a free one on the source address.
        local.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &local.sin_addr);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            // The destructor does not run when a constructor throws, so the descriptor must be
            // closed here, as after a failed connect below.
            close(fd_);
            throw std::runtime_error("bind to " + source + " failed: " + std::strerror(errno));
        }
    }
    // A guard against a hung service, so a broken build fails instead of stalling the suite.
    timeval guard{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd_);
        throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
    }
}

Connection::~Connection() { close(fd_); }

void Connection::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error that is thrown below;
        // without it SIGPIPE would by default end the whole test process.
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
        // The kernel may take only part of the data, so the loop goes on from the first unsent
        // byte.
        sent += static_cast<std::size_t>(n);
    }
}

void Connection::finish_sending() { shutdown(fd_, SHUT_WR); }

std::string Connection::read_some() {
    char chunk[8192];
    for (;;) {
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        return n > 0 ? std::string(chunk, static_cast<std::size_t>(n)) : std::string();
    }
}

// Returns only on a close or a receive error, so on a connection that the service keeps open it
// waits for the receive timeout.
std::string Connection::read_to_end() {
    std::string out;
    char chunk[8192];
    for (;;) {
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
}

std::optional<std::string> Connection::read_within(double seconds) {
    for (;;) {
        pollfd watch{fd_, POLLIN, 0};
        // poll() takes whole milliseconds: 0.25 seconds becomes 250, and less than a millisecond
        // becomes 0, which checks without waiting.
        int ready = poll(&watch, 1, static_cast<int>(seconds * 1000));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        // The socket is readable, which means data or an end. An end gives an empty string,
        // distinct from the nullopt for no data in time.
        return read_some();
    }
}

bool Connection::closed_within(double seconds) {
    for (;;) {
        pollfd watch{fd_, POLLIN, 0};
        int ready = poll(&watch, 1, static_cast<int>(seconds * 1000));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char chunk[8192];
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        // Bytes that were read are thrown away and the loop goes on, because only an end or an
        // error counts as closed.
        if (n <= 0) return true;
    }
}

HttpAnswer parse_answer(const std::string& bytes) {
    HttpAnswer answer;
    std::size_t head_end = bytes.find("\r\n\r\n");
    // Bytes without a full header, or of another protocol, give the default answer with status 0,
    // so callers can test the status without a separate error path.
    if (bytes.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) return answer;
    answer.head = bytes.substr(0, head_end);
    answer.status = std::stoi(bytes.substr(9, 3));
    std::size_t body_start = head_end + 4;
    std::size_t length = bytes.size() - body_start;
    auto at = answer.head.find("Content-Length: ");
    // 16 is the length of "Content-Length: ", and stoul stops at the CR after the digits. The
    // length cuts off a second answer that follows in the same bytes; without the header the body
    // is everything that is left.
    if (at != std::string::npos) length = std::stoul(answer.head.substr(at + 16));
    answer.body = bytes.substr(body_start, length);
    return answer;
}

HttpAnswer http_send(std::uint16_t port, const std::string& method, const std::string& target,
                     const std::string& body) {
    return http_from(port, "127.0.0.1", method, target, body, {});
}

HttpAnswer http_get(std::uint16_t port, const std::string& target) { return http_send(port, "GET", target, ""); }

HttpAnswer http_post(std::uint16_t port, const std::string& target, const std::string& body) {
    return http_send(port, "POST", target, body);
}

HttpAnswer http_from(std::uint16_t port, const std::string& source, const std::string& method,
                     const std::string& target, const std::string& body, const std::vector<std::string>& headers) {
    Connection connection(port, source);
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const std::string& line : headers) request += line + "\r\n";
    if (method == "POST") {
        // The length counts bytes, and is sent for an empty POST body too, as 0.
        request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    // Asking for a close is what lets read_to_end() finish without waiting for its timeout.
    request += "Connection: close\r\n\r\n" + body;
    connection.send(request);
    return parse_answer(connection.read_to_end());
}

std::string header_of(const HttpAnswer& answer, const std::string& name) {
    // The leading CRLF ties the match to the start of a line, so "Length" does not match inside
    // "Content-Length". The name is compared with its case.
    std::string key = "\r\n" + name + ": ";
    auto at = answer.head.find(key);
    if (at == std::string::npos) return "";
    auto start = at + key.size();
    // The last header has no CRLF after it, since parse_answer() cuts the head before the blank
    // line. find() then gives npos, and substr() stops at the end of the string.
    return answer.head.substr(start, answer.head.find("\r\n", start) - start);
}

std::string submit_body(const std::string& nickname, std::int64_t score, std::int64_t level) {
    return nlohmann::json{{"nickname", nickname}, {"score", score}, {"level", level}}.dump();
}
