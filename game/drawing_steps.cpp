#include "game/drawing_steps.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <SDL.h>

#include "game/game_state.h"
#include "game/picture_changes.h"
#include "game/screen_views.h"
#include "game/trigger.h"
#include "game/watching.h"
#include "playfield/picture_sizes.h"
#include "screens/hud.h"
#include "screens/leaderboard_screen.h"
#include "screens/nickname_dialog.h"
#include "screens/screen_parts.h"

namespace {
// A body of the field as the picture shows it. The look holds its sheet, so that no sheet can
// be freed and another take its place unnoticed.
enum class BodyKind { block, ball, paddle };
struct ShownBody {
    BodyKind kind = BodyKind::block;
    SpriteLook look;
};

// What the playfield and the HUD are drawn from, apart from the field's bodies.
struct PlayfieldInputs {
    SDL_Surface* screen = nullptr;
    HudInputs hud;
    bool operator==(const PlayfieldInputs&) const = default;
};

PlayfieldInputs playfield_inputs() { return {game.screen, hud_inputs()}; }

// The blocks are cut from the sheet as load_level measured it.
int block_sheet_columns() { return std::max(game.block_sheet_width / BLOCK_WIDTH, 1); }

SDL_Rect rect_of(const Body& body) {
    const Box box = body.box();
    return SDL_Rect{box.x, box.y, box.w, box.h};
}

SpriteLook block_look(const Block& block) {
    return SpriteLook{game.block_sheet, rect_of(block), block_sheet_columns(), block.frame};
}

// As block_look(block) == look, without taking a share of the sheet.
bool block_shows(const Block& block, const SpriteLook& look) {
    const SDL_Rect r = rect_of(block);
    return game.block_sheet == look.sheet && r.x == look.rect.x && r.y == look.rect.y && r.w == look.rect.w &&
           r.h == look.rect.h && block_sheet_columns() == look.columns && block.frame == look.frame;
}

// The bodies in the order drawn: the blocks, the ball, the paddle.
std::size_t body_count() { return game.blocks.size() + 2; }

// True when `shown` holds as many blocks as stand now, then the ball and the paddle: the bodies
// of this frame are then those of the last, each where it was in the order.
bool same_bodies(const std::vector<ShownBody>& shown) {
    if (shown.size() != body_count()) return false;
    for (std::size_t i = 0; i < game.blocks.size(); ++i) {
        if (shown[i].kind != BodyKind::block) return false;
    }
    return shown[shown.size() - 2].kind == BodyKind::ball && shown.back().kind == BodyKind::paddle;
}

std::vector<ShownBody> bodies_now() {
    std::vector<ShownBody> now;
    now.reserve(body_count());
    for (const Block& block : game.blocks) now.push_back({BodyKind::block, block_look(block)});
    now.push_back({BodyKind::ball, game.ball_sprite.look_at(game.ball.X, game.ball.Y)});
    now.push_back({BodyKind::paddle, game.paddle_sprite.look_at(game.paddle.X, game.paddle.Y)});
    return now;
}

// Whether two entries stand for the same body: the ball, the paddle, or a block that looks the
// same (blocks never move, so one that looks otherwise has gone).
bool same_body(const ShownBody& a, const ShownBody& b) {
    return a.kind == b.kind && (a.kind != BodyKind::block || a.look == b.look);
}

// Where the bodies of two pictures differ. The bodies that both pictures show in the same
// order are paired off; any other body, and a pair whose look differs, counts where it stood
// and where it stands. A pixel outside all of these is covered by the same looks in the same
// order in both pictures, so it has not changed.
void note_body_changes(const std::vector<ShownBody>& before, const std::vector<ShownBody>& now,
                       PictureChanges& changes) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < before.size() && j < now.size() && !changes.whole()) {
        if (same_body(before[i], now[j])) {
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

// Whether `entry` still shows as it did, without a copy of its look.
bool still_shows(std::size_t index, const ShownBody& entry) {
    switch (entry.kind) {
    case BodyKind::block: return block_shows(game.blocks[index], entry.look);
    case BodyKind::ball: return game.ball_sprite.shows_at(entry.look, game.ball.X, game.ball.Y);
    case BodyKind::paddle: return game.paddle_sprite.shows_at(entry.look, game.paddle.X, game.paddle.Y);
    }
    return false;
}

SpriteLook look_now(std::size_t index, const ShownBody& entry) {
    switch (entry.kind) {
    case BodyKind::block: return block_look(game.blocks[index]);
    case BodyKind::ball: return game.ball_sprite.look_at(game.ball.X, game.ball.Y);
    case BodyKind::paddle: return game.paddle_sprite.look_at(game.paddle.X, game.paddle.Y);
    }
    return {};
}

// Makes `shown` the bodies standing now and notes in `changes` where the picture differs. In
// play the same bodies stand from frame to frame, mostly where they stood, and are looked at
// where they are, without copies.
void follow_bodies(std::vector<ShownBody>& shown, PictureChanges& changes) {
    if (!same_bodies(shown)) {
        std::vector<ShownBody> now = bodies_now();
        note_body_changes(shown, now, changes);
        shown = std::move(now);
        return;
    }
    for (std::size_t i = 0; i < shown.size(); ++i) {
        ShownBody& entry = shown[i];
        if (still_shows(i, entry)) continue;
        changes.add(entry.look.rect);
        entry.look = look_now(i, entry);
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

// The background and the field's bodies with their pictures, within game.screen's clip
// rectangle.
void draw_field() {
    fill_background();
    SpriteSheet* sheet = game.block_sheet.get();
    const int columns = block_sheet_columns();
    for (const Block& block : game.blocks) draw_sheet_frame(game.screen, sheet, rect_of(block), columns, block.frame);
    game.ball_sprite.draw_at(game.screen, game.ball.X, game.ball.Y);
    game.paddle_sprite.draw_at(game.screen, game.paddle.X, game.paddle.Y);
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
// nothing; in play it draws the background, the bodies and the HUD again only within the areas
// that changed. The overlay and the dialog stand over a darkened picture that does not change
// while they are open, and which is kept: when their texts change, the areas of the old texts
// are taken back from it and the new texts drawn over.
struct KeptPicture {
    bool shown = false;  // game.screen holds the picture described below
    PlayfieldInputs playfield;
    std::vector<ShownBody> bodies;  // in the order drawn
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
    PictureChanges body_changes;
    follow_bodies(kept.bodies, body_changes);
    const bool same_surface = kept.shown && playfield.screen == kept.playfield.screen;
    // A screen darkens the playfield under it: that one is drawn whole or not at all.
    const bool under_a_screen = kept.screen != OpenScreen::none;
    const bool same_playfield_under_a_screen =
        same_surface && under_a_screen && body_changes.empty() && playfield == kept.playfield;
    take_drawn_areas();  // noted by a drawing outside the frame, such as from scratch
    if (same_surface && !under_a_screen) {
        draw_playfield_changes(kept, playfield, body_changes);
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
