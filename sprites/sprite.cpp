/*
 * Cuts sheet pictures into frame surfaces and blits them, each frame copied out at its first draw
 * and kept for later ones. Drawing runs from a sprite's place and shown frame through
 * draw_sheet_frame to SpriteSheet::frame, whose surface stays owned by the sheet. Drawing and
 * collision both round through whole_pixel_box, so a sprite drawn at its own place collides on
 * that same rectangle.
 */
#include "sprites/sprite.h"

#include <algorithm>

SDL_Surface* SpriteSheet::frame(int n, int frame_w, int frame_h, int columns) {
    // The kept frames fit one way of cutting: another frame size or column count frees them all,
    // and with them the surfaces handed out before.
    if (frame_w != cut_w_ || frame_h != cut_h_ || columns != cut_columns_) {
        frames_.clear();
        cut_w_ = frame_w;
        cut_h_ = frame_h;
        cut_columns_ = columns;
    }
    // With 3 columns of 20 x 10 frames, frame 7 is in column 7 % 3 = 1 and row 7 / 3 = 2, so its
    // corner is (20, 20).
    const int x = (n % columns) * frame_w;
    const int y = (n / columns) * frame_h;
    if (n < 0 || frame_w <= 0 || frame_h <= 0 || x + frame_w > image_->w || y + frame_h > image_->h) return nullptr;
    if (frames_.size() <= static_cast<std::size_t>(n)) frames_.resize(static_cast<std::size_t>(n) + 1);
    SurfacePtr& cut = frames_[static_cast<std::size_t>(n)];
    if (!cut) {
        cut.reset(SDL_CreateRGBSurfaceWithFormat(0, frame_w, frame_h, 32, image_->format->format));
        if (!cut) return nullptr;
        SDL_Rect source{x, y, frame_w, frame_h};
        // Blending is off for the copy so that colour and alpha arrive unchanged. Blended onto the
        // new transparent surface, a red of 200 at half alpha would be stored as about 100, then
        // be dimmed again when drawn.
        SDL_SetSurfaceBlendMode(image_.get(), SDL_BLENDMODE_NONE);
        SDL_BlitSurface(image_.get(), &source, cut.get(), nullptr);
        SDL_SetSurfaceBlendMode(image_.get(), SDL_BLENDMODE_BLEND);
        SDL_SetSurfaceBlendMode(cut.get(), SDL_BLENDMODE_BLEND);
        SDL_SetSurfaceRLE(cut.get(), 1);
    }
    return cut.get();
}

void MySprite::set_image(SharedSheet sheet, int frame_w, int frame_h, int columns) {
    image_ = std::move(sheet);
    frame_width = frame_w;
    frame_height = frame_h;
    columns_ = std::max(columns, 1);
}

void MySprite::update(std::uint32_t ticks, std::uint32_t rate) {
    if (first_frame >= last_frame) {
        frame = first_frame;
        return;
    }
    if (frame < first_frame || frame > last_frame) frame = first_frame;
    // The unsigned difference stays right when the tick count wraps past 2^32. A late call still
    // moves one frame: at rate 100, a gap of 350 ms gives one step, not three.
    if (ticks - last_step_ >= rate) {
        frame = frame < last_frame ? frame + 1 : first_frame;
        last_step_ = ticks;
    }
}

SDL_Rect MySprite::rect() const { return rect_at(X, Y); }

SDL_Rect MySprite::rect_at(double x, double y) const {
    const Box box = whole_pixel_box(x, y, frame_width, frame_height);
    return SDL_Rect{box.x, box.y, box.w, box.h};
}

// A sprite whose range is a single frame shows it whether or not update has run.
int MySprite::shown_frame() const {
    // A `frame` outside the range is only clamped here: 9 in a range of 2..5 shows 5, until update
    // sets it back to 2.
    return first_frame >= last_frame ? first_frame : std::clamp(frame, first_frame, last_frame);
}

SpriteLook MySprite::look_at(double x, double y) const {
    return SpriteLook{image_, rect_at(x, y), columns_, shown_frame()};
}

// As look_at(x, y) == `look`, without taking a share of the sheet.
bool MySprite::shows_at(const SpriteLook& look, double x, double y) const {
    const SDL_Rect r = rect_at(x, y);
    return image_ == look.sheet && r.x == look.rect.x && r.y == look.rect.y && r.w == look.rect.w &&
           r.h == look.rect.h && columns_ == look.columns && shown_frame() == look.frame;
}

void draw_sheet_frame(SDL_Surface* target, SpriteSheet* sheet, SDL_Rect dest, int columns, int frame) {
    if (!sheet) return;
    // A frame that redraws a few small areas passes most sprites by.
    if (!SDL_HasIntersection(&dest, &target->clip_rect)) return;
    SDL_Surface* picture = sheet->frame(frame, dest.w, dest.h, columns);
    if (!picture) return;
    SDL_BlitSurface(picture, nullptr, target, &dest);
}

void MySprite::draw_at(SDL_Surface* target, double x, double y) const {
    draw_sheet_frame(target, image_.get(), rect_at(x, y), columns_, shown_frame());
}

void SpriteGroup::remove(const SpritePtr& sprite) {
    // Compares pointers, not contents. A sprite added twice loses its first entry only, and one
    // that is not a member changes nothing.
    auto it = std::find(members_.begin(), members_.end(), sprite);
    if (it != members_.end()) members_.erase(it);
}

void SpriteGroup::draw(SDL_Surface* target) const {
    for (const auto& s : members_) s->draw(target);
}

void SpriteGroup::update(std::uint32_t ticks, std::uint32_t rate) {
    for (const auto& s : members_) s->update(ticks, rate);
}

bool collide_sprites(const MySprite& a, const MySprite& b) { return boxes_overlap(a.box(), b.box()); }

std::vector<SpritePtr> collide_group(const MySprite& sprite, const SpriteGroup& group) {
    std::vector<SpritePtr> hits;
    for (const auto& member : group.sprites()) {
        if (collide_sprites(sprite, *member)) hits.push_back(member);
    }
    return hits;
}
