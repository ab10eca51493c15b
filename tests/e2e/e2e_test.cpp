// A new player's first game, end to end: the real game under Xvfb against a loopback service,
// launched with a mouse click, a lost ball with a score, the nickname dialog, a typed nickname,
// Return, and then the submit request, the player file, the diagnostic lines and the
// leaderboard with the player's row.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <SDL.h>
#include <SDL_image.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/server/support/http_client.h"
#include "tests/server/support/service_process.h"
#include "tests/support/raw_peer.h"
#include "tests/support/work_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
// A child process that is killed when the test lets go of it.
class Child {
public:
    Child(const std::vector<std::string>& argv, const fs::path& cwd = {}, const std::string& out_file = {},
          int pass_fd = -1, std::vector<std::string> env = {}) {
        pid_ = fork();
        if (pid_ == 0) {
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
            if (!out_file.empty()) {
                const int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                dup2(fd, STDOUT_FILENO);
            }
            if (pass_fd >= 0) dup2(pass_fd, 3);
            for (auto& e : env) putenv(e.data());
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    // The exit status once the child has ended by itself within `limit`; -1 when it died of a
    // signal; no value while it still runs.
    std::optional<int> exit_status(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
};

// Runs a command and returns its standard output.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        pclose(p);
    }
    return out;
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

// A stand-in leaderboard service: an empty list until a score is submitted, then that score.
class FakeService {
public:
    FakeService() {
        server_.set_tcp_nodelay(true);
        server_.Get("/api/scores/top", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard guard(lock_);
            std::string rows;
            if (submitted_) rows = *submitted_;
            res.set_content(R"({"success": true, "scores": [)" + rows + "]}", "application/json");
        });
        server_.Get("/api/scores/threshold", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"success": true, "threshold": 0})", "application/json");
        });
        server_.Get("/api/scores/rank", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard guard(lock_);
            res.set_content(submitted_ ? R"({"success": true, "rank": 1})" : R"({"success": true, "rank": null})",
                            "application/json");
        });
        server_.Post("/api/scores/submit", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard guard(lock_);
                submitted_ = req.body;
                content_type_ = req.get_header_value("Content-Type");
            }
            changed_.notify_all();
            res.set_content(R"({"success": true, "message": "Score saved"})", "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~FakeService() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::optional<std::string> wait_for_submission(std::chrono::seconds limit) {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, limit, [this] { return submitted_.has_value(); });
        return submitted_;
    }
    std::string content_type() {
        std::lock_guard guard(lock_);
        return content_type_;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::optional<std::string> submitted_;
    std::string content_type_;
};

// A screenshot of the game's window, read back through SDL_image.
class Screenshot {
public:
    Screenshot(const std::string& window, const fs::path& file) {
        run("import -window " + window + " " + file.string() + " 2>/dev/null");
        SDL_Surface* loaded = IMG_Load(file.c_str());
        if (loaded) {
            surface_ = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_RGB888, 0);
            SDL_FreeSurface(loaded);
        }
    }
    ~Screenshot() { SDL_FreeSurface(surface_); }
    bool ok() const { return surface_ && surface_->w == 800 && surface_->h == 600; }
    SDL_Color at(int x, int y) const {
        const auto* row = static_cast<const Uint8*>(surface_->pixels) + y * surface_->pitch;
        Uint32 v;
        std::memcpy(&v, row + x * 4, 4);
        SDL_Color c{};
        SDL_GetRGB(v, surface_->format, &c.r, &c.g, &c.b);
        return c;
    }
    // Pixels in the rectangle whose colour is within `tolerance` of `want` on every channel.
    int count(SDL_Rect r, SDL_Color want, int tolerance = 10) const {
        int n = 0;
        for (int y = r.y; y < r.y + r.h; ++y) {
            for (int x = r.x; x < r.x + r.w; ++x) {
                const SDL_Color c = at(x, y);
                if (std::abs(c.r - want.r) <= tolerance && std::abs(c.g - want.g) <= tolerance &&
                    std::abs(c.b - want.b) <= tolerance) {
                    ++n;
                }
            }
        }
        return n;
    }

private:
    SDL_Surface* surface_ = nullptr;
};

constexpr SDL_Color YELLOW{255, 255, 0, 255};
constexpr SDL_Color BACKGROUND{50, 50, 100, 255};
constexpr SDL_Color DIMMED{11, 11, 22, 255};  // the background under black at alpha 200

// An Xvfb of the test's own; display is empty when it did not start.
class VirtualDisplay {
public:
    VirtualDisplay() {
        // The X server tells its display number through a pipe once it is ready.
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) return;
        server_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten",
                                                 "tcp"},
                        fs::path{}, "/dev/null", pipe_fds[1]);
        close(pipe_fds[1]);
        std::string number;
        char ch;
        while (read(pipe_fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
        close(pipe_fds[0]);
        if (number.empty()) return;
        display = ":" + number;
        setenv("DISPLAY", display.c_str(), 1);
    }
    std::string display;

private:
    std::optional<Child> server_;
};

// The game's window once it shows, focused with the pointer over it; empty when it never showed.
std::string focused_game_window() {
    std::string window = run("xdotool search --sync --onlyvisible --name 'Vantriq Game - Online Version' | head -n 1");
    while (!window.empty() && window.back() == '\n') window.pop_back();
    if (!window.empty()) run("xdotool windowfocus --sync " + window + " mousemove --window " + window + " 400 300");
    return window;
}

// Pixels of the rectangle that differ between two screenshots of the same size.
int differing_pixels(const Screenshot& a, const Screenshot& b, SDL_Rect r) {
    int n = 0;
    for (int y = r.y; y < r.y + r.h; ++y) {
        for (int x = r.x; x < r.x + r.w; ++x) {
            const SDL_Color p = a.at(x, y);
            const SDL_Color q = b.at(x, y);
            if (p.r != q.r || p.g != q.g || p.b != q.b) ++n;
        }
    }
    return n;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// The real game with `options`, run in `dir` on the display `x`, its standard output in
// dir/stdout.txt and its settings under dir/config, never the tester's own.
Child start_game(const TempWorkDir& dir, const VirtualDisplay& x, std::vector<std::string> options) {
    std::vector<std::string> argv{VANTRIQ_GAME_BINARY};
    argv.insert(argv.end(), options.begin(), options.end());
    return Child(argv, dir.path(), (dir.path() / "stdout.txt").string(), -1,
                 {"DISPLAY=" + x.display, "SDL_VIDEODRIVER=x11",
                  "XDG_CONFIG_HOME=" + (dir.path() / "config").string()});
}
}  // namespace

TEST(EndToEnd, NewPlayerSubmitsFirstScore) {
    TempWorkDir dir;
    const fs::path shots = VANTRIQ_SCREENSHOT_DIR;
    fs::create_directories(shots);
    FakeService service;

    VirtualDisplay x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";

    const fs::path out_file = dir.path() / "stdout.txt";
    Child game = start_game(dir, x, {"--server-url", service.url()});
    const std::string window = focused_game_window();
    ASSERT_FALSE(window.empty()) << "the game's window did not appear";

    // The first read of an empty list has finished when the cache file is written.
    ASSERT_TRUE(wait_for([&] { return fs::exists(dir.path() / "scores_cache.json"); }, 30s));
    EXPECT_EQ(read_file(dir.path() / "player_info.json"), R"({"nickname": "", "best_score": 0})");

    // Launch with a click, then steer the paddle to the far left so that the ball is lost.
    run("xdotool click 1");
    run("xdotool keydown Left");
    std::this_thread::sleep_for(1s);
    run("xdotool keyup Left");
    {
        Screenshot playfield(window, shots / "playfield.png");
        ASSERT_TRUE(playfield.ok());
        EXPECT_GT(playfield.count({0, 400, 800, 100}, BACKGROUND, 2), 30000) << "the playfield is not showing";
    }

    // The lost ball with a score opens the nickname dialog over the dimmed playfield.
    bool dialog = wait_for(
        [&] {
            Screenshot s(window, shots / "dialog.png");
            return s.ok() && s.count({0, 560, 100, 40}, DIMMED, 3) > 3000 && s.count({0, 90, 800, 60}, YELLOW) > 200;
        },
        90s);
    ASSERT_TRUE(dialog) << "the nickname dialog did not open";

    run("xdotool type --delay 60 'E2E Pilot'");
    run("xdotool key Return");

    const auto body = service.wait_for_submission(30s);
    ASSERT_TRUE(body) << "no score was submitted";
    EXPECT_EQ(service.content_type(), "application/json");
    const std::string prefix = R"({"nickname": "E2E Pilot", "score": )";
    ASSERT_EQ(body->rfind(prefix, 0), 0u) << *body;
    const std::size_t comma = body->find(',', prefix.size());
    const std::string score = body->substr(prefix.size(), comma - prefix.size());
    EXPECT_GT(std::stoll(score), 0);
    EXPECT_EQ(body->substr(comma), R"(, "level": 1})");

    const std::string profile = R"({"nickname": "E2E Pilot", "best_score": )" + score + "}";
    EXPECT_TRUE(wait_for([&] { return read_file(dir.path() / "player_info.json") == profile; }, 10s))
        << read_file(dir.path() / "player_info.json");

    const std::string submitted = "Score " + score + " submitted and replaced old score\n";
    const std::string confirmed = "Score " + score + " submitted for player E2E Pilot\n";
    EXPECT_TRUE(wait_for([&] { return read_file(out_file).find(submitted + confirmed) != std::string::npos; }, 10s))
        << read_file(out_file);

    // The release of that Return opens the leaderboard, whose first row is the player's, in yellow.
    bool overlay = wait_for(
        [&] {
            Screenshot s(window, shots / "overlay.png");
            return s.ok() && s.count({150, 160, 450, 28}, YELLOW) > 150 && s.count({0, 30, 800, 50}, YELLOW) > 200;
        },
        30s);
    EXPECT_TRUE(overlay) << "the leaderboard with the player's row did not show";
    EXPECT_TRUE(
        wait_for([&] { return read_file(out_file).find("Player rank updated: 1\n") != std::string::npos; }, 10s));
    EXPECT_TRUE(game.running());
}

// A service that takes every connection and never answers: the ball waits with a score while
// the submission is awaited, a tap of Space launches it at once, and frames keep coming.
TEST(EndToEnd, SpaceLaunchesWhileTheServiceHangs) {
    TempWorkDir dir;
    const fs::path shots = VANTRIQ_SCREENSHOT_DIR;
    fs::create_directories(shots);
    dir.write_file("player_info.json", R"({"nickname": "Pilot", "best_score": 0})");
    RawPeer hung;

    VirtualDisplay x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    const fs::path out_file = dir.path() / "stdout.txt";
    Child game = start_game(dir, x, {"--server-url", hung.base_url()});
    const std::string window = focused_game_window();
    ASSERT_FALSE(window.empty()) << "the game's window did not appear";
    // The first read of the list takes the first connection.
    ASSERT_TRUE(wait_for([&] { return hung.connections() >= 1; }, 30s));
    const std::size_t reads = hung.connections();

    // Launch with a click and steer to the far left, so that the ball is lost with a score; the
    // ball then waits on the paddle while the submission waits for its answer.
    run("xdotool click 1");
    run("xdotool keydown Left");
    std::this_thread::sleep_for(1s);
    run("xdotool keyup Left");
    ASSERT_TRUE(wait_for([&] { return hung.connections() > reads; }, 90s)) << "no score was submitted";

    // Around the paddle at the far left, where the waiting ball rides.
    const SDL_Rect riding_place{0, 470, 300, 80};
    Screenshot waiting(window, shots / "hung-waiting.png");
    ASSERT_TRUE(waiting.ok());
    // A press as a player makes it; a press shorter than a frame is not seen, wait or no wait.
    run("xdotool keydown space");
    std::this_thread::sleep_for(200ms);
    run("xdotool keyup space");
    bool launched = wait_for(
        [&] {
            Screenshot now(window, shots / "hung-launched.png");
            return now.ok() && differing_pixels(waiting, now, riding_place) > 100;
        },
        5s);
    EXPECT_TRUE(launched) << "Space did not launch the ball while the submission waited";

    // Frames keep coming: the ball in flight moves from one screenshot to the next.
    Screenshot first(window, shots / "hung-flight-1.png");
    std::this_thread::sleep_for(300ms);
    Screenshot second(window, shots / "hung-flight-2.png");
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_GT(differing_pixels(first, second, {0, 60, 800, 480}), 100) << "the picture stood still";
    EXPECT_TRUE(game.running());
}

namespace {
constexpr SDL_Color WHITE{255, 255, 255, 255};
constexpr SDL_Color HINT_GREY{200, 200, 200, 255};
const SDL_Rect PAUSED_AREA{300, 270, 200, 60};     // "PAUSED", centred in the picture
const SDL_Rect GAME_OVER_AREA{300, 380, 330, 42};  // "G A M E   O V E R"
const SDL_Rect NEW_GAME_AREA{100, 430, 600, 42};   // "Press N for a new game"

}  // namespace

// P pauses and resumes, the window losing focus pauses, and N on the game-over picture gives the
// picture of a fresh start: the real game under Xvfb, offline, with a best score that no game
// here beats, so that no dialog opens.
TEST(EndToEnd, PauseAndANewGame) {
    TempWorkDir dir;
    const fs::path shots = VANTRIQ_SCREENSHOT_DIR;
    fs::create_directories(shots);
    dir.write_file("player_info.json", R"({"nickname": "Pilot", "best_score": 1000000000})");
    VirtualDisplay x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    Child game = start_game(dir, x, {"--server-url", "", "--mute"});
    const std::string window = focused_game_window();
    ASSERT_FALSE(window.empty()) << "the game's window did not appear";
    std::this_thread::sleep_for(1s);
    const auto shot = [&](const char* name) { return std::make_unique<Screenshot>(window, shots / name); };
    const auto paused_white = [&](const Screenshot& s) { return s.count(PAUSED_AREA, WHITE, 2); };

    const auto fresh = shot("pause-fresh.png");
    ASSERT_TRUE(fresh->ok());
    const int white_in_play = paused_white(*fresh);
    run("xdotool key p");
    EXPECT_TRUE(wait_for([&] { return paused_white(*shot("paused.png")) > white_in_play + 300; }, 10s))
        << "P did not show PAUSED";
    run("xdotool key p");
    EXPECT_TRUE(wait_for([&] { return paused_white(*shot("resumed.png")) == white_in_play; }, 10s))
        << "a second P did not resume";

    // The keyboard's focus moves to the root window: the game pauses by itself, and stays
    // paused when the focus comes back.
    run("xdotool windowfocus --sync $(xwininfo -root | awk '/Window id:/ {print $4}')");
    EXPECT_TRUE(wait_for([&] { return paused_white(*shot("paused-unfocused.png")) > white_in_play + 300; }, 10s))
        << "losing the focus did not pause";
    run("xdotool windowfocus --sync " + window);
    std::this_thread::sleep_for(500ms);
    EXPECT_GT(paused_white(*shot("paused-refocused.png")), white_in_play + 300);
    run("xdotool key p");

    // With the paddle held at the left, launched balls are lost until the game is over.
    run("xdotool keydown Left");
    const bool over = wait_for(
        [&] {
            run("xdotool key space");
            const auto s = shot("game-over.png");
            return s->ok() && s->count(GAME_OVER_AREA, WHITE, 2) > 300;
        },
        180s);
    run("xdotool keyup Left");
    ASSERT_TRUE(over) << "the game did not end";
    EXPECT_GT(shot("game-over.png")->count(NEW_GAME_AREA, HINT_GREY, 2), 300) << "no new-game line";

    run("xdotool key n");
    EXPECT_TRUE(wait_for(
        [&] {
            return differing_pixels(*shot("new-game.png"), *fresh, {0, 0, 800, 600}) == 0;
        },
        10s))
        << "the new game's picture is not the fresh start's";
    EXPECT_TRUE(game.running());
    EXPECT_EQ(read_file(dir.path() / "stdout.txt").find("submitted"), std::string::npos);
}

// The real game against the real service on a board that counts only verified games: a new
// player's first score goes with the game's replay and stands verified on the board, while a
// forged submission by a raw HTTP client is declined; then the kept replay of that game plays
// in the window and Esc ends the program cleanly.
TEST(EndToEnd, VerifiedScoreOnABoardThatRequiresIt) {
    TempWorkDir dir;
    const fs::path shots = VANTRIQ_SCREENSHOT_DIR;
    fs::create_directories(shots);
    ServiceProcess service(ServiceProcess::loopback_args(dir.path() / "board.db", {"--replays", "require"}));
    const std::uint16_t port = service.port();

    VirtualDisplay x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    const fs::path out_file = dir.path() / "stdout.txt";
    std::string score;
    {
        Child game = start_game(dir, x, {"--server-url", "http://127.0.0.1:" + std::to_string(port), "--mute"});
        const std::string window = focused_game_window();
        ASSERT_FALSE(window.empty()) << "the game's window did not appear";
        ASSERT_TRUE(wait_for([&] { return fs::exists(dir.path() / "scores_cache.json"); }, 30s));

        run("xdotool click 1");
        run("xdotool keydown Left");
        std::this_thread::sleep_for(1s);
        run("xdotool keyup Left");
        bool dialog = wait_for(
            [&] {
                Screenshot s(window, shots / "verified-dialog.png");
                return s.ok() && s.count({0, 560, 100, 40}, DIMMED, 3) > 3000 &&
                       s.count({0, 90, 800, 60}, YELLOW) > 200;
            },
            90s);
        ASSERT_TRUE(dialog) << "the nickname dialog did not open";
        run("xdotool type --delay 60 'E2E Pilot'");
        run("xdotool key Return");

        // The score is saved once the board took it, which on this board needs its verified game.
        ASSERT_TRUE(wait_for(
            [&] {
                const auto profile = nlohmann::json::parse(read_file(dir.path() / "player_info.json"), nullptr, false);
                if (!profile.is_object() || !profile["best_score"].is_number() || profile["best_score"] == 0)
                    return false;
                score = profile["best_score"].dump();
                return true;
            },
            30s))
            << read_file(dir.path() / "player_info.json") << "\n"
            << service.log();
        EXPECT_TRUE(wait_for(
            [&] {
                return read_file(out_file).find("Score " + score + " submitted for player E2E Pilot\n") !=
                       std::string::npos;
            },
            10s))
            << read_file(out_file);
        const auto top = http_get(port, "/api/scores/top?limit=30").json();
        ASSERT_EQ(top["scores"].size(), 1u) << top.dump();
        EXPECT_EQ(top["scores"][0]["nickname"], "E2E Pilot");
        EXPECT_EQ(top["scores"][0]["score"].dump(), score);
        EXPECT_EQ(top["scores"][0]["verified"], true);

        // A submission made up by hand has no game to prove it: declined, and the board unchanged.
        for (const std::string& nickname : {std::string("Forger"), std::string("E2E Pilot")}) {
            const HttpAnswer forged = http_post(port, "/api/scores/submit", submit_body(nickname, 1'000'000, 3));
            EXPECT_EQ(forged.status, 200) << nickname;
            EXPECT_EQ(forged.json()["success"], false) << nickname << ": " << forged.body;
        }
        EXPECT_EQ(http_get(port, "/api/scores/top?limit=30").json(), top);
        EXPECT_TRUE(game.running());
    }

    // The kept game plays in the window from its start, and Esc ends the program at once.
    const fs::path kept = dir.path() / "player_info.json.replay";
    ASSERT_TRUE(fs::exists(kept));
    fs::remove(out_file);
    Child game = start_game(dir, x, {"--replay", kept.string(), "--mute", "--server-url", ""});
    const std::string window = focused_game_window();
    ASSERT_FALSE(window.empty()) << "the watching window did not appear";
    {
        Screenshot watched(window, shots / "watching.png");
        ASSERT_TRUE(watched.ok());
        EXPECT_GT(watched.count({0, 400, 800, 100}, BACKGROUND, 2), 30000) << "the playfield is not showing";
    }
    run("xdotool key Escape");
    EXPECT_EQ(game.exit_status(10s), 0);
    EXPECT_EQ(read_file(out_file), "");
    EXPECT_EQ(read_file(dir.path() / "player_info.json"), R"({"nickname": "E2E Pilot", "best_score": )" + score + "}");
}
