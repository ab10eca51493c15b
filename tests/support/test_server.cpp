/*
 * Scripts an HTTP server whose single handler records a request, picks its answer and may wait on
 * a gate before replying. Handler threads and the test share the scripts, gates and recorded
 * requests under lock_, which is never held while waiting on a gate. Tests set or queue answers,
 * wait for arrivals, then release any held answers.
 */
#include "tests/support/test_server.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <httplib.h>

namespace {

// Held answers never wait longer than this, so a forgotten release cannot hang a suite.
constexpr std::chrono::seconds LONGEST_HOLD{60};

bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values other than EOF, so a plain char has to
               // pass through unsigned char first.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

void AnswerGate::release() {
    std::lock_guard guard(lock_);
    released_ = true;
    released_cv_.notify_all();
}

void AnswerGate::wait(std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    // The predicate makes a release that came before the wait count, and absorbs spurious
    // wake-ups. A timeout is not reported, so the answer goes out either way.
    released_cv_.wait_for(guard, timeout, [this] { return released_; });
}

bool RecordedRequest::has_header(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); });
}

std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        // With repeated headers the first in the multimap's key order wins. An absent header and
        // an empty one both give an empty string; has_header tells them apart.
        if (same_name(key, name)) return value;
    }
    return {};
}

TestServer::TestServer() : server_(std::make_unique<httplib::Server>()) {
    server_->set_tcp_nodelay(true);
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest record;
        record.method = req.method;
        record.path = req.path;
        // A target of "/a?x=1" gives the query "x=1"; without a question mark it stays empty.
        if (auto mark = req.target.find('?'); mark != std::string::npos) record.query = req.target.substr(mark + 1);
        for (const auto& [key, value] : req.headers) {
            // The server adds these itself; they were not sent by the client.
            if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") continue;
            record.headers.emplace(key, value);
        }
        record.body = req.body;
        ScriptedAnswer answer;
        {
            std::lock_guard guard(lock_);
            // Recording comes before the hold, so wait_for_requests can see a request whose answer
            // is still held back.
            requests_.push_back(std::move(record));
            arrived_cv_.notify_all();
        }
        // take_answer locks lock_ itself, and the mutex is not recursive, so the scope above must
        // have ended.
        answer = take_answer(req.path);
        if (answer.hold) answer.hold->wait(LONGEST_HOLD);
        res.status = answer.status;
        res.set_content(answer.body, answer.content_type.c_str());
    };
    server_->Get(".*", handle);
    server_->Post(".*", handle);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test server could not bind to a port");
    listener_ = std::thread([this] { server_->listen_after_bind(); });
    // This version offers no readiness wait; listening starts within a few scheduler turns.
    while (!server_->is_running()) std::this_thread::yield();
}

TestServer::~TestServer() {
    // Held handlers must be let go before stopping, or the join could wait until LONGEST_HOLD runs
    // out.
    release_all();
    server_->stop();
    if (listener_.joinable()) listener_.join();
}

std::string TestServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void TestServer::set_answer(const std::string& path, ScriptedAnswer answer) {
    std::lock_guard guard(lock_);
    // The gate is remembered separately, because a queued answer leaves its queue before its
    // handler waits.
    if (answer.hold) gates_.push_back(answer.hold);
    fixed_[path] = std::move(answer);
}

void TestServer::queue_answer(const std::string& path, ScriptedAnswer answer) {
    std::lock_guard guard(lock_);
    if (answer.hold) gates_.push_back(answer.hold);
    queued_[path].push_back(std::move(answer));
}

ScriptedAnswer TestServer::take_answer(const std::string& path) {
    std::lock_guard guard(lock_);
    // A used-up queue stays in the map as an empty deque, so finding the path is not enough.
    if (auto it = queued_.find(path); it != queued_.end() && !it->second.empty()) {
        ScriptedAnswer answer = std::move(it->second.front());
        it->second.pop_front();
        return answer;
    }
    // The fixed answer is copied out and stays in place for later requests.
    if (auto it = fixed_.find(path); it != fixed_.end()) return it->second;
    ScriptedAnswer missing;
    missing.status = 404;
    missing.body = "{\"success\": false, \"error\": \"not found\"}";
    return missing;
}

std::vector<RecordedRequest> TestServer::requests(const std::string& path) const {
    std::lock_guard guard(lock_);
    std::vector<RecordedRequest> found;
    for (const auto& request : requests_) {
        if (path.empty() || request.path == path) found.push_back(request);
    }
    return found;
}

std::size_t TestServer::request_count(const std::string& path) const {
    std::lock_guard guard(lock_);
    return static_cast<std::size_t>(
        std::count_if(requests_.begin(), requests_.end(), [&](const auto& r) { return r.path == path; }));
}

bool TestServer::wait_for_requests(const std::string& path, std::size_t count,
                                   std::chrono::milliseconds timeout) const {
    std::unique_lock guard(lock_);
    // Earlier arrivals count too: with two already recorded, asking for two returns at once.
    return arrived_cv_.wait_for(guard, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                      [&](const auto& r) { return r.path == path; })) >= count;
    });
}

void TestServer::release_all() {
    std::vector<std::shared_ptr<AnswerGate>> gates;
    {
        std::lock_guard guard(lock_);
        // Copying the list lets the gates be released without holding lock_.
        gates = gates_;
    }
    for (const auto& gate : gates) gate->release();
}
