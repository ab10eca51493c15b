#include "screens/screen_parts.h"

#include <stdexcept>
#include <string>

#include "game/game_state.h"

void draw_dimming_layer() {
    if (!game.dim_layer) {
        // Made once and kept, so an open screen costs one blend a frame and no allocation.
        SurfacePtr layer(SDL_CreateRGBSurfaceWithFormat(0, WINDOW_WIDTH, WINDOW_HEIGHT, 32, SDL_PIXELFORMAT_ARGB8888));
        if (!layer) throw std::runtime_error(std::string("cannot make the dimming layer: ") + SDL_GetError());
        SDL_FillRect(layer.get(), nullptr, SDL_MapRGBA(layer->format, 0, 0, 0, DIM_ALPHA));
        SDL_SetSurfaceBlendMode(layer.get(), SDL_BLENDMODE_BLEND);
        game.dim_layer = std::move(layer);
    }
    SDL_BlitSurface(game.dim_layer.get(), nullptr, game.screen, nullptr);
}
