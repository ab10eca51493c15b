#pragma once
// A scripted HTTP server on loopback inside the test process: answers are set per path (status,
// body, and an optional hold that the test releases), and every request is recorded.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

// Holds back the answers that carry it until the test releases it.
class AnswerGate {
public:
    // Called by the test (or the server's destructor) to let held answers go.
    void release();
    // Called by the server's handler; waits until released, at most timeout.
    void wait(std::chrono::milliseconds timeout);

private:
    std::mutex lock_;
    std::condition_variable released_cv_;
    bool released_ = false;
};

struct ScriptedAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::shared_ptr<AnswerGate> hold;  // when set, the answer waits until it is released
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string query;  // raw, as sent, without the "?"
    std::multimap<std::string, std::string> headers;
    std::string body;

    // Header lookups ignore the case of the name.
    bool has_header(const std::string& name) const;
    std::string header(const std::string& name) const;
};

class TestServer {
public:
    // Starts listening on 127.0.0.1 on an ephemeral port; returns once it accepts requests.
    TestServer();
    // Releases every held answer, stops the server and joins its thread.
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // "http://127.0.0.1:PORT", the base URL to give the client.
    std::string base_url() const;

    // The answer to every request to path that finds no queued answer. Unscripted paths get 404.
    void set_answer(const std::string& path, ScriptedAnswer answer);
    // An answer for one request to path; queued answers are used in order before set_answer's.
    void queue_answer(const std::string& path, ScriptedAnswer answer);

    // The requests to path received so far (every path when path is empty), in arrival order.
    std::vector<RecordedRequest> requests(const std::string& path = "") const;
    std::size_t request_count(const std::string& path) const;
    // Waits until count requests to path have arrived, at most timeout; true when they have.
    bool wait_for_requests(const std::string& path, std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

    // Lets every held answer go, including those scripted later with the same gate.
    void release_all();

private:
    ScriptedAnswer take_answer(const std::string& path);

    std::unique_ptr<httplib::Server> server_;
    std::thread listener_;
    int port_ = 0;

    mutable std::mutex lock_;
    mutable std::condition_variable arrived_cv_;
    std::map<std::string, ScriptedAnswer> fixed_;
    std::map<std::string, std::deque<ScriptedAnswer>> queued_;
    std::vector<std::shared_ptr<AnswerGate>> gates_;
    std::vector<RecordedRequest> requests_;
};
