#pragma once
// sprites/ is the drawing toolkit beneath the game: SDL's resources owned by objects that free
// them (sdl_ptr.h), framed images with a position and a velocity in ordered groups (this file),
// and fonts and texts drawn onto any surface (text.h). What belongs here knows SDL surfaces and
// fonts but nothing of the game: no game state, no rules, no screen's layout; the caller says
// which surface and what to draw.
//
// The sprite toolkit: framed images with a fractional position and a velocity, ordered groups,
// and the two rectangle-overlap tests, on the rules' own overlap (geometry.h). A sprite without
// an image has its frame size and collides all the same; it draws nothing. The game draws the
// rules' plain bodies with these pictures, placing a sprite's picture where a body stands.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <SDL.h>

#include "sprites/geometry.h"
#include "sprites/sdl_ptr.h"

// An image cut into frames. Each frame is copied out once, on first use, into a run-length
// encoded surface of its own: blitting a sub-rectangle of one big encoded sheet walks the
// sheet's runs and costs three times as much.
class SpriteSheet {
public:
    explicit SpriteSheet(SurfacePtr image) : image_(std::move(image)) {}
    int width() const { return image_->w; }
    int height() const { return image_->h; }
    // Frame n of frame_w x frame_h, `columns` to a row; nullptr if it lies outside the image.
    SDL_Surface* frame(int n, int frame_w, int frame_h, int columns);

private:
    SurfacePtr image_;
    int cut_w_ = 0, cut_h_ = 0, cut_columns_ = 0;
    std::vector<SurfacePtr> frames_;
};

// A block sheet is shared by every block of a level.
using SharedSheet = std::shared_ptr<SpriteSheet>;

// Blits frame `frame` of `sheet`, cut into frames of dest's size `columns` to a row, at `dest`,
// within target's clip rectangle; nothing when there is no sheet or no such frame. Called by
// MySprite's drawing and by the game's drawing of the blocks.
void draw_sheet_frame(SDL_Surface* target, SpriteSheet* sheet, SDL_Rect dest, int columns, int frame);

// Everything that a sprite's drawing depends on: two equal looks draw the same pixels in the
// same place. The sheet is held, so that no sheet can be freed and another take its address.
struct SpriteLook {
    SharedSheet sheet;
    SDL_Rect rect{};
    int columns = 1;
    int frame = 0;  // the frame shown
    bool operator==(const SpriteLook& o) const {
        return sheet == o.sheet && rect.x == o.rect.x && rect.y == o.rect.y && rect.w == o.rect.w &&
               rect.h == o.rect.h && columns == o.columns && frame == o.frame;
    }
};

class MySprite {
public:
    double X = 0.0;
    double Y = 0.0;
    Point velocity;
    int frame_width = 0;
    int frame_height = 0;
    int first_frame = 0;
    int last_frame = 0;
    int frame = 0;
    // The cell code of a block; 0 for the paddle and the ball. The toolkit never reads it.
    int block_type = 0;

    // Makes the PNG at `path` the sprite's only frame. Throws std::runtime_error naming the file
    // when it is missing or not an image. Called by game_init for the paddle and the ball.
    // Defined beside the image loading (image_file.cpp).
    void load(const std::string& path);

    // Cuts `sheet` into frames of frame_w x frame_h, `columns` to a row, the sprite showing one
    // of them or stepping through a range (update).
    void set_image(SharedSheet sheet, int frame_w, int frame_h, int columns);

    void position(double x, double y) {
        X = x;
        Y = y;
    }

    // Keeps `frame` within first_frame..last_frame, stepping once per `rate` ms when they differ.
    // Called once a frame, directly or through a group, for a sprite that steps through frames.
    void update(std::uint32_t ticks, std::uint32_t rate);

    // Whole-pixel rectangle used for drawing and, as a box, for both collision tests.
    SDL_Rect rect() const;
    Box box() const { return whole_pixel_box(X, Y, frame_width, frame_height); }

    // What draw would show now, and whether that is `look`; the _at forms as if the sprite stood
    // at (x, y). Called by the drawing steps once a frame, to tell what moved: the game's with
    // the places of the rules' bodies.
    SpriteLook look() const { return look_at(X, Y); }
    SpriteLook look_at(double x, double y) const;
    bool shows(const SpriteLook& look) const { return shows_at(look, X, Y); }
    bool shows_at(const SpriteLook& look, double x, double y) const;

    // Blits the shown frame at rect(), or at (x, y) taken down to whole pixels. Called by
    // SpriteGroup::draw, and by the game's drawing steps at the places of the rules' bodies.
    void draw(SDL_Surface* target) const { draw_at(target, X, Y); }
    void draw_at(SDL_Surface* target, double x, double y) const;

private:
    int shown_frame() const;
    SDL_Rect rect_at(double x, double y) const;

    SharedSheet image_;
    int columns_ = 1;
    std::uint32_t last_step_ = 0;
};

using SpritePtr = std::shared_ptr<MySprite>;

class SpriteGroup {
public:
    void add(SpritePtr sprite) { members_.push_back(std::move(sprite)); }
    void remove(const SpritePtr& sprite);
    void empty() { members_.clear(); }
    int count() const { return static_cast<int>(members_.size()); }
    void draw(SDL_Surface* target) const;
    void update(std::uint32_t ticks, std::uint32_t rate);
    const std::vector<SpritePtr>& sprites() const { return members_; }

private:
    std::vector<SpritePtr> members_;
};

// True when the two rectangles share at least one pixel; touching edges do not count.
bool collide_sprites(const MySprite& a, const MySprite& b);

// The members of `group` that overlap `sprite`, in the group's order. A fresh list: removing
// members from the group while walking it is safe.
std::vector<SpritePtr> collide_group(const MySprite& sprite, const SpriteGroup& group);
