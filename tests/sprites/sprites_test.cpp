#include <gtest/gtest.h>

#include "sprites/image_file.h"
#include "sprites/sprite.h"
#include "tests/sprites/test_pictures.h"
#include "tests/support/work_dir.h"

namespace {
SpritePtr box(double x, double y, int w, int h) {
    auto s = std::make_shared<MySprite>();
    s->position(x, y);
    s->frame_width = w;
    s->frame_height = h;
    return s;
}
}  // namespace

TEST(SpriteCollision, OverlapNeedsASharedPixel) {
    struct Case {
        double bx, by;
        bool overlaps;
    };
    // A is the 20 x 20 square at (100, 100); B another 20 x 20 square.
    const Case cases[] = {
        {119, 119, true},    // one shared corner pixel
        {120, 100, false},   // touches A's right edge
        {80, 100, false},    // touches A's left edge
        {100, 120, false},   // touches A's bottom edge
        {100, 80, false},    // touches A's top edge
        {119.9, 100, true},  // fractional positions count by their whole pixel
        {105, 105, true},   {200, 200, false},
    };
    const auto a = box(100, 100, 20, 20);
    for (const Case& c : cases) {
        const auto b = box(c.bx, c.by, 20, 20);
        EXPECT_EQ(collide_sprites(*a, *b), c.overlaps) << c.bx << "," << c.by;
        EXPECT_EQ(collide_sprites(*b, *a), c.overlaps) << c.bx << "," << c.by;
    }
}

TEST(SpriteCollision, GroupListsOverlapsInOrderOfAdding) {
    SpriteGroup group;
    auto left = box(0, 0, 58, 28);
    auto apart = box(300, 0, 58, 28);
    auto right = box(59, 0, 58, 28);
    group.add(right);
    group.add(apart);
    group.add(left);
    const auto ball = box(50, 5, 20, 20);

    const auto hits = collide_group(*ball, group);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0], right);  // added first, listed first
    EXPECT_EQ(hits[1], left);

    // The list is the caller's: removing from the group while walking it changes nothing.
    for (const auto& hit : hits) group.remove(hit);
    EXPECT_EQ(hits.size(), 2u);
    ASSERT_EQ(group.count(), 1);
    EXPECT_EQ(group.sprites()[0], apart);
    EXPECT_TRUE(collide_group(*box(500, 500, 5, 5), group).empty());
}

TEST(SpriteGroup, RemoveKeepsOrderAndEmptyCountsZero) {
    SpriteGroup group;
    auto a = box(0, 0, 1, 1), b = box(0, 0, 1, 1), c = box(0, 0, 1, 1);
    group.add(a);
    group.add(b);
    group.add(c);
    group.remove(b);
    ASSERT_EQ(group.count(), 2);
    EXPECT_EQ(group.sprites()[0], a);
    EXPECT_EQ(group.sprites()[1], c);
    group.remove(a);
    group.remove(c);
    EXPECT_EQ(group.count(), 0);
    group.add(a);
    group.empty();
    EXPECT_EQ(group.count(), 0);
}

TEST(SpriteValues, PositionAndVelocity) {
    MySprite s;
    s.position(400, 540);
    EXPECT_EQ(s.X, 400);
    EXPECT_EQ(s.Y, 540);
    s.velocity = Point(4.5, -7.0);
    EXPECT_EQ(s.velocity.x, 4.5);
    EXPECT_EQ(s.velocity.y, -7.0);
}

// Pictures loaded from PNG files of their own, drawn onto an 800 x 600 surface.
class SpriteDrawing : public ::testing::Test {
protected:
    void SetUp() override {
        save_png(filled_surface(90, 16, {200, 200, 220, 255}).get(), "paddle.png");
        use_sheet(10, 1);
    }

    // Makes block_image a sheet of columns x rows frames of 58 x 28, frame f in block_colour(f).
    void use_sheet(int columns, int rows) {
        save_png(frame_sheet(columns, rows, 58, 28).get(), "blocks.png");
        block_image = load_sheet("blocks.png");
    }

    SDL_Color pixel_at(int x, int y) const { return pixel_of(screen.get(), x, y); }

    TempWorkDir dir;
    SurfacePtr screen = filled_surface(800, 600, {0, 0, 0, 255});
    SharedSheet block_image;
};

TEST_F(SpriteDrawing, LoadedImageIsTheOnlyFrameWhateverUpdateIsGiven) {
    MySprite paddle;
    paddle.load("paddle.png");
    EXPECT_EQ(paddle.frame_width, 90);
    EXPECT_EQ(paddle.frame_height, 16);
    EXPECT_EQ(paddle.first_frame, 0);
    EXPECT_EQ(paddle.last_frame, 0);
    for (std::uint32_t ticks : {0u, 49u, 50u, 1000u, 123456u}) {
        paddle.update(ticks, 50);
        EXPECT_EQ(paddle.frame, 0);
    }
    paddle.position(10, 10);
    SDL_FillRect(screen.get(), nullptr, 0);
    paddle.draw(screen.get());
    const SDL_Color c = pixel_at(50, 20);
    EXPECT_EQ(c.r, 200);
    EXPECT_EQ(c.b, 220);
    EXPECT_EQ(pixel_at(100, 20).r, 0);  // right of the 90-pixel paddle
}

TEST_F(SpriteDrawing, SheetFramesAreCutRowByRow) {
    use_sheet(5, 2);  // frames 0-4 on the first row, 5-9 on the second
    for (int f : {0, 3, 4, 5, 9}) {
        MySprite block;
        block.set_image(block_image, 58, 28, 5);
        block.first_frame = block.last_frame = f;  // shown at once, no update needed
        block.position(100, 100);
        SDL_FillRect(screen.get(), nullptr, 0);
        block.draw(screen.get());
        const SDL_Color want = block_colour(f);
        const SDL_Color got = pixel_at(129, 114);
        EXPECT_EQ(got.r, want.r) << "frame " << f;
        EXPECT_EQ(got.g, want.g) << "frame " << f;
    }
}

// The look is what the drawing steps compare to tell a sprite that must be drawn again: equal
// looks draw the same pixels, and a look differs whenever the pixels drawn would.
TEST_F(SpriteDrawing, LooksDifferExactlyWhenTheDrawnPixelsDo) {
    use_sheet(5, 2);
    struct Case {
        const char* name;
        int first, last, frame;
        int shown;  // the frame that both the look and the picture show
    };
    const Case cases[] = {
        {"a single frame, whatever frame says", 3, 3, 7, 3},
        {"a range, frame within it", 2, 6, 4, 4},
        {"a range, frame below it", 2, 6, 0, 2},
        {"a range, frame above it", 2, 6, 9, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MySprite block;
        block.set_image(block_image, 58, 28, 5);
        block.first_frame = c.first;
        block.last_frame = c.last;
        block.frame = c.frame;
        block.position(100.7, 50.2);
        const SpriteLook look = block.look();
        EXPECT_EQ(look.frame, c.shown);
        EXPECT_EQ(look.sheet, block_image);
        EXPECT_EQ(look.rect.x, 100);
        EXPECT_EQ(look.rect.y, 50);
        SDL_FillRect(screen.get(), nullptr, 0);
        block.draw(screen.get());
        EXPECT_EQ(pixel_at(129, 64).r, block_colour(c.shown).r);
    }

    // shows() tells the same as comparing looks, without taking a share of the sheet.
    MySprite block;
    block.set_image(block_image, 58, 28, 5);
    block.first_frame = 1;
    block.last_frame = 4;
    block.frame = 2;
    const SpriteLook before = block.look();
    const auto same_look = [&](bool same, const char* change) {
        EXPECT_EQ(block.look() == before, same) << change;
        EXPECT_EQ(block.shows(before), same) << change;
    };
    same_look(true, "nothing");
    block.position(0.5, 0.5);
    same_look(true, "the same whole pixel");
    block.position(1, 0);
    same_look(false, "a pixel to the right");
    block.position(0, 1);
    same_look(false, "a pixel down");
    block.position(0, 0);
    block.frame = 3;
    same_look(false, "the next frame");
    block.frame = 2;
    block.last_frame = 2;
    same_look(true, "a range ending at the frame shown");
    block.first_frame = 2;
    same_look(true, "a single frame, the one shown");
    block.first_frame = 1;
    block.last_frame = 4;
    block.frame_width = 57;
    same_look(false, "narrower frames");
    block.frame_width = 58;
    block.frame_height = 27;
    same_look(false, "lower frames");
    block.frame_height = 28;
    block.set_image(block_image, 58, 28, 4);
    same_look(false, "frames cut four to a row");
    block.set_image(load_sheet("blocks.png"), 58, 28, 5);
    same_look(false, "another sheet");
    block.set_image(block_image, 58, 28, 5);
    same_look(true, "the first sheet again");
}

// A sprite outside the clip rectangle leaves the picture alone; one across its edge is drawn
// within it only.
TEST_F(SpriteDrawing, DrawingKeepsToTheClipRectangle) {
    use_sheet(5, 2);
    MySprite block;
    block.set_image(block_image, 58, 28, 5);
    block.position(100, 100);
    const SDL_Rect clips[] = {{0, 0, 50, 50}, {120, 110, 10, 5}, {157, 127, 40, 40}};
    for (const SDL_Rect& clip : clips) {
        SDL_FillRect(screen.get(), nullptr, 0);
        SDL_SetClipRect(screen.get(), &clip);
        block.draw(screen.get());
        SDL_SetClipRect(screen.get(), nullptr);
        int drawn = 0;
        int outside = 0;
        for (int y = 90; y < 140; ++y) {
            for (int x = 90; x < 170; ++x) {
                if (pixel_at(x, y).r == 0) continue;
                ++drawn;
                const SDL_Point p{x, y};
                outside += !SDL_PointInRect(&p, &clip);
            }
        }
        SDL_Rect block_rect = block.rect();
        SDL_Rect common;
        EXPECT_EQ(drawn, SDL_IntersectRect(&block_rect, &clip, &common) ? common.w * common.h : 0);
        EXPECT_EQ(outside, 0);
    }
}

TEST(SpriteLoad, MissingFileFailsWithItsName) {
    TempWorkDir dir;
    MySprite s;
    try {
        s.load("data/images/none.png");
        FAIL() << "load of a missing file succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("data/images/none.png"), std::string::npos);
    }
}
