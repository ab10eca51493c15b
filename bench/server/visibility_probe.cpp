// vantriq-visibility-probe WRITER_PORT READER_PORT COUNT: submits COUNT new nicknames to one
// replica, one at a time, and after each answer asks another replica for that nickname's rank
// until it has one; prints the delays from the answer to the first rank seen (p50, p99, max).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// One kept-alive loopback connection, reading answers by their Content-Length.
class Connection {
public:
    explicit Connection(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot connect to port " + std::to_string(port));
        }
        // Nagle's algorithm could hold back a small request, and that wait would count as
        // visibility delay.
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Connection() { close(fd_); }

    // Sends one request and blocks until its whole answer is in, returning the body alone. The
    // status line is not looked at, so callers judge an answer by its body.
    std::string ask(const std::string& request) {
        for (std::size_t sent = 0; sent < request.size();) {
            // write may take only part of the request, so the loop goes on from the first unsent
            // byte.
            ssize_t n = write(fd_, request.data() + sent, request.size() - sent);
            if (n <= 0) throw std::runtime_error("write failed");
            sent += static_cast<std::size_t>(n);
        }
        for (;;) {
            std::size_t head_end = buffer_.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                std::size_t at = buffer_.find("Content-Length: ");
                // 16 is the length of "Content-Length: ", so parsing starts at the digits; an
                // answer without that header counts as having an empty body.
                std::size_t length = at == std::string::npos ? 0 : std::strtoul(buffer_.c_str() + at + 16, nullptr, 10);
                // With the blank line found at 80 and a length of 20, the answer is complete at
                // 104 bytes; until then the loop reads more.
                if (buffer_.size() >= head_end + 4 + length) {
                    std::string body = buffer_.substr(head_end + 4, length);
                    // Only this answer is removed, so the next call starts its search at the head
                    // of its own answer.
                    buffer_.erase(0, head_end + 4 + length);
                    return body;
                }
            }
            char chunk[4096];
            ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("connection closed");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: vantriq-visibility-probe WRITER_PORT READER_PORT COUNT\n");
        return EXIT_FAILURE;
    }
    Connection writer(std::atoi(argv[1]));
    Connection reader(std::atoi(argv[2]));
    int count = std::atoi(argv[3]);
    std::vector<double> delays_ms;
    // At most six digits, which keep names short and make a clash with an earlier run unlikely:
    // "v123456_0" has 9 of the 15 characters a nickname may have.
    const long run = static_cast<long>(std::chrono::system_clock::now().time_since_epoch().count() % 1000000);
    for (int i = 0; i < count; ++i) {
        std::string nickname = "v";
        nickname.append(std::to_string(run)).append("_").append(std::to_string(i));
        std::string body = "{\"nickname\": \"";
        body.append(nickname).append("\", \"score\": 1, \"level\": 1}");
        std::string answer = writer.ask(
            "POST /api/scores/submit HTTP/1.1\r\nHost: probe\r\n"
            "Content-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
        // Taken once the writer's answer is fully read, so the submission's own duration is left
        // out.
        auto answered = std::chrono::steady_clock::now();
        // A nickname that was not stored might never get a rank, and the polling below would wait
        // for it.
        if (answer.find("\"success\":true") == std::string::npos) {
            std::fprintf(stderr, "submission not stored: %s\n", answer.c_str());
            return EXIT_FAILURE;
        }
        const std::string ask_rank = "GET /api/scores/rank?nickname=" + nickname + " HTTP/1.1\r\nHost: probe\r\n\r\n";
        // Polls without a pause, so the resolution is one round trip to the reader, and even a
        // rank seen at once costs that much.
        while (reader.ask(ask_rank).find("\"rank\":null") != std::string::npos) {
        }
        std::chrono::duration<double, std::milli> delay = std::chrono::steady_clock::now() - answered;
        delays_ms.push_back(delay.count());
    }
    std::sort(delays_ms.begin(), delays_ms.end());
    auto at = [&](double q) {
        // Needs the sorted order; the index is rounded down, so for 200 delays p99 takes index 197
        // (0.99 * 199 = 197.01).
        return delays_ms[static_cast<std::size_t>(q * static_cast<double>(delays_ms.size() - 1))];
    };
    std::printf("%.2f %.2f %.2f\n", at(0.5), at(0.99), delays_ms.back());
    return EXIT_SUCCESS;
}
