#include "game/watching.h"

#include <array>
#include <memory>
#include <utility>

#include "game/game_state.h"
#include "game/drawing_steps.h"
#include "game/sound.h"
#include "game/window.h"
#include "playfield/field.h"

namespace {
// F steps through these, then back to the first.
constexpr std::array<int, 5> WATCH_SPEEDS = {1, 2, 4, 8, 16};

// A fresh field for the watched game, with the game's own pictures: its paddle and ball are
// sized as the game's, and its levels read the block sheet as the game's do.
PlayState fresh_field() {
    PlayState field;
    field.paddle = game.paddle;
    field.ball = game.ball;
    field.read_block_sheet = game.read_block_sheet;
    field.block_sheet_width = game.block_sheet_width;
    field.block_sheet_height = game.block_sheet_height;
    start_field(field);
    return field;
}

// What the game in progress holds beyond its field that the watching changes meanwhile.
struct Screens {
    bool paused = false;
    bool show_leaderboard = false;
};
}  // namespace

struct Watch {
    Replay replay;
    WatchEnd end = WatchEnd::quit;
    std::size_t run = 0;         // the run whose frames come next
    std::uint32_t played = 0;    // of that run's frames
    bool launched = false;       // that run's launch, when it has one
    std::size_t speed_step = 0;  // into WATCH_SPEEDS
    bool paused = false;
    bool over = false;
    std::optional<WatchedGame> whose;
    // The game in progress, back when the watching ends.
    PlayState field_aside;
    SharedSheet block_sheet_aside;  // the sheet its level was built with
    Screens screens_aside;
};

namespace {
Watch& watch() { return *game.watch; }

// The replay's next frame of play, with the launch recorded before it; when none is left, the
// launches still to come (a click on the game-over picture) alone.
void play_next_frame() {
    Watch& w = watch();
    while (w.run < w.replay.runs.size()) {
        const ReplayRun& run = w.replay.runs[w.run];
        if (run.launch && !w.launched) {
            if (game.waiting) launch_ball(game);
            w.launched = true;
        }
        // Nothing is played past game over, as nothing was recorded there.
        if (w.played < run.frames && !game.game_over) {
            game.steer = run.steer;
            play_frame(game);
            ++w.played;
            return;
        }
        ++w.run;
        w.played = 0;
        w.launched = false;
    }
}

// Whether the replay holds a frame of play still to come.
bool frames_left() {
    const Watch& w = watch();
    if (game.game_over) return false;
    for (std::size_t r = w.run; r < w.replay.runs.size(); ++r) {
        if (w.replay.runs[r].frames > (r == w.run ? w.played : 0)) return true;
    }
    return false;
}

// Plays the next frame of play; once none is left the watching is over, so that the frame of
// the last of them already says so.
void play_one_frame() {
    Watch& w = watch();
    play_next_frame();
    if (!frames_left()) {
        play_next_frame();  // a launch on the game-over picture, after the last frame
        w.over = true;
    }
}

// As many frames of play as the speed asks for.
void play_frames() {
    Watch& w = watch();
    for (int i = 0; i < WATCH_SPEEDS[w.speed_step] && !w.over; ++i) play_one_frame();
}

// Plays at once, undrawn, the frames in which the ball waits, up to the one that launches it:
// a player who stood still for minutes is not watched doing so. The replay's length bounds it.
void skip_waiting() {
    Watch& w = watch();
    while (game.waiting && !w.over) play_one_frame();
}

void end_watching() {
    Watch& w = watch();
    static_cast<PlayState&>(game) = std::move(w.field_aside);
    game.block_sheet = std::move(w.block_sheet_aside);
    game.paused = w.screens_aside.paused;
    game.show_leaderboard = w.screens_aside.show_leaderboard;
    game.watch.reset();
}

enum class Dispatch { Continue, End, Quit };

Dispatch on_key_pressed(const InputEvent& event) {
    Watch& w = watch();
    if (take_full_screen_key(event)) return Dispatch::Continue;
    switch (event.key) {
    case Key::Escape: return w.end == WatchEnd::quit ? Dispatch::Quit : Dispatch::End;
    case Key::Space:
    case Key::P:
    case Key::PadStart: w.paused = !w.paused; break;
    case Key::F: w.speed_step = (w.speed_step + 1) % WATCH_SPEEDS.size(); break;
    case Key::J: skip_waiting(); break;
    case Key::M: toggle_sound(); break;
    default: break;
    }
    return Dispatch::Continue;
}

Dispatch dispatch_event(const InputEvent& event) {
    switch (event.kind) {
    case EventKind::WindowClose: return Dispatch::Quit;
    case EventKind::WindowAway: watch().paused = true; break;
    case EventKind::KeyDown: return on_key_pressed(event);
    case EventKind::KeyUp:
        if (event.key == Key::Return) game.return_release_taken = false;
        break;
    default: break;
    }
    return Dispatch::Continue;
}
}  // namespace

std::optional<Replay> watchable_replay(std::string_view bytes, std::uint64_t rules, std::string& problem) {
    std::string error;
    std::optional<Replay> replay = decode_replay(bytes, &error);
    if (!replay) {
        problem = error;
        return std::nullopt;
    }
    if (replay->rules != rules) {
        problem = "the game was played under other rules or with other pictures";
        return std::nullopt;
    }
    return replay;
}

std::uint64_t rules_of_this_game() { return rules_fingerprint(picture_sizes(game)); }

void start_watching(Replay replay, WatchEnd end, std::optional<WatchedGame> whose) {
    auto w = std::make_shared<Watch>();
    w->replay = std::move(replay);
    w->end = end;
    w->whose = std::move(whose);
    w->screens_aside = Screens{game.paused, game.show_leaderboard};
    // The fresh field reads the sheet for its level into game.block_sheet.
    w->block_sheet_aside = game.block_sheet;
    w->field_aside = std::exchange(static_cast<PlayState&>(game), fresh_field());
    game.watch = std::move(w);
    game.paused = false;
    game.show_leaderboard = false;
    watch().over = !frames_left();
}

bool is_watching() { return game.watch != nullptr; }

WatchHud watch_hud() {
    const Watch& w = watch();
    return WatchHud{WATCH_SPEEDS[w.speed_step], w.paused, w.over, w.whose};
}

FrameResult run_watching_frame(const std::vector<InputEvent>& events) {
    game.ticks = game.clock->ticks();
    for (const InputEvent& event : events) {
        const Dispatch dispatch = dispatch_event(event);
        if (dispatch == Dispatch::Quit) return FrameResult::Quit;
        if (dispatch == Dispatch::End) {
            end_watching();
            // The overlay's own frame draws the picture it went back to.
            return run_frame({}, KeyState{});
        }
    }
    if (!watch().paused) play_frames();
    fit_picture_to_window();
    draw_steps();
    deliver_sounds();
    return FrameResult::Continue;
}
