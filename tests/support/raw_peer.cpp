/*
 * Runs one accepting thread that hands each connection to a thread of its own, which reads a
 * request, sends the scripted bytes, then stalls or floods. All of these threads watch stopping_
 * through short polls, so shutdown needs no wake-up signal. Client descriptors stay in clients_
 * until the destructor has joined every thread.
 */
#include "tests/support/raw_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

RawPeer::RawPeer(std::string beginning, After after) : beginning_(std::move(beginning)), after_(after) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 lets the kernel choose a free port, and getsockname then reads back which one it was.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("bind");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] {
        while (!stopping_) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++accepted_;
            {
                std::lock_guard guard(lock_);
                clients_.push_back(fd);
            }
            threads_.emplace_back([this, fd] { serve(fd); });
        }
    });
}

RawPeer::~RawPeer() {
    stopping_ = true;
    // Joining the acceptor first means clients_ and threads_ can no longer grow while they are
    // walked below.
    acceptor_.join();
    {
        std::lock_guard guard(lock_);
        for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    // Closing waits until the serving threads have ended, so no descriptor number can be reused
    // while one still uses it.
    for (int fd : clients_) ::close(fd);
    ::close(listener_);
}

std::string RawPeer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RawPeer::serve(int fd) {
    // The request's headers, then the scripted beginning.
    std::string request;
    char buffer[4096];
    // The blank line may be split across reads, so the search covers everything gathered so far.
    while (!stopping_ && request.find("\r\n\r\n") == std::string::npos) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) continue;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        request.append(buffer, static_cast<std::size_t>(got));
    }
    if (!beginning_.empty() && ::send(fd, beginning_.data(), beginning_.size(), MSG_NOSIGNAL) < 0) return;
    const std::string filler(4096, 'x');
    while (!stopping_) {
        if (after_ == After::endless_body) {
            pollfd ready{fd, POLLOUT, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            if (::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL) < 0) return;
        } else {
            pollfd ready{fd, POLLIN, 0};
            // Input is discarded while stalling; reading only serves to notice that the client has
            // closed or failed.
            if (::poll(&ready, 1, 50) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
        }
    }
}
