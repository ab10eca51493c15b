/*
 * Answers true wherever SDL does not report an X11 window; on X11, only if a root window property
 * names a window manager's check window.
 */
#include "game/window_manager_probe.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

bool window_manager_grants_full_screen(SDL_Window* window) {
    SDL_SysWMinfo info;
    // SDL checks this version first and fails the query if it is not filled in.
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return true;
    Display* display = info.info.x11.display;
    // A window manager that follows the desktop conventions names its check window here.
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                                          &format, &count, &after, &data);
    // XGetWindowProperty returns Success for a missing property too, with type None and count 0,
    // so status alone proves nothing.
    const bool announced = status == Success && type == XA_WINDOW && count == 1;
    if (data) XFree(data);
    return announced;
}
