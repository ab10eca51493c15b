#include "game/kept_picture.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <SDL.h>

#include "game/game_state.h"
#include "game/watching.h"
#include "game/picture_changes.h"
#include "game/trigger.h"
#include "screens/hud.h"
#include "screens/leaderboard_screen.h"
#include "screens/nickname_dialog.h"
#include "screens/screen_parts.h"

namespace {
// A sprite as the picture shows it. The sprite is held, so that it cannot be freed and another
// take its place unnoticed.
struct ShownSprite {
    SpritePtr sprite;
    SpriteLook look;
};

// What the playfield and the HUD are drawn from, apart from the sprites.
struct PlayfieldInputs {
    SDL_Surface* screen = nullptr;
    HudInputs hud;
    bool operator==(const PlayfieldInputs&) const = default;
};

PlayfieldInputs playfield_inputs() { return {game.screen, hud_inputs()}; }

constexpr const SpriteGroup* const GROUPS_IN_ORDER[] = {&game.block_group, &game.ball_group, &game.paddle_group};

// True when the sprites standing now are those of `shown`, in the same order.
bool same_sprites(const std::vector<ShownSprite>& shown) {
    std::size_t i = 0;
    for (const SpriteGroup* group : GROUPS_IN_ORDER) {
        for (const SpritePtr& sprite : group->sprites()) {
            if (i == shown.size() || shown[i].sprite != sprite) return false;
            ++i;
        }
    }
    return i == shown.size();
}

std::vector<ShownSprite> sprites_now() {
    std::vector<ShownSprite> now;
    now.reserve(static_cast<std::size_t>(game.block_group.count() + game.ball_group.count() +
                                         game.paddle_group.count()));
    for (const SpriteGroup* group : GROUPS_IN_ORDER) {
        for (const SpritePtr& sprite : group->sprites()) now.push_back({sprite, sprite->look()});
    }
    return now;
}

// Where the sprites of two pictures differ. The sprites that both pictures show in the same
// order are paired off; any other sprite, and a pair whose look differs, counts where it stood
// and where it stands. A pixel outside all of these is covered by the same looks in the same
// order in both pictures, so it has not changed.
void note_sprite_changes(const std::vector<ShownSprite>& before, const std::vector<ShownSprite>& now,
                         PictureChanges& changes) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < before.size() && j < now.size() && !changes.whole()) {
        if (before[i].sprite == now[j].sprite) {
            if (!(before[i].look == now[j].look)) {
                changes.add(before[i].look.rect);
                changes.add(now[j].look.rect);
            }
            ++j;
        } else {
            changes.add(before[i].look.rect);  // gone, or later in the order now
        }
        ++i;
    }
    for (; i < before.size() && !changes.whole(); ++i) changes.add(before[i].look.rect);
    for (; j < now.size() && !changes.whole(); ++j) changes.add(now[j].look.rect);
}

// Makes `shown` the sprites standing now and notes in `changes` where the picture differs. In
// play the same sprites stand from frame to frame, mostly where they stood, and are looked at
// where they are, without copies.
void follow_sprites(std::vector<ShownSprite>& shown, PictureChanges& changes) {
    if (!same_sprites(shown)) {
        std::vector<ShownSprite> now = sprites_now();
        note_sprite_changes(shown, now, changes);
        shown = std::move(now);
        return;
    }
    for (ShownSprite& entry : shown) {
        if (entry.sprite->shows(entry.look)) continue;
        changes.add(entry.look.rect);
        entry.look = entry.sprite->look();
        changes.add(entry.look.rect);
    }
}

enum class OpenScreen { none, leaderboard, nickname };

OpenScreen open_screen() {
    if (game.show_leaderboard) return OpenScreen::leaderboard;
    if (game.input_active) return OpenScreen::nickname;
    return OpenScreen::none;
}

// SDL fills 32-bit surfaces with stores that bypass the cache: for the few small areas of a
// frame of play that costs ten times a plain loop, and the sprites blended over the area next
// must read it back from memory.
void fill_background() {
    SDL_Surface* screen = game.screen;
    const Uint32 colour = SDL_MapRGB(screen->format, 50, 50, 100);
    const SDL_Rect& area = screen->clip_rect;
    if (screen->format->BytesPerPixel != 4) {
        SDL_FillRect(screen, nullptr, colour);
        return;
    }
    auto* row = static_cast<Uint8*>(screen->pixels) + area.y * screen->pitch + area.x * 4;
    for (int y = 0; y < area.h; ++y, row += screen->pitch) std::fill_n(reinterpret_cast<Uint32*>(row), area.w, colour);
}

// The background and the sprites, within game.screen's clip rectangle.
void draw_field() {
    fill_background();
    game.block_group.draw(game.screen);
    game.ball_group.draw(game.screen);
    game.paddle_group.draw(game.screen);
}

// The HUD's parts as the picture shows them, each with its area.
struct ShownHud {
    std::vector<HudPart> parts;
    std::vector<SDL_Rect> areas;
};

ShownHud shown_hud(const HudInputs& inputs) {
    ShownHud hud{hud_parts(inputs), {}};
    for (const HudPart& part : hud.parts) hud.areas.push_back(hud_part_area(part));
    return hud;
}

// The HUD drawn from new inputs, and where it differs from `before`: parts of both, in the
// same order, are paired off; a part of either that has no pair counts where it stands. A pixel
// outside those is covered by the same parts in the same order in both.
ShownHud follow_hud(const ShownHud& before, const HudInputs& inputs, PictureChanges& changes) {
    ShownHud now{hud_parts(inputs), {}};
    std::size_t next = 0;  // the first part of `before` not yet paired or passed
    for (const HudPart& part : now.parts) {
        std::size_t pair = next;
        while (pair < before.parts.size() && !(before.parts[pair] == part)) ++pair;
        if (pair == before.parts.size()) {
            now.areas.push_back(hud_part_area(part));
            changes.add(now.areas.back());
            continue;
        }
        for (; next < pair; ++next) changes.add(before.areas[next]);
        now.areas.push_back(before.areas[pair]);
        next = pair + 1;
    }
    for (; next < before.parts.size(); ++next) changes.add(before.areas[next]);
    return now;
}

// The whole playfield with its HUD.
void draw_playfield(const PlayfieldInputs& in) {
    draw_field();
    draw_hud(in.hud);
}

bool meets_any(const SDL_Rect& area, const std::vector<SDL_Rect>& areas) {
    for (const SDL_Rect& other : areas) {
        if (SDL_HasIntersection(&area, &other)) return true;
    }
    return false;
}
}  // namespace

// What game.screen holds. While nothing moves (a waiting ball, a pause, game over) a frame draws
// nothing; in play it draws the background, the sprites and the HUD again only within the areas
// that changed. The overlay and the dialog stand over a darkened picture that does not change
// while they are open, and which is kept: when their texts change, the areas of the old texts
// are taken back from it and the new texts drawn over.
struct KeptPicture {
    bool shown = false;  // game.screen holds the picture described below
    PlayfieldInputs playfield;
    std::vector<ShownSprite> sprites;  // in the order drawn
    ShownHud hud;
    OpenScreen screen = OpenScreen::none;
    LeaderboardScreenInputs leaderboard;
    NicknameInputInputs nickname;
    std::vector<SDL_Rect> screen_areas;  // what the open screen's texts and boxes cover
    SurfacePtr darkened;                 // the playfield and HUD under the dimming layer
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

void draw_whole_playfield(KeptPicture& kept, const PlayfieldInputs& now) {
    kept.hud = shown_hud(now.hud);
    draw_field();
    draw_hud_parts(kept.hud.parts);
    game.picture_changes.add_whole();
}

// The playfield of the last frame, with no screen over it, is on game.screen: only the areas
// where it differs are drawn again, whole, from the background up.
void draw_playfield_changes(KeptPicture& kept, const PlayfieldInputs& now, PictureChanges changes) {
    if (!(now.hud == kept.playfield.hud)) kept.hud = follow_hud(kept.hud, now.hud, changes);
    if (changes.whole()) {
        draw_whole_playfield(kept, now);
        return;
    }
    SDL_Surface* screen = game.screen;
    for (const SDL_Rect& area : changes.areas()) {
        SDL_SetClipRect(screen, &area);
        draw_field();
        if (meets_any(area, kept.hud.areas)) draw_hud_parts(kept.hud.parts);
    }
    SDL_SetClipRect(screen, nullptr);
    game.picture_changes.add(changes);
}

void draw_screen_texts(OpenScreen screen, const LeaderboardScreenInputs& leaderboard,
                       const NicknameInputInputs& nickname) {
    if (screen == OpenScreen::leaderboard) {
        draw_leaderboard_texts(leaderboard);
    } else {
        draw_nickname_input_texts(nickname);
    }
}
}  // namespace

void draw_steps() {
    if (!game.kept_picture) game.kept_picture = std::make_shared<KeptPicture>();
    KeptPicture& kept = *game.kept_picture;
    const PlayfieldInputs playfield = playfield_inputs();
    PictureChanges sprite_changes;
    follow_sprites(kept.sprites, sprite_changes);
    const bool same_surface = kept.shown && playfield.screen == kept.playfield.screen;
    // A screen darkens the playfield under it: that one is drawn whole or not at all.
    const bool under_a_screen = kept.screen != OpenScreen::none;
    const bool same_playfield_under_a_screen =
        same_surface && under_a_screen && sprite_changes.empty() && playfield == kept.playfield;
    take_drawn_areas();  // noted by a drawing outside the frame, such as from scratch
    if (same_surface && !under_a_screen) {
        draw_playfield_changes(kept, playfield, sprite_changes);
    } else if (!same_playfield_under_a_screen) {
        draw_whole_playfield(kept, playfield);
    }

    // The game-over check comes between the HUD and the screens, and may open the dialog; a
    // watched game is not the player's to submit.
    if (game.game_over && game.score > game.last_submitted_score && !is_watching()) check_and_submit_score_if_needed();

    const OpenScreen screen = open_screen();
    if (screen == OpenScreen::none) {
        if (same_playfield_under_a_screen) draw_whole_playfield(kept, playfield);
        kept.shown = true;
        kept.screen = screen;
        kept.playfield = playfield;
        return;
    }
    LeaderboardScreenInputs leaderboard;
    NicknameInputInputs nickname;
    if (screen == OpenScreen::leaderboard) {
        leaderboard = leaderboard_screen_inputs();
    } else {
        nickname = nickname_input_inputs();
    }
    if (same_playfield_under_a_screen) {
        if (screen == kept.screen && leaderboard == kept.leaderboard && nickname == kept.nickname) {
            return;  // game.screen already holds this very picture
        }
        for (const SDL_Rect& area : kept.screen_areas) copy_pixels(kept.darkened.get(), game.screen, area);
        game.picture_changes.add(kept.screen_areas);
    } else {
        draw_dimming_layer();
        keep_darkened_picture(kept);
        game.picture_changes.add_whole();
    }
    take_drawn_areas();  // the HUD's
    draw_screen_texts(screen, leaderboard, nickname);
    kept.screen_areas = take_drawn_areas();
    game.picture_changes.add(kept.screen_areas);
    kept.shown = true;
    kept.playfield = playfield;
    kept.screen = screen;
    kept.leaderboard = std::move(leaderboard);
    kept.nickname = std::move(nickname);
}

void forget_kept_picture() {
    if (game.kept_picture) game.kept_picture->shown = false;
}

void draw_picture_from_scratch() {
    draw_playfield(playfield_inputs());
    if (game.show_leaderboard) {
        show_leaderboard_screen();
    } else if (game.input_active) {
        show_nickname_input();
    }
    take_drawn_areas();
}
