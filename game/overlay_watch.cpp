#include "game/overlay_watch.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "game/game_state.h"
#include "game/watching.h"
#include "client/replay_fetch.h"
#include "client/score_manager.h"
#include "screens/leaderboard_screen.h"

namespace {
// One fetch of a row's game, shared by the frame and its task; the task publishes once.
struct Fetch {
    std::string nickname;
    std::uint64_t rules = 0;  // what the game's own recordings carry
    std::mutex lock;
    bool done = false;             // guarded by lock
    std::optional<Replay> replay;  // guarded by lock
    std::string problem;           // guarded by lock
};
}  // namespace

// The overlay's pick, kept in the game state from the first Up, Down or W until the overlay
// closes.
struct WatchPick {
    int row = 0;
    std::shared_ptr<Fetch> fetch;  // the picked row's game on its way
    std::string problem;           // why the last fetch brought nothing to watch
};

namespace {
void run_fetch(const std::shared_ptr<Fetch>& fetch, const std::string& base_url) {
    std::optional<Replay> replay;
    std::string problem;
    try {
        FetchedReplay fetched = fetch_replay(base_url, fetch->nickname);
        if (fetched.bytes) {
            replay = watchable_replay(*fetched.bytes, fetch->rules, problem);
        } else {
            problem = fetched.problem;
        }
    } catch (const std::exception& e) {
        problem = e.what();
    }
    std::lock_guard guard(fetch->lock);
    fetch->replay = std::move(replay);
    fetch->problem = problem.empty() ? std::string() : "cannot watch: " + problem;
    fetch->done = true;
}

// How many rows there are to pick: those the overlay shows.
int rows_to_pick() {
    const auto rows = score_manager.scores_snapshot();
    return std::min(static_cast<int>(rows->size()), LEADERBOARD_ROWS_SHOWN);
}

std::string nickname_of_row(int row) {
    const auto rows = score_manager.scores_snapshot();
    if (row < 0 || row >= static_cast<int>(rows->size())) return "";
    return entry_nickname((*rows)[static_cast<std::size_t>(row)]);
}

void start_fetch(WatchPick& pick) {
    auto fetch = std::make_shared<Fetch>();
    fetch->nickname = nickname_of_row(pick.row);
    fetch->rules = rules_of_this_game();
    pick.fetch = fetch;
    pick.problem.clear();
    try {
        // Detached: quitting never waits for the service, and the shared record outlives both.
        std::thread([fetch, base_url = score_manager.settings.server_url] { run_fetch(fetch, base_url); }).detach();
    } catch (const std::system_error& e) {
        pick.fetch.reset();
        pick.problem = std::string("cannot watch: ") + e.what();
    }
}
}  // namespace

bool on_overlay_key(Key key) {
    if (key != Key::Up && key != Key::Down && key != Key::W) return false;
    const int rows = rows_to_pick();
    if (rows == 0) return true;
    const bool first_pick = !game.watch_pick;
    if (first_pick) game.watch_pick = std::make_shared<WatchPick>();
    WatchPick& pick = *game.watch_pick;
    // The first Up or Down picks the top row.
    if (first_pick && key != Key::W) return true;
    // A list read meanwhile may have become shorter.
    pick.row = std::min(pick.row, rows - 1);
    if (key == Key::Up && pick.row > 0) {
        --pick.row;
    } else if (key == Key::Down && pick.row + 1 < rows) {
        ++pick.row;
    } else if (key == Key::W && !pick.fetch) {
        start_fetch(pick);
        return true;
    }
    if (key != Key::W) {
        pick.fetch.reset();
        pick.problem.clear();
    }
    return true;
}

void follow_overlay_pick() {
    if (!game.watch_pick) return;
    if (!game.show_leaderboard) {
        game.watch_pick.reset();
        return;
    }
    WatchPick& pick = *game.watch_pick;
    if (!pick.fetch) return;
    std::optional<Replay> replay;
    {
        std::lock_guard guard(pick.fetch->lock);
        if (!pick.fetch->done) return;
        replay = std::move(pick.fetch->replay);
        pick.problem = pick.fetch->problem;
    }
    pick.fetch.reset();
    if (replay) start_watching(std::move(*replay), WatchEnd::back_to_overlay);
}

OverlayPick overlay_pick() {
    OverlayPick shown;
    if (!game.watch_pick) return shown;
    const WatchPick& pick = *game.watch_pick;
    const int rows = rows_to_pick();
    if (rows == 0) return shown;
    shown.row = std::min(pick.row, rows - 1);
    const std::string nickname = nickname_of_row(shown.row);
    if (pick.fetch) {
        shown.kind = OverlayPick::Line::fetching;
        shown.line = "Fetching the game of " + pick.fetch->nickname + "...";
    } else if (!pick.problem.empty()) {
        shown.kind = OverlayPick::Line::problem;
        shown.line = pick.problem;
    } else {
        shown.kind = OverlayPick::Line::prompt;
        shown.line = "Press W to watch the game of " + nickname;
    }
    return shown;
}
