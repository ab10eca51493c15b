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
#include "common/top_list.h"
#include "screens/leaderboard_screen.h"

namespace {
// One fetch of a row's game, shared by the frame and its task; the task publishes once.
struct Fetch {
    WatchedGame whose;        // as the row listed it
    std::uint64_t rules = 0;  // what the game's own recordings carry
    std::mutex lock;
    bool done = false;             // guarded by lock
    std::optional<Replay> replay;  // guarded by lock
    std::string problem;           // guarded by lock
};
}  // namespace

// The overlay's pick and scroll, kept in the game state from the first key or turn of the wheel
// that concerns them until the overlay closes.
struct WatchPick {
    bool picked = false;  // a row is picked: the wheel alone scrolls without picking
    int row = 0;
    int first_row = 0;             // the row shown at the top
    std::shared_ptr<Fetch> fetch;  // the picked row's game on its way
    std::string problem;           // why the last fetch brought nothing to watch
};

namespace {
void run_fetch(const std::shared_ptr<Fetch>& fetch, const std::string& base_url) {
    std::optional<Replay> replay;
    std::string problem;
    try {
        FetchedReplay fetched = fetch_replay(base_url, fetch->whose.nickname);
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

// How far one notch of the wheel scrolls the list.
constexpr int WHEEL_ROWS = 3;

// How many rows there are to pick and scroll to: the whole top list.
int rows_to_pick(const ScoreList& rows) { return static_cast<int>(std::min(rows.size(), TOP_LIST_SIZE)); }

int last_first_row(int rows) { return std::max(0, rows - LEADERBOARD_ROWS_SHOWN); }

// A list read meanwhile may have become shorter.
void fit_to_list(WatchPick& pick, int rows) {
    pick.row = std::clamp(pick.row, 0, rows - 1);
    pick.first_row = std::clamp(pick.first_row, 0, last_first_row(rows));
}

// Scrolls as little as brings the picked row into sight.
void keep_in_sight(WatchPick& pick, int rows) {
    pick.first_row = std::clamp(pick.first_row, pick.row - LEADERBOARD_ROWS_SHOWN + 1, pick.row);
    pick.first_row = std::clamp(pick.first_row, 0, last_first_row(rows));
}

int moved_row(Key key, int row, int rows) {
    switch (key) {
    case Key::Up: return std::max(row - 1, 0);
    case Key::Down: return std::min(row + 1, rows - 1);
    case Key::PageUp: return std::max(row - LEADERBOARD_ROWS_SHOWN, 0);
    case Key::PageDown: return std::min(row + LEADERBOARD_ROWS_SHOWN, rows - 1);
    case Key::Home: return 0;
    case Key::End: return rows - 1;
    default: return row;
    }
}

bool is_overlay_key(Key key) {
    switch (key) {
    case Key::Up:
    case Key::Down:
    case Key::PageUp:
    case Key::PageDown:
    case Key::Home:
    case Key::End:
    case Key::W: return true;
    default: return false;
    }
}

WatchPick& kept_pick() {
    if (!game.watch_pick) game.watch_pick = std::make_shared<WatchPick>();
    return *game.watch_pick;
}

// Until a row is picked, the first key picks the top row in sight.
bool pick_first(WatchPick& pick) {
    if (pick.picked) return false;
    pick.picked = true;
    pick.row = pick.first_row;
    return true;
}

// Only a row the service marks verified has a game to fetch: one marked false has none, and a
// service that says nothing of it keeps no games (the board's replays are off).
bool may_watch(const ScoreEntry& row) { return entry_verified(row) == true; }

void start_fetch(WatchPick& pick, const ScoreEntry& row) {
    auto fetch = std::make_shared<Fetch>();
    fetch->whose = WatchedGame{entry_nickname(row), entry_score(row), entry_level(row)};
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

void take_watch_key(WatchPick& pick, const ScoreList& rows) {
    pick_first(pick);
    keep_in_sight(pick, rows_to_pick(rows));
    const ScoreEntry& row = rows[static_cast<std::size_t>(pick.row)];
    if (!pick.fetch && may_watch(row)) start_fetch(pick, row);
}

// A pick that moves forgets the fetch under way and the last one's problem.
void move_pick(WatchPick& pick, int row) {
    if (row == pick.row) return;
    pick.row = row;
    pick.fetch.reset();
    pick.problem.clear();
}
}  // namespace

bool on_overlay_key(Key key) {
    if (!is_overlay_key(key)) return false;
    const auto rows = score_manager.scores_snapshot();
    const int count = rows_to_pick(*rows);
    if (count == 0) return true;
    WatchPick& pick = kept_pick();
    fit_to_list(pick, count);
    if (key == Key::W) {
        take_watch_key(pick, *rows);
        return true;
    }
    // The first Up or Down only picks; the keys that go further go from the row it picked.
    const bool first = pick_first(pick);
    if (!(first && (key == Key::Up || key == Key::Down))) move_pick(pick, moved_row(key, pick.row, count));
    keep_in_sight(pick, count);
    // Up on the top row, or Down on the last, also forgets them, as any pick's key does.
    pick.fetch.reset();
    pick.problem.clear();
    return true;
}

void on_overlay_wheel(int notches) {
    const int count = rows_to_pick(*score_manager.scores_snapshot());
    if (count == 0 || notches == 0) return;
    WatchPick& pick = kept_pick();
    fit_to_list(pick, count);
    pick.first_row = std::clamp(pick.first_row - notches * WHEEL_ROWS, 0, last_first_row(count));
    // The picked row is dragged along at the edge rather than scrolled out of sight.
    if (pick.picked) move_pick(pick, std::clamp(pick.row, pick.first_row, pick.first_row + LEADERBOARD_ROWS_SHOWN - 1));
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
    const WatchedGame whose = pick.fetch->whose;
    pick.fetch.reset();
    if (replay) start_watching(std::move(*replay), WatchEnd::back_to_overlay, whose);
}

OverlayPick overlay_pick() {
    OverlayPick shown;
    if (!game.watch_pick || !game.watch_pick->picked) return shown;
    const auto rows = score_manager.scores_snapshot();
    const int count = rows_to_pick(*rows);
    if (count == 0) return shown;
    const WatchPick& pick = *game.watch_pick;
    shown.row = std::min(pick.row, count - 1);
    const ScoreEntry& row = (*rows)[static_cast<std::size_t>(shown.row)];
    if (pick.fetch) {
        shown.kind = OverlayPick::Line::fetching;
        shown.line = "Fetching the game of " + pick.fetch->whose.nickname + "...";
    } else if (!pick.problem.empty()) {
        shown.kind = OverlayPick::Line::problem;
        shown.line = pick.problem;
    } else if (may_watch(row)) {
        shown.kind = OverlayPick::Line::prompt;
        shown.line = "Press W to watch the game of " + entry_nickname(row);
    }
    return shown;
}

int overlay_first_row() {
    if (!game.watch_pick) return 0;
    const int count = rows_to_pick(*score_manager.scores_snapshot());
    if (count == 0) return 0;
    WatchPick shown = *game.watch_pick;
    fit_to_list(shown, count);
    if (shown.picked) keep_in_sight(shown, count);
    return shown.first_row;
}
