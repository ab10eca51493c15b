#include "game/picture_changes.h"

#include <algorithm>

#include "game/window_settings.h"

namespace {
// True when the two share a pixel or an edge: joined, they cover little that neither did.
bool overlap_or_touch(const SDL_Rect& a, const SDL_Rect& b) {
    return a.x <= b.x + b.w && b.x <= a.x + a.w && a.y <= b.y + b.h && b.y <= a.y + a.h;
}

SDL_Rect joined(const SDL_Rect& a, const SDL_Rect& b) {
    const int left = std::min(a.x, b.x);
    const int top = std::min(a.y, b.y);
    return {left, top, std::max(a.x + a.w, b.x + b.w) - left, std::max(a.y + a.h, b.y + b.h) - top};
}
}  // namespace

void PictureChanges::add(SDL_Rect area) {
    if (whole_) return;
    const SDL_Rect picture{0, 0, WINDOW_WIDTH, WINDOW_HEIGHT};
    if (!SDL_IntersectRect(&area, &picture, &area)) return;
    // Joining two areas may make the result reach a third: go round until it reaches none.
    for (auto it = areas_.begin(); it != areas_.end();) {
        if (overlap_or_touch(*it, area)) {
            area = joined(*it, area);
            areas_.erase(it);
            it = areas_.begin();
        } else {
            ++it;
        }
    }
    areas_.push_back(area);
    if (areas_.size() > MAX_AREAS) add_whole();
}

void PictureChanges::add(const std::vector<SDL_Rect>& areas) {
    for (const SDL_Rect& area : areas) add(area);
}

void PictureChanges::add(const PictureChanges& other) {
    if (other.whole_) {
        add_whole();
    } else {
        add(other.areas_);
    }
}

void PictureChanges::add_whole() {
    whole_ = true;
    areas_.clear();
}

void PictureChanges::clear() {
    whole_ = false;
    areas_.clear();
}
