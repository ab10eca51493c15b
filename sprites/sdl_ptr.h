#pragma once
// Owning handles for SDL objects, so that no path that throws leaks a surface, font or window.

#include <memory>

#include <SDL.h>
#include <SDL_ttf.h>

struct SurfaceDeleter {
    void operator()(SDL_Surface* s) const { SDL_FreeSurface(s); }
};
struct FontDeleter {
    void operator()(TTF_Font* f) const { TTF_CloseFont(f); }
};
struct WindowDeleter {
    void operator()(SDL_Window* w) const { SDL_DestroyWindow(w); }
};

using SurfacePtr = std::unique_ptr<SDL_Surface, SurfaceDeleter>;
using FontPtr = std::unique_ptr<TTF_Font, FontDeleter>;
using WindowPtr = std::unique_ptr<SDL_Window, WindowDeleter>;
