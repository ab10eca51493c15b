#pragma once
// Owning handles for SDL objects, so that no path that throws leaks a surface or window (fonts
// have theirs beside the text drawing, text.h, which alone needs SDL_ttf).

#include <memory>

#include <SDL.h>

struct SurfaceDeleter {
    void operator()(SDL_Surface* s) const { SDL_FreeSurface(s); }
};
struct WindowDeleter {
    void operator()(SDL_Window* w) const { SDL_DestroyWindow(w); }
};

using SurfacePtr = std::unique_ptr<SDL_Surface, SurfaceDeleter>;
using WindowPtr = std::unique_ptr<SDL_Window, WindowDeleter>;
