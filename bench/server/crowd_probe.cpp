// vantriq-crowd-probe PORT IDLE SLOW REQUESTS: how long a normal client (127.0.0.1) waits for
// its answers while IDLE idle connections and SLOW connections trickling a header a byte at a
// time are open from 127.0.0.2 and up. Prints the normal client's latencies with no crowd
// first, as the anchor, then under the crowd.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Connections per source address stay under the service's per-client cap of 64.
constexpr int PER_ADDRESS = 50;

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
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One keep-alive connection from 127.0.0.1, `count` requests one after another; each latency in ms.
std::vector<double> normal_client(std::uint16_t port, int count) {
    int fd = connect_from(port, INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval guard{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    const std::string request = "GET /api/scores/top?limit=30 HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<double> took;
    char buffer[65536];
    for (int i = 0; i < count; ++i) {
        auto start = std::chrono::steady_clock::now();
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) break;
        std::string answer;
        std::size_t needed = std::string::npos;
        while (answer.size() < needed) {
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                std::fprintf(stderr, "the normal client lost its connection\n");
                std::exit(1);
            }
            answer.append(buffer, static_cast<std::size_t>(n));
            auto head_end = answer.find("\r\n\r\n");
            auto length = answer.find("Content-Length: ");
            if (head_end != std::string::npos && length != std::string::npos) {
                needed = head_end + 4 + std::stoul(answer.substr(length + 16));
            }
        }
        took.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close(fd);
    return took;
}

void report(const char* label, std::vector<double> took) {
    std::sort(took.begin(), took.end());
    auto at = [&](double q) { return took[static_cast<std::size_t>(q * static_cast<double>(took.size() - 1))]; };
    std::printf("  %-44s median %7.3f ms  p99 %7.3f ms  max %7.3f ms\n", label, at(0.5), at(0.99), took.back());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: vantriq-crowd-probe PORT IDLE SLOW REQUESTS\n");
        return 2;
    }
    auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    int idle = std::atoi(argv[2]);
    int slow = std::atoi(argv[3]);
    int requests = std::atoi(argv[4]);
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    std::vector<double> alone = normal_client(port, requests);

    std::vector<int> crowd;
    std::uint32_t first = (127u << 24) | 2;
    for (int i = 0; i < idle + slow; ++i) {
        int fd = connect_from(port, first + static_cast<std::uint32_t>(i / PER_ADDRESS));
        if (fd < 0) {
            std::fprintf(stderr, "connection %d of the crowd failed: %s\n", i, std::strerror(errno));
            return 1;
        }
        crowd.push_back(fd);
    }
    // Let the service take the whole crowd from its backlog: the crowd is open, not arriving.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        const std::string header = "GET /api/scores/top HTTP/1.1\r\nHost: x\r\nX-Slow: ";
        for (int i = idle; i < idle + slow; ++i) send(crowd[i], header.data(), header.size(), MSG_NOSIGNAL);
        while (!done) {
            for (int i = idle; i < idle + slow; ++i) send(crowd[i], "a", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::vector<double> crowded = normal_client(port, requests);
    done = true;
    trickle.join();

    std::printf("normal client, %d reads of the top 30 on one connection:\n", requests);
    report("alone (anchor)", alone);
    char label[96];
    std::snprintf(label, sizeof label, "beside %d idle and %d slow-header conns", idle, slow);
    report(label, crowded);
    double worst = *std::max_element(crowded.begin(), crowded.end());
    std::printf("  every answer within 100 ms: %s (slowest %.1f ms)\n", worst < 100 ? "yes" : "NO", worst);
    for (int fd : crowd) close(fd);
    return 0;
}
