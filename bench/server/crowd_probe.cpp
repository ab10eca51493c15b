// vantriq-crowd-probe PORT IDLE SLOW REQUESTS: how long a normal client (127.0.0.1) waits for
// its answers while IDLE idle connections and SLOW connections trickling a header a byte at a
// time are open from 127.0.0.2 and up. Prints the normal client's latencies with no crowd
// first, as the anchor, then under the crowd.

#include "normal_client.h"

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

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: vantriq-crowd-probe PORT IDLE SLOW REQUESTS\n");
        return 2;
    }
    auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    int idle = std::atoi(argv[2]);
    int slow = std::atoi(argv[3]);
    int requests = std::atoi(argv[4]);
    raise_file_limit();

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
    report("alone (anchor)", alone, 44);
    char label[96];
    std::snprintf(label, sizeof label, "beside %d idle and %d slow-header conns", idle, slow);
    report(label, crowded, 44);
    double worst = *std::max_element(crowded.begin(), crowded.end());
    std::printf("  every answer within 100 ms: %s (slowest %.1f ms)\n", worst < 100 ? "yes" : "NO", worst);
    for (int fd : crowd) close(fd);
    return 0;
}
