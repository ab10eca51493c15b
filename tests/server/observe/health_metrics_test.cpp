// What an operator watches: the metrics page, read by a real parser of its format, and the health
// answer a load balancer checks.

#include "tests/server/support/public_board.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Sends a running service a fixed set of requests, then checks what its metrics and health pages
// report. The counts are exact, so a request added before the metrics page is fetched changes the
// numbers expected below. The page goes to a file, a Python script turns it into one plain line
// per sample, and the test searches that output. A second start() replaces the running service, so
// its options apply from there on.
TEST_F(PublicBoard, MetricsCountKnownTrafficInTheTextFormat) {
    start({"--submit-rate", "1/60"});
    for (int i = 0; i < 3; ++i) ASSERT_EQ(http_get(port(), "/api/scores/top").status, 200);
    ASSERT_EQ(http_get(port(), "/nowhere").status, 404);
    ASSERT_EQ(http_post(port(), "/api/scores/submit", submit_body("a", 10)).status, 200);
    ASSERT_EQ(http_post(port(), "/api/scores/submit", submit_body("b", 20)).status, 200);
    // A score below the stored 10 still answers 200, so it counts under status 200 and as
    // declined, not as accepted.
    ASSERT_EQ(http_post(port(), "/api/scores/submit", submit_body("a", 5)).json()["success"], false);
    ASSERT_EQ(http_post(port(), "/api/scores/submit", submit_body("c", 0)).status, 400);
    ASSERT_EQ(submit_from("127.0.0.2", "d", 10).status, 200);
    ASSERT_EQ(submit_from("127.0.0.2", "e", 10).status, 429);
    // Stays open to the end of the test without sending anything, so the gauge has an idle
    // connection to count.
    Connection open_one(port());

    // Asked before the page is fetched, so that this 403 is already among its samples.
    EXPECT_EQ(http_from(port(), "127.0.0.3", "GET", "/metrics").status, 403) << "not for the public";
    HttpAnswer page = http_get(port(), "/metrics");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(header_of(page, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    std::ofstream(dir_.path() / "metrics.txt") << page.body;

    // A real parser of the format reads it; the samples come back as "name{labels} value" lines.
    const char* script = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    for s in family.samples:
        labels = ",".join(k + "=" + v for k, v in sorted(s.labels.items()))
        print("%s{%s} %g" % (s.name, labels, s.value))
)";
    // Debian's interpreter, where Debian's parser is installed.
    CommandResult parsed = run_command({"/usr/bin/python3", "-c", script, (dir_.path() / "metrics.txt").string()});
    ASSERT_EQ(parsed.status, 0) << parsed.out << "\n" << page.body;
    // The newline ends the match: without it an expected value of 3 would also be found in 30.
    auto has = [&](const std::string& line) { return parsed.out.find(line + "\n") != std::string::npos; };
    // Status 200 on submit is a, b, the lower a and d, so 4; one 400 and one 429 bring the last
    // bucket to 6. The stored rows are a, b and d.
    for (const char* line : {
             "vantriq_requests_total{route=/api/scores/top,status=200} 3",
             "vantriq_requests_total{route=other,status=404} 1",
             "vantriq_requests_total{route=/api/scores/submit,status=200} 4",
             "vantriq_requests_total{route=/api/scores/submit,status=400} 1",
             "vantriq_requests_total{route=/api/scores/submit,status=429} 1",
             "vantriq_requests_total{route=/metrics,status=403} 1",
             "vantriq_request_duration_seconds_count{route=/api/scores/top} 3",
             "vantriq_request_duration_seconds_bucket{le=+Inf,route=/api/scores/submit} 6",
             "vantriq_submissions_total{outcome=accepted} 3",
             "vantriq_submissions_total{outcome=declined} 1",
             "vantriq_submissions_total{outcome=refused} 1",
             "vantriq_submissions_total{outcome=limited} 1",
             "vantriq_board_rows{} 3",
             "vantriq_store_errors_total{} 0",
         }) {
        EXPECT_TRUE(has(line)) << line << "\n" << parsed.out;
    }
    EXPECT_NE(parsed.out.find("vantriq_open_connections{} "), std::string::npos);
    EXPECT_FALSE(has("vantriq_open_connections{} 0")) << "this request's and the one held open";

    start({"--metrics-public"});
    EXPECT_EQ(http_from(port(), "127.0.0.3", "GET", "/metrics").status, 200);
}

TEST_F(PublicBoard, HealthAnswersForLoadBalancers) {
    start();
    HttpAnswer up = http_get(port(), "/healthz");
    EXPECT_EQ(up.status, 200);
    EXPECT_EQ(up.json(), (json{{"status", "ok"}}));
    // The service still runs on the file when its name goes. Only health requests follow, polled
    // for up to 2 s because the first may come before the loss is noticed.
    fs::remove(db());
    EXPECT_TRUE(within(2s, [&] { return http_get(port(), "/healthz").status == 503; }))
        << "the file is watched even without submissions";
}

}  // namespace
