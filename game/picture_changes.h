#pragma once
// The parts of the 800 x 600 picture that the drawing steps wrote since the window last showed
// it, so that presenting copies and scales only those.

#include <vector>

#include <SDL.h>

class PictureChanges {
public:
    // Notes that `area`, cut to the picture, was drawn anew. An area that overlaps or touches
    // one noted before joins it; past MAX_AREAS separate areas the whole picture counts as drawn.
    // Called by the drawing steps.
    void add(SDL_Rect area);
    void add(const std::vector<SDL_Rect>& areas);
    void add(const PictureChanges& other);
    // Called by the drawing steps when they drew the whole picture.
    void add_whole();

    bool whole() const { return whole_; }
    bool empty() const { return !whole_ && areas_.empty(); }
    // Pairwise apart; only meaningful while !whole().
    const std::vector<SDL_Rect>& areas() const { return areas_; }

    // Called by present_frame once it showed them.
    void clear();

    static constexpr std::size_t MAX_AREAS = 32;

private:
    bool whole_ = false;
    std::vector<SDL_Rect> areas_;
};
