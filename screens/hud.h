#pragma once

// Writes the status texts over the playfield. Called once a frame, after the groups are drawn.
void draw_hud();
