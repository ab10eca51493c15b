// The data folder and the save folder moved away from the working folder, as the installed game
// runs: images found only where game.data_dir says, player files only where the save folder is.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "game/folders.h"
#include "client/score_manager.h"
#include "playfield/levels.h"
#include "tests/game/game_fixture.h"

namespace fs = std::filesystem;

namespace {
// Lets the start-up read finish: the background task reads the settings without a lock.
void wait_for_reads() {
    while (score_manager.is_fetching) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Starts the game with images under `data_dir` and the player files under `save_dir`, with the
// manager made to read its files afresh; the settings are put back afterwards.
class MovedFolders : public ::testing::Test {
protected:
    void SetUp() override {
        wait_for_reads();
        saved_settings = score_manager.settings;
        saved_initialized = score_manager.is_initialized;
        write_test_images(10, 1);
        fs::rename("data", "elsewhere");  // nothing is left at data/ in the working folder
        game = GameState{};
        clock.now_wall = 1'000'000.0;
        game.clock = &clock;
        score_manager.settings.server_url.clear();
        score_manager.is_initialized = false;
    }
    void TearDown() override {
        wait_for_reads();
        score_manager.settings = saved_settings;
        score_manager.is_initialized = saved_initialized;
    }

    TempWorkDir dir;
    ManualClock clock;
    ScoreManagerSettings saved_settings;
    bool saved_initialized = false;
};
}  // namespace

TEST_F(MovedFolders, GameFindsItsImagesAndKeepsItsFilesWhereTold) {
    game.data_dir = (dir.path() / "elsewhere").string();
    ASSERT_EQ(use_save_dir("saves/vantriq"), "");  // two levels, neither there yet
    game_init();
    start_game();
    wait_for_reads();

    EXPECT_GT(static_cast<int>(game.blocks.size()), 0);
    run_frame({}, {});
    const SDL_Color want = block_colour(7);  // the top-left cell of level 1 shows frame 7
    const SDL_Color got = pixel_at(FIELD_LEFT + 29, FIELD_TOP + 14);
    EXPECT_EQ(std::tie(got.r, got.g, got.b), std::tie(want.r, want.g, want.b));

    EXPECT_EQ(dir.read_file("saves/vantriq/player_info.json"), R"({"nickname": "", "best_score": 0})");
    EXPECT_FALSE(dir.exists("player_info.json"));
    EXPECT_FALSE(dir.exists("scores_cache.json"));
}

TEST_F(MovedFolders, AMissingImageIsNamedUnderTheDataFolder) {
    // Trailing slash or not, the message names the file the player must look for.
    for (const std::string data_dir : {"nowhere", "nowhere/"}) {
        game.data_dir = data_dir;
        try {
            game_init();
            ADD_FAILURE() << "started without images in " << data_dir;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("nowhere/images/paddle.png"), std::string::npos) << e.what();
        }
    }
}

TEST_F(MovedFolders, ASaveFolderThatCannotBeMadeIsReported) {
    dir.write_file("blocked", "a file where the folder should be");
    const std::string problem = use_save_dir("blocked/vantriq");
    EXPECT_NE(problem.find("blocked/vantriq"), std::string::npos) << problem;
    // The files point there regardless, so their own writes report the failure as usual.
    EXPECT_EQ(score_manager.settings.player_file, "blocked/vantriq/player_info.json");
    EXPECT_EQ(score_manager.settings.cache_file, "blocked/vantriq/scores_cache.json");
}
