#include "game/kept_picture.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <SDL.h>

#include "game/game_state.h"
#include "game/watching.h"
#include "leaderboard/trigger.h"
#include "screens/hud.h"
#include "screens/leaderboard_screen.h"
#include "screens/nickname_dialog.h"
#include "screens/screen_parts.h"

namespace {
// What the playfield and the HUD are drawn from. While a screen is open the playfield stands
// still, so this rarely changes; the sprites are held, so that none of them can be freed and
// another take its place unnoticed.
struct PlayfieldInputs {
    struct Shown {
        SpritePtr sprite;
        SDL_Rect rect;
        int frame;
        bool operator==(const Shown& o) const {
            return sprite == o.sprite && rect.x == o.rect.x && rect.y == o.rect.y && rect.w == o.rect.w &&
                   rect.h == o.rect.h && frame == o.frame;
        }
    };
    SDL_Surface* screen = nullptr;
    SharedSheet block_image;
    std::vector<Shown> sprites;
    HudInputs hud;
    bool operator==(const PlayfieldInputs&) const = default;
};

PlayfieldInputs playfield_inputs() {
    PlayfieldInputs in;
    in.screen = game.screen;
    in.block_image = game.block_image;
    for (const SpriteGroup* group : {&game.block_group, &game.ball_group, &game.paddle_group}) {
        for (const SpritePtr& sprite : group->sprites()) in.sprites.push_back({sprite, sprite->rect(), sprite->frame});
    }
    in.hud = hud_inputs();
    return in;
}

enum class OpenScreen { none, leaderboard, nickname };

OpenScreen open_screen() {
    if (game.show_leaderboard) return OpenScreen::leaderboard;
    if (game.input_active) return OpenScreen::nickname;
    return OpenScreen::none;
}

void draw_playfield(const PlayfieldInputs& in) {
    SDL_FillRect(game.screen, nullptr, SDL_MapRGB(game.screen->format, 50, 50, 100));
    game.block_group.draw(game.screen);
    game.ball_group.draw(game.screen);
    game.paddle_group.draw(game.screen);
    draw_hud(in.hud);
}
}  // namespace

// The overlay and the dialog stand over a picture that does not change while they are open, and
// they change seldom themselves. The darkened picture is kept, and the window's surface, which
// nothing else writes, still holds the last frame: a frame whose inputs all equal the last
// frame's draws nothing, and one whose screen texts changed starts from the kept picture.
struct KeptPicture {
    bool shown = false;  // the window's surface holds the picture described below
    PlayfieldInputs playfield;
    OpenScreen screen = OpenScreen::none;
    LeaderboardScreenInputs leaderboard;
    NicknameInputInputs nickname;
    SurfacePtr darkened;  // the playfield and HUD under the dimming layer
};

namespace {
void keep_darkened_picture(KeptPicture& kept) {
    SDL_Surface* screen = game.screen;
    if (!kept.darkened || kept.darkened->w != screen->w || kept.darkened->h != screen->h ||
        kept.darkened->format->format != screen->format->format) {
        kept.darkened.reset(SDL_CreateRGBSurfaceWithFormat(0, screen->w, screen->h, screen->format->BitsPerPixel,
                                                           screen->format->format));
        if (!kept.darkened) throw std::runtime_error(std::string("cannot keep the picture: ") + SDL_GetError());
    }
    copy_pixels(screen, kept.darkened.get());
}
}  // namespace

void draw_steps() {
    if (!game.kept_picture) game.kept_picture = std::make_shared<KeptPicture>();
    KeptPicture& kept = *game.kept_picture;
    PlayfieldInputs playfield = playfield_inputs();
    // Only a picture with a screen on it is kept; a picture of play is drawn afresh each frame.
    const bool same_playfield = kept.shown && playfield == kept.playfield;
    if (!same_playfield) draw_playfield(playfield);

    // The game-over check comes between the HUD and the screens, and may open the dialog; a
    // watched game is not the player's to submit.
    if (game.game_over && game.score > game.last_submitted_score && !is_watching()) check_and_submit_score_if_needed();

    const OpenScreen screen = open_screen();
    if (screen == OpenScreen::none) {
        if (same_playfield) draw_playfield(playfield);  // the kept picture has a screen on it
        kept.shown = false;
        return;
    }
    LeaderboardScreenInputs leaderboard;
    NicknameInputInputs nickname;
    if (screen == OpenScreen::leaderboard) {
        leaderboard = leaderboard_screen_inputs();
    } else {
        nickname = nickname_input_inputs();
    }
    if (same_playfield && screen == kept.screen && leaderboard == kept.leaderboard && nickname == kept.nickname) {
        return;  // the window's surface already holds this very picture
    }
    if (same_playfield) {
        copy_pixels(kept.darkened.get(), game.screen);
    } else {
        draw_dimming_layer();
        keep_darkened_picture(kept);
    }
    if (screen == OpenScreen::leaderboard) {
        draw_leaderboard_texts(leaderboard);
    } else {
        draw_nickname_input_texts(nickname);
    }
    kept.shown = true;
    kept.playfield = std::move(playfield);
    kept.screen = screen;
    kept.leaderboard = std::move(leaderboard);
    kept.nickname = std::move(nickname);
}

void draw_picture_from_scratch() {
    draw_playfield(playfield_inputs());
    if (game.show_leaderboard) {
        show_leaderboard_screen();
    } else if (game.input_active) {
        show_nickname_input();
    }
}
