#pragma once
// The window: SDL's video start-up, the window itself, full screen, the scaling of the 800 x 600
// picture into a window of any size, and presenting.

// Starts SDL on a display, and its image and font libraries; a second call does nothing.
// Throws std::runtime_error, naming the missing display when there is none. Called by main
// before anything is written, and by game_init.
void start_graphics();

// Opens the window at 800 x 600 (full screen with --fullscreen) and points game.screen at it.
// Throws std::runtime_error when the window cannot be made. Called by game_init.
void open_window();

// Flips between a window and full screen on the desktop; takes effect at once. Called by the
// frame's event dispatch on F11 or Alt+Enter.
void toggle_full_screen();

// Points game.screen at the window's own surface while the window is 800 x 600, else at the
// picture that present_frame scales. Called by open_window and by every frame before it draws.
void fit_picture_to_window();

// Shows game.screen in the window: as it is at 800 x 600, else scaled as large as fits, its
// aspect kept, centred between black bars. Called by the program after every frame.
void present_frame();

// Quitting: standard output is flushed and the process ends at once with status 0; nothing is
// saved and background reads are abandoned. Called by main.
[[noreturn]] void quit_program();
