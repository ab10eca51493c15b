/*
 * Opens loopback TCP connections and times HTTP requests sent one at a time over one of them.
 * normal_client gets its descriptor from keep_alive_client, which builds on connect_from, and
 * hands it to exchange for each request; exchange returns true only once the whole answer is in,
 * so a latency covers sending and reading. The samples then go to report. Descriptors are plain
 * ints: normal_client closes its own, while whoever calls connect_from or keep_alive_client
 * directly must close what it gets.
 */
#include "normal_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int connect_from(std::uint16_t port, std::uint32_t source) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(source);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // local.sin_port stays zero, so the kernel picks a free port and only the address is fixed.
    // bind must come before connect, which would otherwise choose the source address itself.
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int keep_alive_client(std::uint16_t port) {
    int fd = connect_from(port, INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval guard{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    return fd;
}

bool exchange(int fd, const std::string& request) {
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return false;
    std::string answer;
    // No length is known yet, so the loop keeps reading until the head has arrived.
    std::size_t needed = std::string::npos;
    char buffer[65536];
    while (answer.size() < needed) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        answer.append(buffer, static_cast<std::size_t>(n));
        auto head_end = answer.find("\r\n\r\n");
        auto length = answer.find("Content-Length: ");
        if (head_end != std::string::npos && length != std::string::npos) {
            // The 4 is the blank line's "\r\n\r\n" and the 16 the length of "Content-Length: ".
            // With head_end at 80 and a length of 500, the answer is whole at 584 bytes.
            needed = head_end + 4 + std::stoul(answer.substr(length + 16));
        }
    }
    return true;
}

std::vector<double> normal_client(std::uint16_t port, int count) {
    int fd = keep_alive_client(port);
    const std::string request = "GET /api/scores/top?limit=30 HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<double> took;
    for (int i = 0; i < count; ++i) {
        auto start = std::chrono::steady_clock::now();
        if (!exchange(fd, request)) {
            std::fprintf(stderr, "the normal client lost its connection\n");
            std::exit(1);
        }
        took.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close(fd);
    return took;
}

void report(const char* label, std::vector<double> took, int width) {
    std::sort(took.begin(), took.end());
    // Rounds the position down: of 200 sorted values, at(0.99) takes index 197 (0.99 * 199 =
    // 197.01). `took` must hold at least one value.
    auto at = [&](double q) { return took[static_cast<std::size_t>(q * static_cast<double>(took.size() - 1))]; };
    std::printf("  %-*s median %7.3f ms  p99 %7.3f ms  max %7.3f ms\n", width, label, at(0.5), at(0.99), took.back());
}

void raise_file_limit() {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
}
