#pragma once
// Positions, velocities and whole-pixel rectangles without SDL: the rules collide the field's
// plain bodies with these, and the sprite toolkit's collide_sprites with the very same test,
// so that what the game draws overlapping is what the rules see overlapping.

#include <cmath>

struct Point {
    double x = 0.0;
    double y = 0.0;
    Point() = default;
    Point(double x_, double y_) : x(x_), y(y_) {}
};

// A rectangle of whole pixels: the top-left pixel, then the width and height.
struct Box {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
};

// The pixels that something of `w` x `h` at the fractional place (x, y) covers: its corner is
// taken down to the whole pixel, on both axes.
inline Box whole_pixel_box(double x, double y, int w, int h) {
    return Box{static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)), w, h};
}

// True when the two share at least one pixel; touching edges do not count.
inline bool boxes_overlap(const Box& a, const Box& b) {
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}
