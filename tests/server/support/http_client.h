#pragma once
// A plain-socket HTTP/1.1 client for the service's tests, so that a test can also send what no
// well-behaved client would: pipelined, oversized or unfinished requests.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct HttpAnswer {
    int status = 0;
    std::string head;  // status line and headers
    std::string body;
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// A connected loopback socket, closed when it goes. `source` is the loopback address it is bound
// to, so that a test can stand in for another client (127.0.0.2 and up).
class Connection {
public:
    explicit Connection(std::uint16_t port, const std::string& source = "127.0.0.1");
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void send(const std::string& bytes);
    // Ends what this side sends (a half close); what the service sends can still be read.
    void finish_sending();
    // What has arrived, waiting for at least one byte; empty once the service has closed.
    std::string read_some();
    // Everything until the service closes the connection.
    std::string read_to_end();
    // True when the service has closed the connection within `seconds`, reading what it sent.
    bool closed_within(double seconds);
    // What arrives within `seconds`: nothing when nothing did, empty once the service has closed.
    std::optional<std::string> read_within(double seconds);

private:
    int fd_ = -1;
};

// The first answer in `bytes`.
HttpAnswer parse_answer(const std::string& bytes);

// One request on its own connection (with "Connection: close"), read to the end.
// The body of a submit call, as the game writes it.
std::string submit_body(const std::string& nickname, std::int64_t score, std::int64_t level = 1);

HttpAnswer http_get(std::uint16_t port, const std::string& target);
HttpAnswer http_post(std::uint16_t port, const std::string& target, const std::string& body);
HttpAnswer http_send(std::uint16_t port, const std::string& method, const std::string& target, const std::string& body);

// One request from `source` with extra header lines ("Name: value"), read to the end.
HttpAnswer http_from(std::uint16_t port, const std::string& source, const std::string& method,
                     const std::string& target, const std::string& body = "",
                     const std::vector<std::string>& headers = {});
// The value of a header of `answer`, empty when it has none.
std::string header_of(const HttpAnswer& answer, const std::string& name);
