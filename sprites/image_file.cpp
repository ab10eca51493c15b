#include "sprites/image_file.h"

#include <stdexcept>

#include <SDL_image.h>

SurfacePtr load_image(const std::string& path) {
    SurfacePtr loaded(IMG_Load(path.c_str()));
    if (!loaded) throw std::runtime_error("cannot load image " + path + ": " + IMG_GetError());
    // One pixel format with per-pixel alpha for every sprite picture; RLE makes the transparent
    // runs free to blit.
    SurfacePtr converted(SDL_ConvertSurfaceFormat(loaded.get(), SDL_PIXELFORMAT_ARGB8888, 0));
    if (!converted) throw std::runtime_error("cannot convert image " + path + ": " + SDL_GetError());
    SDL_SetSurfaceBlendMode(converted.get(), SDL_BLENDMODE_BLEND);
    return converted;
}

SharedSheet load_sheet(const std::string& path) { return std::make_shared<SpriteSheet>(load_image(path)); }

void MySprite::load(const std::string& path) {
    image_ = load_sheet(path);
    frame_width = image_->width();
    frame_height = image_->height();
    columns_ = 1;
    first_frame = last_frame = frame = 0;
}
