// vantriq-live-pages-probe PORT PAGES REQUESTS: how long a normal client (127.0.0.1) waits for
// its answers while PAGES open pages hold the board's live feed (GET /events, from 127.0.0.2
// and up, 50 to an address as the per-client cap allows) and a new best score comes every
// 100 ms, so that every page is sent every list. Prints the normal client's latencies alone
// first, as the anchor, then beside the pages, and how many lists the pages took. Between the
// two it prints "pages open" and waits for a line on its standard input, so that the caller can
// read the service's memory with the pages open.

#include "normal_client.h"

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

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: vantriq-live-pages-probe PORT PAGES REQUESTS\n");
        return 2;
    }
    auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    int pages = std::atoi(argv[2]);
    int requests = std::atoi(argv[3]);
    raise_file_limit();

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
    report("alone (anchor)", alone, 40);
    char label[96];
    std::snprintf(label, sizeof label, "beside %d live pages, a new best / 100 ms", pages);
    report(label, beside, 40);
    double worst = *std::max_element(beside.begin(), beside.end());
    std::printf("  every answer within 100 ms: %s (slowest %.1f ms)\n", worst < 100 ? "yes" : "NO", worst);
    std::printf("  lists the pages took meanwhile: %.1f a page a second; pages cut: %ld\n",
                static_cast<double>(lists - before) / pages / spent, ended.load());
    for (int fd : open) close(fd);
    return 0;
}
