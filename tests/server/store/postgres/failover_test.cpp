// A board on a primary with a synchronous standby, served by two replicas on one URI naming both
// hosts with target_session_attrs=read-write: the primary dies under load and the standby is
// promoted, and the replicas go on with nothing answered lost; then the former primary, started
// again alone while the new one is down, is refused: a split board is what it would make.

#include "tests/server/support/http_client.h"
#include "tests/server/support/pg_cluster.h"
#include "tests/server/support/service_process.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Only catches a hang: how fast the replicas come through is not measured here.
constexpr auto SETTLE_DEADLINE = 20s;
const std::string REFUSAL = "refusing to write to the database server at ";

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

HttpAnswer submit(std::uint16_t port, const std::string& nickname, std::int64_t score) {
    try {
        return http_post(port, "/api/scores/submit", submit_body(nickname, score));
    } catch (const std::exception&) {
        return {};
    }
}
bool stored(const HttpAnswer& answer) { return answer.status == 200 && answer.json()["success"] == true; }
json top(std::uint16_t port) {
    json answer = http_get(port, "/api/scores/top?limit=100").json();
    return answer.is_discarded() ? json() : answer["scores"];
}

class Failover : public ::testing::Test {
protected:
    // The standby is made before the primary is told to wait for it, so that its copy of the
    // settings has no synchronous standby of its own to wait for once promoted.
    Failover() : dbname_(primary_.create_database()), standby_(PgCluster::StandbyOf{primary_, "standby1"}) {
        primary_.query("postgres", "ALTER SYSTEM SET synchronous_standby_names = 'FIRST 1 (standby1)'");
        primary_.query("postgres", "SELECT pg_reload_conf()");
        EXPECT_TRUE(within(SETTLE_DEADLINE, [&] {
            return primary_.query("postgres", "SELECT sync_state FROM pg_stat_replication") == "sync";
        }));
    }

    std::string uri() const {
        return "postgresql://postgres@/" + dbname_ + "?host=" + primary_.folder().string() + "," +
               standby_.folder().string() + "&target_session_attrs=read-write";
    }
    std::unique_ptr<ServiceProcess> replica() {
        auto service = std::make_unique<ServiceProcess>(
            std::vector<std::string>{"--host", "127.0.0.1", "--port", "0", "--db", uri()});
        EXPECT_NE(service->port(), 0);
        return service;
    }
    // How many of `nicknames` the table of `cluster` holds.
    std::string held_by(const PgCluster& cluster, const std::vector<std::string>& nicknames) {
        std::string list = "'{";
        for (const std::string& n : nicknames) list += (list.size() > 2 ? "," : "") + n;
        return cluster.query(dbname_, "SELECT count(*) FROM scores WHERE nickname = ANY(" + list + "}')");
    }

    PgCluster primary_;
    std::string dbname_;
    PgCluster standby_;
};

TEST_F(Failover, TheReplicasFollowAPromotionAndNeverWriteToTheFormerPrimary) {
    std::vector<std::unique_ptr<ServiceProcess>> replicas;
    replicas.push_back(replica());
    replicas.push_back(replica());

    // Submissions through both replicas, each nickname new, counting what each acknowledged.
    std::mutex lock;
    std::vector<std::string> acknowledged;
    std::atomic<int> through[2] = {0, 0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> streams;
    for (int t = 0; t < 4; ++t) {
        streams.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                const int via = (t + i) % 2;
                std::string nickname = "s" + std::to_string(t) + "_" + std::to_string(i);
                HttpAnswer answer = submit(replicas[via]->port(), nickname, 1000 + i);
                if (stored(answer)) {
                    std::lock_guard guard(lock);
                    acknowledged.push_back(nickname);
                    ++through[via];
                } else if (answer.status != 503) {
                    ADD_FAILURE() << "answer " << answer.status << ": " << answer.body;
                }
            }
        });
    }
    ASSERT_TRUE(within(SETTLE_DEADLINE, [&] { return through[0] >= 100 && through[1] >= 100; }));
    primary_.stop_immediately();
    standby_.promote();
    const int before[2] = {through[0], through[1]};
    EXPECT_TRUE(within(SETTLE_DEADLINE, [&] { return through[0] >= before[0] + 100 && through[1] >= before[1] + 100; }))
        << "both replicas take submissions again on the promoted standby";
    stop = true;
    for (auto& stream : streams) stream.join();

    // Synchronous: whatever either replica answered is on the new primary, and both show it.
    EXPECT_EQ(held_by(standby_, acknowledged), std::to_string(acknowledged.size()));
    EXPECT_TRUE(within(SETTLE_DEADLINE, [&] { return top(replicas[0]->port()) == top(replicas[1]->port()); }));
    const json board = top(replicas[0]->port());
    ASSERT_FALSE(board.empty());
    std::size_t back_before[2];
    for (int i = 0; i < 2; ++i) back_before[i] = count_of(replicas[i]->log(), "database reachable again");

    // The new primary goes; the former one is started again as it was, alone, without waiting
    // for a standby, as an operator in a hurry would.
    standby_.stop_immediately();
    primary_.start({"synchronous_standby_names=''"});
    std::vector<std::string> refused;
    for (auto& r : replicas) {
        EXPECT_TRUE(within(SETTLE_DEADLINE, [&] { return count_of(r->log(), REFUSAL) > 0; })) << r->log();
        // Spread over a second, past a writer's first pause before it connects again.
        int answered_503 = 0;
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_for(50ms);
            std::string nickname = "late" + std::to_string(r->port()) + "_" + std::to_string(i);
            HttpAnswer answer = submit(r->port(), nickname, 5000 + i);
            if (answer.status == 503) {
                ++answered_503;
                EXPECT_EQ(answer.json()["error"], "the leaderboard database cannot be reached; try again later");
            }
            refused.push_back(nickname);
        }
        EXPECT_EQ(answered_503, 20);
        EXPECT_TRUE(top(r->port()) == board) << "reads come from memory, as they were";
        EXPECT_EQ(http_get(r->port(), "/healthz").status, 503) << "for the load balancer";
    }
    EXPECT_EQ(held_by(primary_, refused), "0");

    // Once the new primary is back, the same replicas write to it again; the refusal was one
    // line for each, however many attempts and connections it met.
    primary_.stop_immediately();
    standby_.start();
    for (int i = 0; i < 2; ++i) {
        ServiceProcess& r = *replicas[i];
        EXPECT_TRUE(
            within(SETTLE_DEADLINE, [&] { return stored(submit(r.port(), "back" + std::to_string(i), 9000)); }));
        EXPECT_TRUE(within(SETTLE_DEADLINE, [&] {
            return count_of(r.log(), "database reachable again") > back_before[i];
        })) << r.log();
        EXPECT_EQ(count_of(r.log(), REFUSAL), 1u) << r.log();
    }
    EXPECT_EQ(held_by(standby_, acknowledged), std::to_string(acknowledged.size()));
}

}  // namespace
