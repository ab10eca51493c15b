#pragma once
// A peer that misbehaves on purpose, on loopback: it accepts every connection, reads the
// request's headers, writes a scripted beginning of an answer, and then either stalls with the
// connection open or sends filler bytes without end. With an empty beginning it never answers.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class RawPeer {
public:
    enum class After { stall, endless_body };

    // Starts listening on 127.0.0.1 on an ephemeral port; returns once it accepts connections.
    explicit RawPeer(std::string beginning = {}, After after = After::stall);
    // Closes every connection and joins the threads.
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    // "http://127.0.0.1:PORT".
    std::string base_url() const;
    // Connections accepted so far.
    std::size_t connections() const { return accepted_; }

private:
    void serve(int fd);

    std::string beginning_;
    After after_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> accepted_{0};
    std::mutex lock_;
    std::vector<int> clients_;          // guarded by lock_
    std::vector<std::thread> threads_;  // touched by the accepting thread, then by the destructor
    std::thread acceptor_;
};
