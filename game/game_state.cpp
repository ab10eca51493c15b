/*
 * Gives the extern `game` its one definition; its clock, screen and sound start null.
 */
#include "game/game_state.h"

GameState game;
