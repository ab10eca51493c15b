// The list of areas that presenting copies: cut to the picture, joined where they meet, and the
// whole picture once they are too many to be worth handing over one by one.

#include <algorithm>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "game/picture_changes.h"

namespace {
// Compares the lists without regard to order, since joining may leave the areas in another order
// than the table's. The lists are taken by value so that sorting leaves the caller's alone, and
// lists of different length are unequal.
bool same_rects(std::vector<SDL_Rect> a, std::vector<SDL_Rect> b) {
    const auto before = [](const SDL_Rect& l, const SDL_Rect& r) {
        return std::tie(l.x, l.y, l.w, l.h) < std::tie(r.x, r.y, r.w, r.h);
    };
    std::sort(a.begin(), a.end(), before);
    std::sort(b.begin(), b.end(), before);
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const SDL_Rect& l, const SDL_Rect& r) {
        return l.x == r.x && l.y == r.y && l.w == r.w && l.h == r.h;
    });
}

// Squares 10 wide on a 40 step leave gaps of 30, so none are joined and the count stays exact.
// Twenty fit in a row: square 24 lies at 160, 40. Up to 300 stay inside an 800 by 600 picture,
// where none would be cut.
std::vector<SDL_Rect> apart_squares(int count) {
    std::vector<SDL_Rect> squares;
    for (int i = 0; i < count; ++i) squares.push_back({(i % 20) * 40, (i / 20) * 40, 10, 10});
    return squares;
}
}  // namespace

TEST(PictureChanges, AreasAreCutJoinedAndTurnWholeWhenTooMany) {
    struct Case {
        const char* name;
        std::vector<SDL_Rect> added;
        // Not compared when the row expects the whole picture.
        std::vector<SDL_Rect> areas;
        bool whole;
    };
    const int max = static_cast<int>(PictureChanges::MAX_AREAS);
    // A joined area is the box around both, so it can cover pixels neither had: two squares of 10
    // touching at a corner become one of 20 by 20. Cutting moves the near edge too: 20 wide from
    // -5 becomes 15 wide from 0.
    const Case cases[] = {
        {"nothing", {}, {}, false},
        {"outside the picture", {{-50, -50, 20, 20}, {800, 0, 5, 5}, {0, 600, 5, 5}}, {}, false},
        {"empty", {{10, 10, 0, 5}, {10, 10, 5, 0}}, {}, false},
        {"cut at the corner", {{790, 590, 20, 20}}, {{790, 590, 10, 10}}, false},
        {"cut at the top left", {{-5, -5, 20, 20}}, {{0, 0, 15, 15}}, false},
        {"apart", {{0, 0, 10, 10}, {20, 0, 10, 10}}, {{0, 0, 10, 10}, {20, 0, 10, 10}}, false},
        {"overlapping", {{0, 0, 10, 10}, {5, 5, 10, 10}}, {{0, 0, 15, 15}}, false},
        {"touching side by side", {{0, 0, 10, 10}, {10, 0, 10, 10}}, {{0, 0, 20, 10}}, false},
        {"touching corners", {{0, 0, 10, 10}, {10, 10, 10, 10}}, {{0, 0, 20, 20}}, false},
        {"one inside another", {{0, 0, 50, 50}, {10, 10, 5, 5}}, {{0, 0, 50, 50}}, false},
        // The third meets both: all three become one, and that one swallows a fourth it reaches.
        {"a bridge", {{0, 0, 10, 10}, {40, 0, 10, 10}, {100, 0, 5, 5}, {5, 0, 40, 5}, {45, 5, 60, 2}},
         {{0, 0, 105, 10}}, false},
        {"as many as may be", apart_squares(max), apart_squares(max), false},
        {"one too many", apart_squares(max + 1), {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PictureChanges changes;
        for (const SDL_Rect& area : c.added) changes.add(area);
        EXPECT_EQ(changes.whole(), c.whole);
        // A whole picture is not empty, although it lists no areas.
        EXPECT_EQ(changes.empty(), !c.whole && c.areas.empty());
        if (!c.whole) {
            EXPECT_TRUE(same_rects(changes.areas(), c.areas));
        }
        // Added all at once, or taken over from another list, they give the same.
        PictureChanges at_once;
        at_once.add(c.added);
        PictureChanges taken_over;
        taken_over.add(at_once);
        for (const PictureChanges* other : {&at_once, &taken_over}) {
            EXPECT_EQ(other->whole(), c.whole);
            if (!c.whole) {
                EXPECT_TRUE(same_rects(other->areas(), c.areas));
            }
        }
    }
}

// Once whole, further areas change nothing, and adding a whole list to another makes that one
// whole as well.
TEST(PictureChanges, WholeStaysWholeUntilCleared) {
    PictureChanges changes;
    changes.add({10, 10, 5, 5});
    changes.add_whole();
    EXPECT_TRUE(changes.whole());
    EXPECT_TRUE(changes.areas().empty());
    changes.add({20, 20, 5, 5});
    EXPECT_TRUE(changes.whole());
    PictureChanges other;
    other.add({1, 1, 1, 1});
    other.add(changes);
    EXPECT_TRUE(other.whole());
    changes.clear();
    EXPECT_TRUE(changes.empty());
    EXPECT_FALSE(changes.whole());
    changes.add({20, 20, 5, 5});
    // Only the area added after clear() may show; the ones from before must not come back.
    EXPECT_TRUE(same_rects(changes.areas(), {{20, 20, 5, 5}}));
}
