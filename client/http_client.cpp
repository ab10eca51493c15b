#include "client/http_client.h"

#include <csignal>
#include <functional>
#include <cmath>
#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace {

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlMultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct CurlListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;

// How often a caller that waits for its answer is asked whether it still does.
constexpr int WAIT_SLICE_MS = 20;

std::once_flag global_init_once;
CURLcode global_init_result = CURLE_FAILED_INIT;

struct BodySink {
    CURL* handle = nullptr;
    std::string body;
    bool too_large = false;
    long refused_status = 0;  // a final status other than 200, known at the end of the headers
};

// At the blank line that ends a block of headers the status is known. A final status other
// than 200 ends the transfer there: its body is never read, so a body that is endless or never
// comes costs nothing. Interim 1xx blocks are passed over.
std::size_t watch_headers(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t bytes = size * count;
    const bool end_of_headers = (bytes == 2 && data[0] == '\r' && data[1] == '\n') || (bytes == 1 && data[0] == '\n');
    if (!end_of_headers) return bytes;
    long status = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status != 200) {
        sink->refused_status = status;
        return 0;  // aborts the transfer with CURLE_WRITE_ERROR
    }
    return bytes;
}

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    std::size_t bytes = size * count;
    long status = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    // Only a 200 answer's body is ever read; others are drained without keeping them.
    if (status != 200) return bytes;
    if (sink->body.size() + bytes > MAX_ANSWER_BYTES) {
        sink->too_large = true;
        return 0;  // aborts the transfer with CURLE_WRITE_ERROR
    }
    sink->body.append(data, bytes);
    return bytes;
}

// Runs the transfer to its end, asking keep_waiting every WAIT_SLICE_MS whether to go on. The
// time-out set on the handle still bounds the whole call.
CURLcode perform_in_slices(CURL* h, const std::function<bool()>& keep_waiting) {
    CurlMulti multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), h) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    CURLcode code = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
                if (message->msg == CURLMSG_DONE) code = message->data.result;
            }
            break;
        }
        curl_multi_poll(multi.get(), nullptr, 0, WAIT_SLICE_MS, nullptr);
        if (!keep_waiting()) {
            code = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
    }
    curl_multi_remove_handle(multi.get(), h);
    return code;
}

HttpReply perform(const std::string& url, const std::string* post_body, double timeout_seconds,
                  const std::function<bool()>& keep_waiting = {}) {
    HttpReply reply;
    http_global_init();
    if (global_init_result != CURLE_OK) {
        reply.error = "HTTP client could not be initialised";
        return reply;
    }
    // Everything the handle points at is declared before it, so it outlives the handle.
    char error_text[CURL_ERROR_SIZE] = {};
    BodySink sink;
    CurlList headers;
    CurlEasy handle(curl_easy_init());
    if (!handle) {
        reply.error = "HTTP client could not be initialised";
        return reply;
    }
    CURL* h = handle.get();
    sink.handle = h;
    long timeout_ms = std::lround(timeout_seconds * 1000.0);
    if (timeout_ms < 1) timeout_ms = 1;

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, watch_headers);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
    // The base URL names an HTTP service; any other scheme is not a valid base URL.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");

    if (post_body) {
        headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
        if (!headers) {
            reply.error = "out of memory";
            return reply;
        }
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
        curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, post_body->c_str());
    }

    CURLcode code = keep_waiting ? perform_in_slices(h, keep_waiting) : curl_easy_perform(h);
    if (sink.refused_status != 0) {
        reply.answered = true;
        reply.status = sink.refused_status;
        return reply;
    }
    if (code != CURLE_OK) {
        if (sink.too_large) {
            reply.error = "answer larger than " + std::to_string(MAX_ANSWER_BYTES) + " bytes";
        } else {
            reply.error = error_text[0] ? error_text : curl_easy_strerror(code);
        }
        return reply;
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.answered = true;
    reply.body = std::move(sink.body);
    return reply;
}

}  // namespace

void http_global_init() {
    std::call_once(global_init_once, [] {
        std::signal(SIGPIPE, SIG_IGN);
        global_init_result = curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

HttpReply http_get(const std::string& url, double timeout_seconds) { return perform(url, nullptr, timeout_seconds); }

HttpReply http_post_json(const std::string& url, const std::string& body, double timeout_seconds,
                         const std::function<bool()>& keep_waiting) {
    return perform(url, &body, timeout_seconds, keep_waiting);
}

std::string form_encode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                          (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
        if (unreserved) {
            out += c;
        } else if (byte == ' ') {
            out += '+';
        } else {
            out += '%';
            out += HEX[byte >> 4];
            out += HEX[byte & 0xF];
        }
    }
    return out;
}
