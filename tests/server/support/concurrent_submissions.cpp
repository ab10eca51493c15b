/*
 * Sends a fixed grid of submissions over HTTP from several threads, then reports the best score
 * per nickname and a count of unexpected answers. Scores come from a formula, so the expected
 * bests are worked out before a thread starts and the threads send the same values.
 */
#include "tests/server/support/concurrent_submissions.h"

#include "tests/server/support/http_client.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

namespace {

// For arguments from 0 up the result is 1 to 997, and a later round can score lower: with thread 0
// and nickname 0, round 9 gives 910 but round 10 gives 1010 % 997 + 1 = 14.
std::int64_t score_of(int thread, int round, std::size_t nickname) {
    return static_cast<std::int64_t>((thread * 37 + round * 101 + nickname * 53) % 997 + 1);
}

// A service that refuses the connection answers with status 0 here.
HttpAnswer submit_to(std::uint16_t port, const std::string& nickname, std::int64_t score) {
    try {
        return http_post(port, "/api/scores/submit", submit_body(nickname, score));
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

ConcurrentSubmissions submit_concurrently(int threads, int rounds, const std::vector<std::string>& nicknames,
                                          const std::function<std::uint16_t(int, int, std::size_t)>& port_for) {
    ConcurrentSubmissions result;
    for (int t = 0; t < threads; ++t) {
        for (int r = 0; r < rounds; ++r) {
            for (std::size_t n = 0; n < nicknames.size(); ++n) {
                result.best[nicknames[n]] = std::max(result.best[nicknames[n]], score_of(t, r, n));
            }
        }
    }
    std::atomic<int> bad_answers{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        // `t` is copied because the loop changes it while threads run. The rest is shared by
        // reference, so the joins must come before the return, and `port_for` must allow calls
        // from several threads at once.
        senders.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                for (std::size_t n = 0; n < nicknames.size(); ++n) {
                    HttpAnswer answer = submit_to(port_for(t, r, n), nicknames[n], score_of(t, r, n));
                    if (answer.status != 200 || !answer.json()["success"].is_boolean()) ++bad_answers;
                }
            }
        });
    }
    for (auto& sender : senders) sender.join();
    result.bad_answers = bad_answers.load();
    return result;
}
