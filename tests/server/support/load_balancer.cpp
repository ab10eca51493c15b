/*
 * Writes an HAProxy configuration for the given backends, starts the program as a child process
 * and waits until a read passes through it. The port is chosen first because both the
 * configuration and the readiness check need it. The destructor ends the child and reaps it, so
 * its lifetime is that of the object.
 */
#include "tests/server/support/load_balancer.h"

#include "tests/server/support/http_client.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

extern char** environ;

namespace {

// Only catches a hang.
constexpr auto READY_DEADLINE = std::chrono::seconds(20);

// Binding to port 0 makes the kernel choose a port, and getsockname() reads it back. The socket is
// closed so that HAProxy can bind the same number.
std::uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

bool forwards_a_read(std::uint16_t port) {
    try {
        // A refused connection throws while HAProxy is still starting, and an error page that is
        // not JSON makes the lookup throw; both count as not ready yet.
        return http_get(port, "/api/scores/threshold").json()["success"] == true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

LoadBalancer::LoadBalancer(const std::filesystem::path& folder, const std::vector<std::uint16_t>& backends) {
    port_ = free_port();
    std::ofstream config(folder / "haproxy.cfg");
    config << "global\n  maxconn 512\n"
              "defaults\n  mode http\n  timeout connect 1s\n  timeout client 15s\n"
              "  timeout server 15s\n  retries 3\n  option redispatch\n"
              "  retry-on conn-failure\n"
              "frontend board\n  bind 127.0.0.1:"
           << port_
           << "\n  option forwardfor\n"
              "  default_backend replicas\n"
              "backend replicas\n  balance roundrobin\n"
              "  option httpchk GET /api/scores/threshold\n  http-check expect status 200\n"
              "  default-server inter 200ms fall 2 rise 2\n";
    // Backends become r0, r1 and so on in the order given. With checks 200 ms apart and `fall 2`,
    // two failed checks in a row take a replica out, and `rise 2` asks for two good ones to bring
    // it back.
    for (std::size_t i = 0; i < backends.size(); ++i) {
        config << "  server r" << i << " 127.0.0.1:" << backends[i] << " check\n";
    }
    // Flushes the configuration to disk before the child process opens it.
    config.close();
    std::string config_path = (folder / "haproxy.cfg").string();
    std::string log = (folder / "haproxy.log").string();
    // -db keeps HAProxy in the foreground, so `pid_` stays the process that the destructor has to
    // signal.
    std::vector<std::string> args{"haproxy", "-db", "-f", config_path};
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, which must not change or go before the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(posix_spawnp(&pid_, "haproxy", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_TRUE(within(READY_DEADLINE, [&] { return forwards_a_read(port_); })) << std::ifstream(log).rdbuf();
}

LoadBalancer::~LoadBalancer() {
    // A pid of -1 must not reach kill(), where it would mean every process this user may signal.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Waits for the exit, so that no zombie is left and the port is no longer held by this
        // child.
        waitpid(pid_, nullptr, 0);
    }
}
