#pragma once
// What the rules read of the player's hands in a frame of play: one of four steers. The game
// turns its held keys into one once a frame (Space wins over the arrows, Left over Right); a
// replay holds them as they were, so that the service and the watching steer the same way.

#include <cstdint>

// The values are those a replay stores: they never change.
enum class Steer : std::uint8_t { None = 0, Left = 1, Right = 2, Space = 3 };
