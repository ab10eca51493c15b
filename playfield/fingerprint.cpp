// What a replay's fingerprint covers: whatever decides where the ball goes and what it scores.
// Change of the rules' code itself is not seen here: whoever changes how a step plays bumps
// RULES_REVISION, so that games recorded before are refused instead of mis-scored.

#include <bit>
#include <cstdint>

#include "playfield/collisions.h"
#include "playfield/field.h"
#include "playfield/levels.h"
#include "playfield/motion.h"
#include "playfield/replay.h"

namespace {
constexpr std::uint64_t RULES_REVISION = 1;

// FNV-1a over 64-bit words, each taken byte by byte from the low end, so that every machine
// gets the same number.
class Fingerprint {
public:
    void add(std::uint64_t word) {
        for (int i = 0; i < 8; ++i) {
            hash_ ^= (word >> (8 * i)) & 0xff;
            hash_ *= 0x100000001b3ull;
        }
    }
    void add_int(long long value) { add(static_cast<std::uint64_t>(value)); }
    void add_double(double value) { add(std::bit_cast<std::uint64_t>(value)); }
    std::uint64_t value() const { return hash_; }

private:
    std::uint64_t hash_ = 0xcbf29ce484222325ull;
};
}  // namespace

std::uint64_t rules_fingerprint(const PictureSizes& sizes) {
    Fingerprint f;
    f.add(RULES_REVISION);
    for (int n : {LEVEL_COLUMNS, LEVEL_ROWS, LEVEL_COUNT, BLOCK_WIDTH, BLOCK_HEIGHT, FIELD_LEFT, FIELD_TOP}) f.add_int(n);
    for (const Level& level : levels) {
        for (int code : level) f.add_int(code);
    }
    // The level table holds codes 1 to BLOCK_TYPES only.
    for (int code = 1; code <= BLOCK_TYPES; ++code) f.add_int(block_points(code));
    f.add_int(BALLS_PER_GAME);
    for (double d : {PADDLE_SPEED, PADDLE_MIN_X, PADDLE_MAX_X, LAUNCH_VELOCITY_X, LAUNCH_VELOCITY_Y, BALL_RIDE_DX,
                     BALL_RIDE_DY, BALL_MIN_X, BALL_MAX_X, BALL_MIN_Y, LOSS_LINE_Y, BALL_CENTRE_OFFSET,
                     BLOCK_SIDE_MARGIN, PADDLE_START_X, PADDLE_START_Y, BALL_START_X, BALL_START_Y}) {
        f.add_double(d);
    }
    for (int n : {sizes.paddle_width, sizes.paddle_height, sizes.ball_width, sizes.ball_height,
                  sizes.block_sheet_width, sizes.block_sheet_height}) {
        f.add_int(n);
    }
    return f.value();
}
