// vantriq-live-pages-probe PORT PAGES REQUESTS: how long a normal client (127.0.0.1) waits for
// its answers while PAGES open pages hold the board's live feed (GET /events, from 127.0.0.2
// and up, 50 to an address as the per-client cap allows) and a new best score comes every
// 100 ms, so that every page is sent every list. Prints the normal client's latencies alone
// first, as the anchor, then beside the pages, and how many lists the pages took. Between the
// two it prints "pages open" and waits for a line on its standard input, so that the caller can
// read the service's memory with the pages open.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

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

// One answer on a kept-alive connection, read whole by its Content-Length.
bool exchange(int fd, const std::string& request) {
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return false;
    std::string answer;
    std::size_t needed = std::string::npos;
    char buffer[65536];
    while (answer.size() < needed) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        answer.append(buffer, static_cast<std::size_t>(n));
        auto head_end = answer.find("\r\n\r\n");
        auto length = answer.find("Content-Length: ");
        if (head_end != std::string::npos && length != std::string::npos) {
            needed = head_end + 4 + std::stoul(answer.substr(length + 16));
        }
    }
    return true;
}

int keep_alive_client(std::uint16_t port) {
    int fd = connect_from(port, INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval guard{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    return fd;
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

void report(const char* label, std::vector<double> took) {
    std::sort(took.begin(), took.end());
    auto at = [&](double q) { return took[static_cast<std::size_t>(q * static_cast<double>(took.size() - 1))]; };
    std::printf("  %-40s median %7.3f ms  p99 %7.3f ms  max %7.3f ms\n", label, at(0.5), at(0.99), took.back());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: vantriq-live-pages-probe PORT PAGES REQUESTS\n");
        return 2;
    }
    auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    int pages = std::atoi(argv[2]);
    int requests = std::atoi(argv[3]);
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    std::vector<double> alone = normal_client(port, requests);

    int poller = epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> open;
    std::uint32_t first = (127u << 24) | 2;
    const std::string ask = "GET /events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n";
    for (int i = 0; i < pages; ++i) {
        int fd = connect_from(port, first + static_cast<std::uint32_t>(i / PER_ADDRESS));
        if (fd < 0 || send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) < 0) {
            std::fprintf(stderr, "page %d could not open its feed: %s\n", i, std::strerror(errno));
            return 1;
        }
        epoll_event watch{};
        watch.events = EPOLLIN;
        watch.data.fd = fd;
        epoll_ctl(poller, EPOLL_CTL_ADD, fd, &watch);
        open.push_back(fd);
    }
    // The pages read what they are sent, as a browser does, and count the lists.
    std::atomic<bool> done{false};
    std::atomic<long> lists{0};
    std::atomic<long> ended{0};
    std::thread reader([&] {
        std::vector<epoll_event> ready(256);
        std::vector<char> buffer(1 << 16);
        while (!done) {
            int n = epoll_wait(poller, ready.data(), static_cast<int>(ready.size()), 100);
            for (int k = 0; k < n; ++k) {
                ssize_t got = recv(ready[k].data.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (got == 0) {
                    ++ended;
                    epoll_ctl(poller, EPOLL_CTL_DEL, ready[k].data.fd, nullptr);
                    continue;
                }
                for (ssize_t i = 0; i + 10 < got; ++i) {
                    if (std::memcmp(buffer.data() + i, "event: top", 10) == 0) ++lists;
                }
            }
        }
    });
    // Every page has had its first list: all are open and served.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (lists < pages && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (lists < pages) {
        std::fprintf(stderr, "only %ld of %d pages had their first list\n", lists.load(), pages);
        return 1;
    }
    std::printf("pages open\n");
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);

    long before = lists;
    std::thread scorer([&] {
        int fd = keep_alive_client(port);
        for (long score = 1'000'000'000; !done; ++score) {
            std::string body = "{\"nickname\":\"leader\",\"score\":" + std::to_string(score) + ",\"level\":1}";
            exchange(fd, "POST /api/scores/submit HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        close(fd);
    });
    auto began = std::chrono::steady_clock::now();
    std::vector<double> beside = normal_client(port, requests);
    double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    done = true;
    scorer.join();
    reader.join();

    std::printf("normal client, %d reads of the top 30 on one connection:\n", requests);
    report("alone (anchor)", alone);
    char label[96];
    std::snprintf(label, sizeof label, "beside %d live pages, a new best / 100 ms", pages);
    report(label, beside);
    double worst = *std::max_element(beside.begin(), beside.end());
    std::printf("  every answer within 100 ms: %s (slowest %.1f ms)\n", worst < 100 ? "yes" : "NO", worst);
    std::printf("  lists the pages took meanwhile: %.1f a page a second; pages cut: %ld\n",
                static_cast<double>(lists - before) / pages / spent, ended.load());
    for (int fd : open) close(fd);
    return 0;
}
