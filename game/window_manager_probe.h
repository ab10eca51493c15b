#pragma once
// Whether the desktop has a window manager to grant full screen. On a bare X server (a kiosk or
// a cabinet started by xinit) SDL takes full screen as granted and reports the display's size,
// while the window keeps its own: the game then covers the display itself.

struct SDL_Window;

// False on an X display where no window manager announces itself on the root window; true on
// any other display. Called by the window's full-screen steps each time full screen is entered.
bool window_manager_grants_full_screen(SDL_Window* window);
