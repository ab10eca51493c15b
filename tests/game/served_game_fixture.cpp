/*
 * Sets up each test's server answers and score manager, and reads the window's pixels back to tell
 * whether a text stands there. A text is checked by rendering it anew and comparing its opaque
 * pixels with the window, which shown_as turns into a pass or a failure. SetUp and TearDown both
 * put the shared score manager back to a bare state, so one test's scores do not reach the next.
 * Diagnostic lines pass through a sink into a list under its own lock, as does each later read of
 * that list.
 */
#include "tests/game/served_game_fixture.h"

#include <chrono>
#include <utility>

#include "client/diagnostics.h"
#include "sprites/font_fallback.h"
#include "sprites/sdl_ptr.h"

namespace {
constexpr std::chrono::seconds TASK_DEADLINE{60};
}

ScriptedAnswer answer(int status, std::string body) {
    ScriptedAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

ScoreList make_rows(int count, std::int64_t base, const std::string& name) {
    ScoreList rows;
    for (int i = 0; i < count; ++i) {
        // Names count from 1 while scores fall from base: make_rows(3) gives p1 with 1000, p2 with
        // 999 and p3 with 998.
        rows.push_back(ScoreEntry{{"nickname", name + std::to_string(i + 1)}, {"score", base - i}, {"level", 1}});
    }
    return rows;
}

// Alpha is left out of the comparison.
bool same_colour(SDL_Color a, SDL_Color b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

::testing::AssertionResult shown_as(double match, bool shown) {
    // A match from 0.5 up to just under 1.0 fails both ways: 0.7 is neither a text that stands
    // there nor one that is absent.
    if (shown ? match == 1.0 : match < 0.5) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "text " << (shown ? "expected" : "not expected") << ", match " << match;
}

namespace {
// The share of the fully opaque pixels of `rendered` that the window shows in colour with its
// top-left corner at (x, y).
double rendering_match(SDL_Surface* rendered, SDL_Color colour, int x, int y) {
    if (!rendered) return 0.0;
    SurfacePtr argb(SDL_ConvertSurfaceFormat(rendered, SDL_PIXELFORMAT_ARGB8888, 0));
    int opaque = 0;
    int matching = 0;
    for (int j = 0; j < argb->h; ++j) {
        // The pitch counts bytes, so the row is found with a byte pointer before it is read as
        // 32-bit pixels.
        const auto* row = reinterpret_cast<const Uint32*>(static_cast<const Uint8*>(argb->pixels) + j * argb->pitch);
        for (int i = 0; i < argb->w; ++i) {
            // Smoothed edge pixels blend with whatever lies behind them, so their colour in the
            // window cannot be foretold.
            if ((row[i] >> 24) != 0xff) continue;
            const int wx = x + i;
            const int wy = y + j;
            if (wx < 0 || wy < 0 || wx >= WINDOW_WIDTH || wy >= WINDOW_HEIGHT) continue;
            ++opaque;
            if (same_colour(pixel_at(wx, wy), colour)) ++matching;
        }
    }
    // With no opaque pixel inside the window the match is 0.0, which shown_as accepts as "not
    // shown".
    return opaque == 0 ? 0.0 : static_cast<double>(matching) / opaque;
}
}  // namespace

double text_match(TTF_Font* font, SDL_Color colour, const std::string& text, int x, int y) {
    SurfacePtr rendered(TTF_RenderUTF8_Blended(font, text.c_str(), colour));
    return rendering_match(rendered.get(), colour, x, y);
}

double drawn_text_match(TTF_Font* font, SDL_Color colour, const std::string& text, int x, int y) {
    const RenderedText rendered = render_with_fallbacks(font, game.text_cache.fallbacks(font), colour, text);
    return rendering_match(rendered.surface.get(), colour, x, y - rendered.rise);
}

// Both halves are rounded down separately: a width of 101 gives 400 - 50 = 350, where (800 - 101)
// / 2 would give 349.
int centred_x(TTF_Font* font, const std::string& text) { return WINDOW_WIDTH / 2 - text_width(font, text) / 2; }

int count_colour(SDL_Rect area, SDL_Color colour) {
    int count = 0;
    for (int y = area.y; y < area.y + area.h; ++y) {
        for (int x = area.x; x < area.x + area.w; ++x) {
            if (same_colour(pixel_at(x, y), colour)) ++count;
        }
    }
    return count;
}

void ScreenTest::SetUp() {
    set_diagnostic_sink([this](std::string_view line) {
        std::lock_guard guard(lines_lock_);
        lines_.emplace_back(line);
    });
    // Quiet answers for the reads that a successful submission starts.
    server.set_answer(TOP, answer(200, R"({"success": true, "scores": []})"));
    server.set_answer(THRESHOLD, answer(200, R"({"success": true, "threshold": 0})"));
    server.set_answer(RANK, answer(200, R"({"success": true, "rank": 1})"));
    reset_score_manager();
    GameFixture::SetUp();
}

void ScreenTest::TearDown() {
    // Answers still held must go out first, or wait_idle would sit out its deadline on a task that
    // waits for one.
    server.release_all();
    wait_idle();
    reset_score_manager();
    // The sink captures this fixture, so it is replaced before the fixture is destroyed, and after
    // the tasks have ended.
    set_diagnostic_sink({});
}

void ScreenTest::reset_score_manager() {
    // A task still running could write its result over the fields reset below.
    wait_idle();
    ScoreManager& m = score_manager;
    // The test sets the manager's state itself; game_init must not read files or start a read.
    m.is_initialized = true;
    m.settings.server_url = server.base_url();
    m.settings.player_file = (dir.path() / "player_info.json").string();
    m.settings.cache_file = (dir.path() / "scores_cache.json").string();
    m.is_fetching = false;
    m.fetch_error = false;
    m.player_best_score = 0;
    m.submission_started = false;
    m.submission_abandoned = false;
    m.unsaved_score = 0;
    std::lock_guard guard(m.data_lock);
    m.submission_answer.reset();
    m.board_score.reset();
    m.retry_at = 0.0;
    m.retry_pause = 0.0;
    m.top_scores = std::make_shared<const ScoreList>();
    m.score_threshold = 0;
    m.player_rank.reset();
    m.player_nickname.clear();
}

void ScreenTest::set_rows(ScoreList rows, std::int64_t threshold) {
    std::lock_guard guard(score_manager.data_lock);
    score_manager.top_scores = std::make_shared<const ScoreList>(std::move(rows));
    score_manager.score_threshold = threshold;
}

void ScreenTest::set_nickname(const std::string& nickname) {
    std::lock_guard guard(score_manager.data_lock);
    score_manager.player_nickname = nickname;
}

// A failed ASSERT leaves only this function; the caller goes on with its next statement.
void ScreenTest::wait_idle() { ASSERT_TRUE(score_manager.wait_for_tasks(TASK_DEADLINE)); }

void ScreenTest::settle_submission() {
    if (!score_manager.is_submitting()) return;
    wait_idle();
    clock.now_ticks += 25;
    frame();
}

Lines ScreenTest::lines() {
    std::lock_guard guard(lines_lock_);
    return lines_;
}

Lines ScreenTest::own_lines() {
    Lines own;
    for (const auto& line : lines()) {
        // rfind from position 0 tests only the beginning, so "Player rank updated: 1" is dropped
        // whatever the rank.
        const bool from_read = line.rfind("Fetching scores from server: ", 0) == 0 ||
                               line == "Cache saved successfully" ||
                               line == "Successfully fetched scores from server" ||
                               line.rfind("Player rank updated: ", 0) == 0;
        if (!from_read) own.push_back(line);
    }
    return own;
}

void ScreenTest::clear_lines() {
    std::lock_guard guard(lines_lock_);
    lines_.clear();
}
