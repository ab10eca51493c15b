#pragma once
// The window: SDL's video start-up, the window itself, full screen, the scaling of the 800 x 600
// picture into a window of any size, presenting, and keeping the window's place for the next run.

// Starts SDL on a display, and its image and font libraries; a second call does nothing.
// Throws std::runtime_error, naming the missing display when there is none. Called by main
// before anything is written, and by game_init.
void start_graphics();

// Opens the window where game.window_place says (800 x 600, centred, unless main read another
// place from the settings file), with its icon, in full screen when game.full_screen_at_start
// says so, and points game.screen at it. Throws std::runtime_error when the window cannot be
// made. Called by game_init.
void open_window();

// Flips between a window and full screen on the desktop (a borderless window over the display
// where no window manager grants full screen); takes effect at once. Called by the frame's
// event dispatch on F11 or Alt+Enter.
void toggle_full_screen();

// Points game.screen at the window's own surface while the window is 800 x 600, else at the
// picture that present_frame scales. Called by open_window and by every frame before it draws.
void fit_picture_to_window();

// Shows game.screen in the window: as it is at 800 x 600, else scaled as large as fits (with
// game.integer_scale, by the largest whole multiple that fits), its aspect kept, centred
// between black bars. Only the areas in game.picture_changes are copied, scaled and shown,
// then forgotten; a frame that changed nothing shows nothing. Called by the program after
// every frame.
void present_frame();

// Notes the window's place, size and full screen, and writes them to game.settings_file once
// they have stayed the same for a frame after a change. Called by the program after every
// frame, after present_frame.
void keep_window_settings();

// Quitting: the window's settings are written if they changed, standard output is flushed and
// the process ends at once with status 0; nothing else is saved and background reads are
// abandoned. Called by main.
[[noreturn]] void quit_program();
