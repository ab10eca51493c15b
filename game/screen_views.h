#pragma once
// The screens as the game shows them: what each is given from the game's state, drawn on the
// game's picture, and what the game does with what the dialog answers. The screens themselves
// (screens/) read nothing of the game; these are the names the drawing steps and the frame use.

#include <vector>

#include <SDL.h>

#include "screens/hud.h"
#include "screens/input.h"
#include "screens/leaderboard_screen.h"
#include "screens/nickname_dialog.h"

// Takes the HUD's inputs from the game, the score manager and the watching. Called by the drawing
// steps once a frame, then given to hud_parts.
HudInputs hud_inputs();

// Takes the overlay's inputs. Called by the drawing steps while show_leaderboard.
LeaderboardScreenInputs leaderboard_screen_inputs();

// Takes the dialog's inputs. Called by the drawing steps while input_active.
NicknameInputInputs nickname_input_inputs();

// Applies one input event to the open dialog, and acts on its answer: a confirmed nickname is
// saved with no best score and the score submitted; the dialog closes on that or on its closing
// answer. Called by the frame loop for every event taken while input_active, after its own
// handling of that event.
void handle_nickname_input(const InputEvent& event);

// The screens' drawing (screens/) on game.screen, in the game's fonts. Called by the drawing
// steps: see each in its screen's header.
std::vector<HudPart> hud_parts(const HudInputs& inputs);
SDL_Rect hud_part_area(const HudPart& part);
void draw_hud_parts(const std::vector<HudPart>& parts);
void draw_hud(const HudInputs& inputs);
void draw_leaderboard_texts(const LeaderboardScreenInputs& inputs);
void draw_nickname_input_texts(const NicknameInputInputs& inputs);
void draw_dimming_layer();
std::vector<SDL_Rect> take_drawn_areas();

// Draws the whole overlay, or the whole dialog, from the state as it is. Called by
// draw_picture_from_scratch.
void show_leaderboard_screen();
void show_nickname_input();
