#pragma once
// What the crowd and live-pages probes share: connections from a chosen loopback address, one
// answer read whole on a kept-alive connection, and the normal client whose latencies they
// report beside whatever else holds the service.

#include <cstdint>
#include <string>
#include <vector>

// Connections per source address stay under the service's per-client cap of 64.
inline constexpr int PER_ADDRESS = 50;

// A connection to the service on loopback from `source` (127.0.0.1 and up); -1 when refused.
int connect_from(std::uint16_t port, std::uint32_t source);

// A connection from 127.0.0.1 that sends at once and gives up a read after 10 s.
int keep_alive_client(std::uint16_t port);

// Sends `request` and reads its answer whole by its Content-Length; false when the connection
// went.
bool exchange(int fd, const std::string& request);

// `count` reads of the top 30 one after another on one kept-alive connection from 127.0.0.1,
// 5 ms apart; each latency in ms. Exits the probe when the connection goes.
std::vector<double> normal_client(std::uint16_t port, int count);

// Prints the median, p99 and maximum of `took` after `label`, padded to `width`.
void report(const char* label, std::vector<double> took, int width);

// Raises the open-file limit to its hard limit, for thousands of connections.
void raise_file_limit();
