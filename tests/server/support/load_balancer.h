#pragma once
// A real HAProxy in front of service replicas for one test: round robin, health-checked, on a
// free loopback port, its log in the test's folder; stopped when it goes.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <vector>

class LoadBalancer {
public:
    // Starts HAProxy over `backends` (loopback ports) and waits until it forwards a read.
    LoadBalancer(const std::filesystem::path& folder, const std::vector<std::uint16_t>& backends);
    ~LoadBalancer();
    LoadBalancer(const LoadBalancer&) = delete;
    LoadBalancer& operator=(const LoadBalancer&) = delete;

    std::uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};
