// vantriq-redis-load PORT CONNECTIONS SECONDS THREADS CALL SIZE [BASE]: drives a Redis on loopback with
// the leaderboard's calls, one request in flight per connection, as wrk drives the service.
//   top        ZREVRANGE board 0 29 WITHSCORES
//   threshold  ZREVRANGE board 29 29 WITHSCORES
//   rank       ZREVRANK board NICKNAME, NICKNAME drawn from the 256 spread over SIZE places
//              that the other load generators of the benchmark use
//   submit     ZADD board GT SCORE NICKNAME, rising scores over 20,000 nicknames per thread,
//              BASE added to each so that a later run still rises above an earlier one
//   spread     ZADD board GT SCORE NICKNAME, NICKNAME uniformly at random over the SIZE seeded
//              ones ("player000000" up), each thread owning every THREADS-th of them so that
//              its rising counter makes every ZADD beat the stored score; BASE as for submit
// Prints "rate R p99_ms P replies N errors E" (errors: replies that are Redis errors).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSpread = 256;
// Each bucket is one whole microsecond, so the last one, 999,999, takes every reply of about a
// second or longer and the printed p99 cannot exceed 999.999 ms.
constexpr std::size_t kBuckets = 1'000'000;  // latencies in µs; the last bucket holds the rest

// Ends the whole process from whichever thread calls it, so one broken connection stops the run
// before any result is printed.
[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "vantriq-redis-load: %s\n", message.c_str());
    std::exit(EXIT_FAILURE);
}

long parse_number(const char* text, const char* what, long least = 1) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    // strtol stops at the first character it cannot use, so "12x" leaves `end` on the x and is
    // refused. Empty text needs its own test, because there `end` already points at the
    // terminator.
    if (*text == '\0' || *end != '\0' || value < least) {
        fail(std::string(what) + " must be a whole number of at least " + std::to_string(least));
    }
    return value;
}

// Length of the complete reply at the start of `data`, 0 while it is incomplete.
std::size_t reply_length(std::string_view data) {
    if (data.empty()) return 0;
    auto line_end = data.find("\r\n");
    if (line_end == std::string_view::npos) return 0;
    std::size_t header = line_end + 2;
    char kind = data[0];
    if (kind == '+' || kind == '-' || kind == ':') return header;
    // The digits between the kind byte and the line end. For "$5\r\nhello\r\n" the header is 4
    // bytes and the count 5, so the total is 4 + 5 + 2 = 11.
    long count = std::strtol(std::string(data.substr(1, line_end - 1)).c_str(), nullptr, 10);
    if (kind == '$') {
        // A null bulk string, "$-1\r\n", has no body and no second line end.
        if (count < 0) return header;
        std::size_t total = header + static_cast<std::size_t>(count) + 2;
        return data.size() >= total ? total : 0;
    }
    if (kind == '*') {
        // Elements are measured one after another by recursion, and one incomplete element makes
        // the whole array incomplete. No progress is kept between calls: the next read measures
        // again from the first byte. An empty or null array is its header alone.
        std::size_t at = header;
        for (long i = 0; i < count; ++i) {
            std::size_t part = reply_length(data.substr(at));
            if (part == 0) return 0;
            at += part;
        }
        return at;
    }
    fail("unexpected reply from Redis");
}

// Encodes a command as an array of bulk strings. Each word goes behind its byte length, as in
// "$5\r\nboard\r\n", so words need no quoting.
std::string command(const std::vector<std::string>& words) {
    std::string out;
    auto line = [&out](char kind, std::size_t n) {
        out.push_back(kind);
        out.append(std::to_string(n));
        out.append("\r\n");
    };
    line('*', words.size());
    for (const auto& word : words) {
        line('$', word.size());
        out.append(word);
        out.append("\r\n");
    }
    return out;
}

// `in` keeps the bytes of a reply that has not fully arrived. The struct does not close `fd`
// itself, so it can be copied into the vector; Worker::run closes it.
struct Connection {
    int fd = -1;
    std::string in;
    Clock::time_point sent;
};

// Each thread fills its own Totals, so counting needs no lock; main adds them up after the join.
struct Totals {
    std::vector<std::uint64_t> latency = std::vector<std::uint64_t>(kBuckets);
    std::uint64_t replies = 0;
    std::uint64_t errors = 0;
};

// Workers keep a reference to the one Plan in main. `start` and `stop` are set after the workers
// have connected but before their threads run, and nothing changes them afterwards.
struct Plan {
    int port;
    std::string call;
    long size;
    long base;
    long threads;
    Clock::time_point start;
    Clock::time_point stop;
};

class Worker {
public:
    // The seed depends only on the thread's id, so a repeated run with the same arguments draws
    // the same nicknames.
    Worker(const Plan& plan, int id, int connections) : plan_(plan), id_(id), random_(1234 + id) {
        epoll_ = epoll_create1(0);
        if (epoll_ < 0) fail("epoll_create1 failed");
        for (int i = 0; i < connections; ++i) connections_.push_back(open());
    }

    void run(Totals& totals) {
        while (Clock::now() < plan_.start) std::this_thread::sleep_for(std::chrono::microseconds(100));
        for (auto& c : connections_) send_next(c);
        std::vector<epoll_event> events(connections_.size());
        char buffer[65536];
        while (true) {
            auto now = Clock::now();
            if (now >= plan_.stop) break;
            // The cast drops the fraction of a millisecond, so 0.4 ms left would give a timeout of
            // 0 and a busy loop; adding 1 makes it wait.
            int timeout = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(plan_.stop - now).count() + 1);
            int ready = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
            if (ready < 0 && errno != EINTR) fail("epoll_wait failed");
            for (int e = 0; e < ready; ++e) {
                auto& c = connections_[events[e].data.u32];
                // One read per event is enough: epoll is level-triggered here, so bytes left in
                // the socket are reported again by the next wait.
                ssize_t got = ::read(c.fd, buffer, sizeof buffer);
                if (got == 0) fail("Redis closed a connection");
                if (got < 0) {
                    if (errno == EAGAIN || errno == EINTR) continue;
                    fail("read failed");
                }
                c.in.append(buffer, static_cast<std::size_t>(got));
                std::size_t length = reply_length(c.in);
                if (length == 0) continue;
                auto done = Clock::now();
                // A reply that completes after the stop is left out, because the rate divides by
                // the planned seconds.
                if (done < plan_.stop) {
                    auto us = std::chrono::duration_cast<std::chrono::microseconds>(done - c.sent).count();
                    ++totals.latency[std::min<std::size_t>(static_cast<std::size_t>(us), kBuckets - 1)];
                    ++totals.replies;
                    if (c.in[0] == '-') ++totals.errors;
                }
                c.in.erase(0, length);
                send_next(c);
            }
        }
        for (auto& c : connections_) ::close(c.fd);
        ::close(epoll_);
    }

private:
    Connection open() {
        Connection c;
        c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (c.fd < 0) fail("socket failed");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(plan_.port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(c.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            fail("cannot connect to Redis on port " + std::to_string(plan_.port));
        }
        int one = 1;
        ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        epoll_event event{};
        event.events = EPOLLIN;
        // The index this connection is about to get in `connections_`. It holds only while each
        // opened connection is pushed at once and none is removed.
        event.data.u32 = static_cast<std::uint32_t>(connections_.size());
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &event) != 0) fail("epoll_ctl failed");
        return c;
    }

    std::string next_request() {
        const auto& call = plan_.call;
        if (call == "top") return command({"ZREVRANGE", "board", "0", "29", "WITHSCORES"});
        if (call == "threshold") return command({"ZREVRANGE", "board", "29", "29", "WITHSCORES"});
        if (call == "rank") {
            long j = std::uniform_int_distribution<long>(0, kSpread - 1)(random_);
            char name[32];
            // Multiplying before dividing makes the places reach both ends: with SIZE 1000000, j =
            // 0 gives 0, j = 1 gives 3921 and j = 255 gives 999999.
            std::snprintf(name, sizeof name, "player%06ld", j * (plan_.size - 1) / (kSpread - 1));
            return command({"ZREVRANK", "board", name});
        }
        long n = ++counter_;
        char name[32];
        if (call == "spread") {
            // How many of the numbers id, id + THREADS, id + 2 * THREADS and so on lie below SIZE.
            // With SIZE 10 and THREADS 4, thread 1 owns 3 (1, 5, 9) and thread 3 owns 2 (3, 7).
            long owned = (plan_.size - id_ + plan_.threads - 1) / plan_.threads;
            long k = std::uniform_int_distribution<long>(0, owned - 1)(random_);
            std::snprintf(name, sizeof name, "player%06ld", k * plan_.threads + id_);
            return command({"ZADD", "board", "GT", std::to_string(plan_.base + n), name});
        }
        // The thread id keeps the threads' nicknames apart. A nickname returns after 20,000
        // submits, when its score is 20,000 higher.
        std::snprintf(name, sizeof name, "b%d_%ld", id_, n % 20000);
        return command({"ZADD", "board", "GT", std::to_string(2000000 + plan_.base + n), name});
    }

    void send_next(Connection& c) {
        std::string request = next_request();
        // Taken after the request is built and before the write, so latency covers the write but
        // not the building.
        c.sent = Clock::now();
        // A request this small goes out whole on a socket that has nothing else in flight.
        if (::write(c.fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
            fail("write failed");
        }
    }

    const Plan& plan_;
    int id_;
    int epoll_ = -1;
    long counter_ = 0;
    std::mt19937_64 random_;
    std::vector<Connection> connections_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7 && argc != 8) fail("usage: vantriq-redis-load PORT CONNECTIONS SECONDS THREADS CALL SIZE [BASE]");
    Plan plan{};
    plan.port = static_cast<int>(parse_number(argv[1], "PORT"));
    long connections = parse_number(argv[2], "CONNECTIONS");
    long seconds = parse_number(argv[3], "SECONDS");
    // No more threads than connections, so every worker has at least one and epoll_wait gets a
    // non-empty event array.
    long threads = std::min(parse_number(argv[4], "THREADS"), connections);
    plan.call = argv[5];
    plan.size = parse_number(argv[6], "SIZE");
    plan.base = argc == 8 ? parse_number(argv[7], "BASE", 0) : 0;
    plan.threads = threads;
    // Otherwise a thread would own no nickname and its random range would be empty.
    if (plan.call == "spread" && plan.size < threads) fail("SIZE must be at least THREADS for spread");
    if (plan.call != "top" && plan.call != "threshold" && plan.call != "rank" && plan.call != "submit" &&
        plan.call != "spread") {
        fail("CALL must be top, threshold, rank, submit or spread");
    }

    std::vector<Worker> workers;
    workers.reserve(static_cast<std::size_t>(threads));
    for (long t = 0; t < threads; ++t) {
        // The remainder goes to the first threads: 10 connections over 4 threads become 3, 3, 2
        // and 2.
        long share = connections / threads + (t < connections % threads ? 1 : 0);
        workers.emplace_back(plan, static_cast<int>(t), static_cast<int>(share));
    }
    std::vector<Totals> totals(static_cast<std::size_t>(threads));
    // The start lies slightly ahead so that the threads can be created first and begin together.
    plan.start = Clock::now() + std::chrono::milliseconds(100);
    plan.stop = plan.start + std::chrono::seconds(seconds);
    std::vector<std::thread> running;
    for (long t = 0; t < threads; ++t) {
        running.emplace_back([&, t] { workers[static_cast<std::size_t>(t)].run(totals[static_cast<std::size_t>(t)]); });
    }
    for (auto& thread : running) thread.join();

    Totals all;
    for (const auto& part : totals) {
        all.replies += part.replies;
        all.errors += part.errors;
        for (std::size_t i = 0; i < kBuckets; ++i) all.latency[i] += part.latency[i];
    }
    // 99% of the replies, rounded up: 250 replies give 248, and none give 0.
    std::uint64_t wanted = (all.replies * 99 + 99) / 100, seen = 0;
    std::size_t p99 = 0;
    // Stops one past the bucket that reaches `wanted`, hence the p99 - 1 below: if bucket 180
    // reaches it, p99 is 181 and 0.180 is printed.
    for (; p99 < kBuckets && seen < wanted; ++p99) seen += all.latency[p99];
    std::printf("rate %.0f p99_ms %.3f replies %llu errors %llu\n",
                static_cast<double>(all.replies) / static_cast<double>(seconds),
                (p99 == 0 ? 0.0 : static_cast<double>(p99 - 1)) / 1000.0, static_cast<unsigned long long>(all.replies),
                static_cast<unsigned long long>(all.errors));
    // Error replies do not change the exit status; they also count as replies and in the
    // latencies.
    return EXIT_SUCCESS;
}
