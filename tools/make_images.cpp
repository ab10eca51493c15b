// Draws the game's runtime images (block sheet, paddle, ball, the window's icon) and writes them
// as PNG files.
// Every pixel is computed here from shape distances and a little lighting, supersampled for
// antialiased edges, so the pictures can be regenerated and tuned without a paint program.
//
// Also draws the desktop icon, a tile of the same blocks, ball and paddle, at any size.
//
// Usage: vantriq-make-images [output-folder]   (default: data/images)
//        vantriq-make-images --icon SIZE FILE

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include <SDL.h>
#include <SDL_image.h>

#include "playfield/picture_sizes.h"  // the sizes the rules collide, and the block sheet's cut

namespace {

constexpr int PADDLE_WIDTH = HEADLESS_PICTURE_SIZES.paddle_width;
constexpr int PADDLE_HEIGHT = HEADLESS_PICTURE_SIZES.paddle_height;
// The ball is drawn round: as wide as it is high.
constexpr int BALL_SIZE = HEADLESS_PICTURE_SIZES.ball_width;
static_assert(HEADLESS_PICTURE_SIZES.ball_height == BALL_SIZE);
// Samples per pixel along each axis; 6 x 6 gives smooth edges on shapes this small.
constexpr int SUPERSAMPLE = 6;

struct SurfaceDeleter {
    void operator()(SDL_Surface* s) const { SDL_FreeSurface(s); }
};
using SurfacePtr = std::unique_ptr<SDL_Surface, SurfaceDeleter>;

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "vantriq-make-images: %s\n", message.c_str());
    std::exit(1);
}

// ---- small vector and colour helpers -------------------------------------------------------

struct Vec2 {
    double x = 0.0;
    double y = 0.0;
};
Vec2 operator-(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }
Vec2 operator+(Vec2 a, Vec2 b) { return {a.x + b.x, a.y + b.y}; }
Vec2 operator*(Vec2 a, double k) { return {a.x * k, a.y * k}; }
double dot(Vec2 a, Vec2 b) { return a.x * b.x + a.y * b.y; }
double length(Vec2 a) { return std::sqrt(dot(a, a)); }

struct Vec3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};
double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 normalize(Vec3 a) {
    const double l = std::sqrt(dot(a, a));
    return {a.x / l, a.y / l, a.z / l};
}

// Straight (not premultiplied) colour, channels 0..1.
struct Rgba {
    double r = 0.0;
    double g = 0.0;
    double b = 0.0;
    double a = 0.0;
};

Rgba rgb(int r, int g, int b) { return {r / 255.0, g / 255.0, b / 255.0, 1.0}; }

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }
double smoothstep(double e0, double e1, double v) {
    const double t = clamp01((v - e0) / (e1 - e0));
    return t * t * (3.0 - 2.0 * t);
}
double mix(double a, double b, double t) { return a + (b - a) * t; }

Rgba mix(Rgba a, Rgba b, double t) { return {mix(a.r, b.r, t), mix(a.g, b.g, t), mix(a.b, b.b, t), mix(a.a, b.a, t)}; }
Rgba scale(Rgba c, double k) { return {clamp01(c.r * k), clamp01(c.g * k), clamp01(c.b * k), c.a}; }
Rgba with_alpha(Rgba c, double a) { return {c.r, c.g, c.b, a}; }

// Porter-Duff "over" on straight colours.
Rgba over(Rgba dst, Rgba src) {
    const double a = src.a + dst.a * (1.0 - src.a);
    if (a <= 0.0) return {};
    auto channel = [&](double s, double d) { return (s * src.a + d * dst.a * (1.0 - src.a)) / a; };
    return {channel(src.r, dst.r), channel(src.g, dst.g), channel(src.b, dst.b), a};
}

const Rgba WHITE = {1.0, 1.0, 1.0, 1.0};

// Brightens towards white above 1 and darkens towards black below, so bevel light never
// oversaturates a hue.
Rgba light(Rgba base, double f) {
    if (f >= 1.0) return mix(base, with_alpha(WHITE, base.a), clamp01((f - 1.0) * 0.8));
    return scale(base, std::max(f, 0.0));
}

// ---- signed distances (negative inside) ----------------------------------------------------

double sd_round_box(Vec2 p, Vec2 half, double radius) {
    const Vec2 q = {std::abs(p.x) - half.x + radius, std::abs(p.y) - half.y + radius};
    const Vec2 outside = {std::max(q.x, 0.0), std::max(q.y, 0.0)};
    return length(outside) + std::min(std::max(q.x, q.y), 0.0) - radius;
}

double sd_circle(Vec2 p, double radius) { return length(p) - radius; }

// Five-pointed star pointing up on screen; inner_ratio sets how deep the notches are.
double sd_star5(Vec2 p, double radius, double inner_ratio) {
    const Vec2 k1 = {0.809016994375, -0.587785252292};
    const Vec2 k2 = {-k1.x, k1.y};
    p.y = -p.y;  // the formula is written for y pointing up
    p.x = std::abs(p.x);
    p = p - k1 * (2.0 * std::max(dot(k1, p), 0.0));
    p = p - k2 * (2.0 * std::max(dot(k2, p), 0.0));
    p.x = std::abs(p.x);
    p.y -= radius;
    const Vec2 ba = Vec2{-k1.y, k1.x} * inner_ratio - Vec2{0.0, 1.0};
    const double h = std::clamp(dot(p, ba) / dot(ba, ba), 0.0, radius);
    const double side = p.y * ba.x - p.x * ba.y;
    return length(p - ba * h) * (side < 0.0 ? -1.0 : 1.0);
}

double sd_rhombus(Vec2 p, Vec2 b) {
    p = {std::abs(p.x), std::abs(p.y)};
    const Vec2 d2 = b - p * 2.0;
    const double h = std::clamp((d2.x * b.x - d2.y * b.y) / dot(b, b), -1.0, 1.0);
    const double d = length(p - Vec2{b.x * (1.0 - h), b.y * (1.0 + h)} * 0.5);
    const double side = p.x * b.y + p.y * b.x - b.x * b.y;
    return d * (side < 0.0 ? -1.0 : 1.0);
}

// Light from the upper left and a little in front, as the whole game is lit.
const Vec3 LIGHT = normalize({-0.45, -0.8, 0.75});

// Lambert factor of a height field's slope, scaled so that a flat face gives exactly 1.
double slope_light(double dhdx, double dhdy, double steepness) {
    const Vec3 n = normalize({-dhdx * steepness, -dhdy * steepness, 1.0});
    return dot(n, LIGHT) / LIGHT.z;
}

// ---- canvas ---------------------------------------------------------------------------------

using Shader = std::function<Rgba(Vec2)>;

struct Canvas {
    int width = 0;
    int height = 0;
    std::vector<Rgba> pixels;
};

Canvas make_canvas(int width, int height) {
    return {width, height, std::vector<Rgba>(static_cast<size_t>(width) * height)};
}

// Fills the rectangle at (left, top) of the canvas by averaging the shader over a grid of
// samples per pixel; the shader sees coordinates relative to the rectangle's corner.
void paint(Canvas& canvas, int left, int top, int width, int height, const Shader& shader) {
    const double step = 1.0 / SUPERSAMPLE;
    for (int py = 0; py < height; ++py) {
        for (int px = 0; px < width; ++px) {
            double r = 0.0, g = 0.0, b = 0.0, a = 0.0;
            for (int sy = 0; sy < SUPERSAMPLE; ++sy) {
                for (int sx = 0; sx < SUPERSAMPLE; ++sx) {
                    const Rgba c = shader({px + (sx + 0.5) * step, py + (sy + 0.5) * step});
                    r += c.r * c.a;
                    g += c.g * c.a;
                    b += c.b * c.a;
                    a += c.a;
                }
            }
            Rgba& out = canvas.pixels[static_cast<size_t>(top + py) * canvas.width + left + px];
            out = a > 0.0 ? Rgba{r / a, g / a, b / a, a / (SUPERSAMPLE * SUPERSAMPLE)} : Rgba{};
        }
    }
}

void save_png(const Canvas& canvas, const std::filesystem::path& path) {
    SurfacePtr surface(SDL_CreateRGBSurfaceWithFormat(0, canvas.width, canvas.height, 32, SDL_PIXELFORMAT_RGBA32));
    if (!surface) fail(std::string("cannot create a surface: ") + SDL_GetError());
    auto to_byte = [](double v) { return static_cast<Uint8>(std::lround(clamp01(v) * 255.0)); };
    for (int y = 0; y < canvas.height; ++y) {
        auto* row = static_cast<Uint8*>(surface->pixels) + static_cast<size_t>(y) * surface->pitch;
        for (int x = 0; x < canvas.width; ++x) {
            const Rgba& c = canvas.pixels[static_cast<size_t>(y) * canvas.width + x];
            // Fully transparent pixels carry black so that the PNG compresses and filters cleanly.
            const bool clear = to_byte(c.a) == 0;
            row[4 * x + 0] = clear ? 0 : to_byte(c.r);
            row[4 * x + 1] = clear ? 0 : to_byte(c.g);
            row[4 * x + 2] = clear ? 0 : to_byte(c.b);
            row[4 * x + 3] = to_byte(c.a);
        }
    }
    if (IMG_SavePNG(surface.get(), path.string().c_str()) != 0)
        fail("cannot write " + path.string() + ": " + IMG_GetError());
}

// ---- blocks ---------------------------------------------------------------------------------

enum class Emblem { none, star, jewel, rivets };

struct BlockLook {
    Rgba base;
    Emblem emblem = Emblem::none;
    double gloss = 0.22;  // strength of the glassy band on the upper half
};

// Frame n-1 shows block type n. Types 1-3 are the fillers of the three levels and fill most of
// the screen, so they get calm, clearly separated hues; 5 (50 points) is gold with a star and
// 10 (67 points) a magenta jewel, so that the prizes stand out; 8 sits in the corners as riveted
// steel. 4 and 9 are not placed by any level but keep the sheet complete.
const std::array<BlockLook, BLOCK_TYPES> BLOCK_LOOKS = {{
    {rgb(40, 190, 205), Emblem::none, 0.22},     // 1 aqua
    {rgb(105, 200, 55), Emblem::none, 0.22},     // 2 lime green
    {rgb(245, 125, 35), Emblem::none, 0.22},     // 3 orange
    {rgb(150, 95, 225), Emblem::none, 0.22},     // 4 violet
    {rgb(245, 190, 40), Emblem::star, 0.30},     // 5 gold
    {rgb(65, 135, 245), Emblem::none, 0.24},     // 6 azure
    {rgb(225, 45, 60), Emblem::none, 0.22},      // 7 red
    {rgb(170, 180, 196), Emblem::rivets, 0.26},  // 8 steel
    {rgb(165, 105, 60), Emblem::none, 0.20},     // 9 bronze
    {rgb(225, 40, 185), Emblem::jewel, 0.28},    // 10 magenta
}};

constexpr double BLOCK_RADIUS = 4.0;
constexpr double BLOCK_BEVEL = 3.0;
const Vec2 BLOCK_CENTRE = {BLOCK_WIDTH / 2.0, BLOCK_HEIGHT / 2.0};
const Vec2 BLOCK_HALF = {BLOCK_WIDTH / 2.0 - 0.25, BLOCK_HEIGHT / 2.0 - 0.25};

double block_distance(Vec2 p) { return sd_round_box(p - BLOCK_CENTRE, BLOCK_HALF, BLOCK_RADIUS); }

// Height of the block's slab: rises over the bevel from the rim to the flat face.
double block_height(Vec2 p) { return smoothstep(0.0, BLOCK_BEVEL, -block_distance(p)); }

// A gold star with lit and shaded facets, as if cut into the block.
Rgba star_emblem(Rgba under, Vec2 p) {
    const Vec2 q = p - BLOCK_CENTRE + Vec2{0.0, -0.5};
    const double d = sd_star5(q, 10.0, 0.42);
    if (d > 1.2) return under;
    const Rgba rim = rgb(120, 70, 5);
    if (d > 0.0) return over(under, with_alpha(rim, 0.85));
    // Each arm is split along its middle into a lit and a shaded half.
    const double angle = std::atan2(q.y, q.x) + std::numbers::pi / 2.0;
    const double sector = std::fmod(angle / (std::numbers::pi / 5.0) + 20.0, 2.0);
    const bool lit_half = sector < 1.0;
    const double top_light = 1.0 - 0.25 * (q.y / 10.0);
    Rgba face = lit_half ? rgb(255, 246, 190) : rgb(250, 205, 70);
    face = scale(face, top_light);
    if (d > -0.9) face = mix(face, rim, 0.45);
    return face;
}

// A cut gem: a rhombus in four facets with a sparkle on its upper-left facet.
Rgba jewel_emblem(Rgba under, Vec2 p) {
    const Vec2 q = p - BLOCK_CENTRE;
    const Vec2 half = {12.0, 8.5};
    const double d = sd_rhombus(q, half);
    Rgba out = under;
    if (d < 1.2) {
        const Rgba rim = rgb(90, 0, 70);
        if (d > 0.0) {
            out = over(under, with_alpha(rim, 0.85));
        } else {
            // Facet of the inner table (a smaller rhombus) and the four bevels around it.
            const double table = sd_rhombus(q, half * 0.45);
            Rgba face;
            if (table < 0.0) {
                face = rgb(255, 150, 235);
            } else if (q.y < 0.0) {
                face = q.x < 0.0 ? rgb(255, 200, 245) : rgb(240, 90, 215);
            } else {
                face = q.x < 0.0 ? rgb(200, 30, 165) : rgb(140, 10, 115);
            }
            if (d > -0.9) face = mix(face, rim, 0.5);
            out = face;
        }
    }
    // Four-pointed sparkle, drawn over the gem's upper-left edge.
    const Vec2 s = q - Vec2{-6.0, -4.3};
    const double arm = std::min(std::abs(s.x) * 5.0 + std::abs(s.y), std::abs(s.y) * 5.0 + std::abs(s.x));
    const double sparkle = 1.0 - smoothstep(2.5, 6.5, arm);
    return over(out, with_alpha(WHITE, 0.95 * sparkle));
}

constexpr std::array<Vec2, 4> RIVETS = {{{6.5, 7.0}, {51.5, 7.0}, {6.5, 21.0}, {51.5, 21.0}}};
constexpr double RIVET_RADIUS = 2.3;

// Four domed rivets near the corners of a steel plate.
Rgba rivet_emblem(Rgba under, Vec2 p) {
    for (const Vec2& c : RIVETS) {
        const Vec2 q = p - c;
        const double d = sd_circle(q, RIVET_RADIUS);
        if (d > 1.0) continue;
        if (d > 0.0) return mix(under, rgb(60, 65, 80), 0.6 * (1.0 - d));  // its shadow ring
        const double zz = 1.0 - dot(q, q) / (RIVET_RADIUS * RIVET_RADIUS);
        const Vec3 n = normalize({q.x / RIVET_RADIUS, q.y / RIVET_RADIUS, std::sqrt(std::max(zz, 0.0))});
        const double diffuse = std::max(dot(n, LIGHT), 0.0);
        Rgba c2 = scale(rgb(200, 208, 222), 0.45 + 0.7 * diffuse);
        const double specular = std::pow(std::max(dot(n, normalize({-0.45, -0.8, 1.6})), 0.0), 18.0);
        return mix(c2, WHITE, specular * 0.9);
    }
    // An engraved groove framing the plate between the rivets.
    const double groove = std::abs(sd_round_box(p - BLOCK_CENTRE, {20.5, 9.0}, 2.0));
    if (groove < 0.6) return scale(under, 0.72);
    if (groove < 1.2 && p.y > BLOCK_CENTRE.y) return light(under, 1.25);
    return under;
}

Rgba block_pixel(const BlockLook& look, Vec2 p) {
    const double d = block_distance(p);
    if (d > 0.0) return {};
    // Slab: vertical gradient on the face, lit bevel around it.
    constexpr double EPS = 0.25;
    const double dhdx = (block_height(p + Vec2{EPS, 0}) - block_height(p - Vec2{EPS, 0})) / (2 * EPS);
    const double dhdy = (block_height(p + Vec2{0, EPS}) - block_height(p - Vec2{0, EPS})) / (2 * EPS);
    const double gradient = 1.14 - 0.30 * (p.y / BLOCK_HEIGHT);
    // Slopes facing away from the light keep some ambient light, so the lower bevel reads as a
    // darker band of the block's own colour rather than as a black edge.
    double slope = slope_light(dhdx, dhdy, 3.2);
    if (slope < 1.0) slope = 0.45 + 0.55 * std::max(slope, 0.0);
    Rgba c = light(look.base, gradient * slope);

    const double inset = -d;
    const bool on_face = inset > BLOCK_BEVEL;
    switch (look.emblem) {
    case Emblem::star: c = star_emblem(c, p); break;
    case Emblem::jewel: c = jewel_emblem(c, p); break;
    case Emblem::rivets: c = rivet_emblem(c, p); break;
    case Emblem::none: break;
    }
    // Glassy band over the upper half of the face, fading out downwards and at the sides.
    if (on_face || inset > 1.5) {
        const double band = (1.0 - smoothstep(9.0, 12.5, p.y)) * (0.55 + 0.45 * (1.0 - p.y / 12.5)) *
                            smoothstep(1.5, BLOCK_BEVEL + 1.0, inset);
        c = over(c, with_alpha(WHITE, look.gloss * band));
    }
    // Thin dark rim, so neighbouring blocks separate even across the 1-pixel gap.
    if (inset < 1.0) c = mix(c, scale(look.base, 0.32), 0.85);
    return c;
}

Canvas draw_blocks() {
    Canvas sheet = make_canvas(BLOCK_WIDTH * BLOCK_TYPES, BLOCK_HEIGHT);
    for (int i = 0; i < BLOCK_TYPES; ++i) {
        const BlockLook& look = BLOCK_LOOKS[static_cast<size_t>(i)];
        paint(sheet, i * BLOCK_WIDTH, 0, BLOCK_WIDTH, BLOCK_HEIGHT, [&look](Vec2 p) { return block_pixel(look, p); });
    }
    return sheet;
}

// ---- paddle ---------------------------------------------------------------------------------

// Chrome: brightness down the bar, with a bright reflection near the top and a dark horizon
// just below the middle, like polished metal under a sky.
struct ChromeStop {
    double at;
    double value;
};
constexpr std::array<ChromeStop, 7> CHROME_STOPS = {{
    {0.00, 0.55},
    {0.14, 0.95},
    {0.28, 1.05},
    {0.47, 0.72},
    {0.58, 0.42},
    {0.82, 0.80},
    {1.00, 0.45},
}};

double chrome_profile(double v) {
    for (size_t i = 1; i < CHROME_STOPS.size(); ++i) {
        if (v <= CHROME_STOPS[i].at) {
            const double t = (v - CHROME_STOPS[i - 1].at) / (CHROME_STOPS[i].at - CHROME_STOPS[i - 1].at);
            return mix(CHROME_STOPS[i - 1].value, CHROME_STOPS[i].value, smoothstep(0.0, 1.0, t));
        }
    }
    return CHROME_STOPS.back().value;
}

constexpr double PADDLE_CAP = 15.0;  // width of the coloured end caps

Rgba paddle_pixel(Vec2 p) {
    const Vec2 centre = {PADDLE_WIDTH / 2.0, PADDLE_HEIGHT / 2.0};
    const Vec2 half = {PADDLE_WIDTH / 2.0 - 0.3, PADDLE_HEIGHT / 2.0 - 0.3};
    const double radius = half.y;
    const double d = sd_round_box(p - centre, half, radius);
    if (d > 0.0) return {};
    const double inset = -d;

    const double from_end = half.x - std::abs(p.x - centre.x);
    const bool cap = from_end < PADDLE_CAP;
    const Rgba metal = cap ? rgb(230, 75, 55) : rgb(205, 214, 232);
    // The rounded ends shade sideways like a cylinder's cap; the body shades only along y.
    const double v = clamp01((p.y - 0.3) / (PADDLE_HEIGHT - 0.6));
    const double end_shade = smoothstep(0.0, radius, from_end);
    const double side_light = p.x < centre.x ? 1.0 + 0.15 * (1.0 - end_shade) : 1.0 - 0.35 * (1.0 - end_shade);
    Rgba c = light(metal, chrome_profile(v) * side_light);

    // Grooves where the caps meet the chrome body: a dark cut with a lit lip on its right.
    const double groove = from_end - PADDLE_CAP;
    if (std::abs(groove) < 0.6)
        c = scale(c, 0.35);
    else if (groove > 0.6 && groove < 1.4)
        c = light(c, 1.25);

    // Specular streak along the top reflection.
    const double streak_x = smoothstep(3.0, 9.0, from_end);
    const double streak_y = 1.0 - smoothstep(0.2, 1.0, std::abs(p.y - 3.6));
    c = over(c, with_alpha(WHITE, (cap ? 0.6 : 0.9) * streak_x * streak_y));

    if (inset < 1.0) c = mix(c, rgb(25, 25, 40), 0.8);
    return c;
}

Canvas draw_paddle() {
    Canvas canvas = make_canvas(PADDLE_WIDTH, PADDLE_HEIGHT);
    paint(canvas, 0, 0, PADDLE_WIDTH, PADDLE_HEIGHT, paddle_pixel);
    return canvas;
}

// ---- ball -----------------------------------------------------------------------------------

Rgba ball_pixel(Vec2 p) {
    constexpr double RADIUS = BALL_SIZE / 2.0 - 0.4;
    const Vec2 q = p - Vec2{BALL_SIZE / 2.0, BALL_SIZE / 2.0};
    const double d = sd_circle(q, RADIUS);
    if (d > 0.0) return {};
    const double zz = 1.0 - dot(q, q) / (RADIUS * RADIUS);
    const Vec3 n = normalize({q.x / RADIUS, q.y / RADIUS, std::sqrt(std::max(zz, 0.0))});

    const Rgba base = rgb(238, 242, 250);
    const double diffuse = std::max(dot(n, LIGHT), 0.0);
    // Cool fill light from below right, so the shadow side still reads as round.
    const double fill = std::max(dot(n, normalize({0.6, 0.7, 0.4})), 0.0);
    Rgba c = scale(base, 0.32 + 0.80 * diffuse);
    c = over(c, with_alpha(rgb(120, 150, 230), 0.35 * fill));
    const Vec3 half_vector = normalize({LIGHT.x, LIGHT.y, LIGHT.z + 1.0});
    const double specular = std::pow(std::max(dot(n, half_vector), 0.0), 40.0);
    c = mix(c, WHITE, clamp01(specular * 1.2));
    if (-d < 1.0) c = mix(c, rgb(30, 30, 60), 0.4);
    return c;
}

Canvas draw_ball() {
    Canvas canvas = make_canvas(BALL_SIZE, BALL_SIZE);
    paint(canvas, 0, 0, BALL_SIZE, BALL_SIZE, ball_pixel);
    return canvas;
}

// ---- icon -----------------------------------------------------------------------------------

// The icon is laid out on a 256-unit square and scaled to the size asked for; its pieces are the
// game's own shaders, each seen through a scale from its sprite's pixels to icon units.
constexpr double ICON_UNITS = 256.0;
// The window's icon, which the game sets itself; the desktop entry's come in other sizes.
constexpr int WINDOW_ICON_SIZE = 64;
constexpr double ICON_TILE_RADIUS = 44.0;
constexpr double ICON_BLOCK_SCALE = 1.12;
constexpr double ICON_BLOCK_GAP = 5.0;
constexpr double ICON_BALL_SCALE = 1.7;
constexpr double ICON_PADDLE_SCALE = 1.95;

// A sprite's shader placed with its top-left corner at `at`, enlarged by `scale`.
struct Placed {
    Vec2 at;
    double scale;
    Vec2 size;  // in the sprite's own pixels
    Shader shader;
};

Rgba sample(const Placed& piece, Vec2 p) {
    const Vec2 local = (p - piece.at) * (1.0 / piece.scale);
    if (local.x < 0.0 || local.y < 0.0 || local.x >= piece.size.x || local.y >= piece.size.y) return {};
    return piece.shader(local);
}

std::vector<Placed> icon_pieces() {
    std::vector<Placed> pieces;
    // Two rows of three: the fillers around the two prizes, the gold star and the magenta jewel.
    const std::array<int, 6> types = {7, 5, 6, 2, 10, 3};
    const double block_w = BLOCK_WIDTH * ICON_BLOCK_SCALE;
    const double block_h = BLOCK_HEIGHT * ICON_BLOCK_SCALE;
    const double left = (ICON_UNITS - 3 * block_w - 2 * ICON_BLOCK_GAP) / 2.0;
    for (size_t i = 0; i < types.size(); ++i) {
        const BlockLook& look = BLOCK_LOOKS[static_cast<size_t>(types[i] - 1)];
        const Vec2 at = {left + static_cast<double>(i % 3) * (block_w + ICON_BLOCK_GAP),
                         46.0 + static_cast<double>(i / 3) * (block_h + ICON_BLOCK_GAP)};
        pieces.push_back(
            {at, ICON_BLOCK_SCALE, {BLOCK_WIDTH, BLOCK_HEIGHT}, [&look](Vec2 q) { return block_pixel(look, q); }});
    }
    pieces.push_back({{150.0, 132.0}, ICON_BALL_SCALE, {BALL_SIZE, BALL_SIZE}, ball_pixel});
    const double paddle_w = PADDLE_WIDTH * ICON_PADDLE_SCALE;
    pieces.push_back({{(ICON_UNITS - paddle_w) / 2.0 - 14.0, 190.0},
                      ICON_PADDLE_SCALE,
                      {PADDLE_WIDTH, PADDLE_HEIGHT},
                      paddle_pixel});
    return pieces;
}

// The rounded tile in the playfield's own background colour, a little lighter at the top.
Rgba icon_tile_pixel(Vec2 p) {
    const Vec2 centre = {ICON_UNITS / 2.0, ICON_UNITS / 2.0};
    const double d = sd_round_box(p - centre, {ICON_UNITS / 2.0 - 8.0, ICON_UNITS / 2.0 - 8.0}, ICON_TILE_RADIUS);
    if (d > 0.0) return {};
    Rgba c = light(rgb(50, 50, 100), 1.28 - 0.42 * (p.y / ICON_UNITS));
    if (-d < 3.0) c = mix(c, rgb(20, 20, 48), 0.7);
    // The edge fades over a unit so that the tile's outline is as smooth as its pieces'.
    c.a = clamp01(-d);
    return c;
}

Canvas draw_icon(int size) {
    const std::vector<Placed> pieces = icon_pieces();
    const double units_per_pixel = ICON_UNITS / size;
    Canvas canvas = make_canvas(size, size);
    paint(canvas, 0, 0, size, size, [&](Vec2 px) {
        const Vec2 p = px * units_per_pixel;
        Rgba c = icon_tile_pixel(p);
        for (const Placed& piece : pieces) c = over(c, sample(piece, p));
        return c;
    });
    return canvas;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--icon") {
        if (argc != 4) fail("usage: vantriq-make-images --icon SIZE FILE");
        const std::string_view text = argv[2];
        int size = 0;
        const auto [end, parsed] = std::from_chars(text.data(), text.data() + text.size(), size);
        if (parsed != std::errc{} || end != text.data() + text.size() || size < 16 || size > 1024)
            fail(std::string("icon size out of range 16-1024: ") + argv[2]);
        const std::filesystem::path file = argv[3];
        std::error_code error;
        if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), error);
        if (error) fail("cannot create " + file.parent_path().string() + ": " + error.message());
        save_png(draw_icon(size), file);
        return 0;
    }
    if (argc > 2) fail("usage: vantriq-make-images [output-folder] | --icon SIZE FILE");
    const std::filesystem::path folder = argc == 2 ? argv[1] : "data/images";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) fail("cannot create " + folder.string() + ": " + error.message());

    save_png(draw_blocks(), folder / "blocks.png");
    save_png(draw_paddle(), folder / "paddle.png");
    save_png(draw_ball(), folder / "ball.png");
    save_png(draw_icon(WINDOW_ICON_SIZE), folder / "icon.png");  // the window's own icon
    return 0;
}
