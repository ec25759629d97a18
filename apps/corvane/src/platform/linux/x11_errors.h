// Xlib's error handlers are process-wide: every X11 backend (capture, keys,
// foreground probe, tray, notices, interface window, message box) shares the
// one set installed here, so that none of them replaces another's. So is the
// extension bookkeeping of libXext and libXi, which every backend's display
// opens through here.
#pragma once

#include <X11/Xlib.h>

#include <string>

namespace corvane {

// XOpenDisplay (an empty name: $DISPLAY); null when the display cannot be
// opened. Every display the program opens comes from here. The first call
// puts Xlib in thread mode and installs the handlers: a protocol error is
// recorded for the calling thread instead of ending the process (windows
// vanish between two requests, a grab fails after a resolution change); a
// lost connection is left to each display's exit handler instead of ending
// the process.
// libXext (Generic Event) and libXi (XInput) free their process-wide record
// of displays when the last display using them closes, unlocked: threads
// closing displays at once (the hotkey readers at a quit) then read it after
// it was freed, or free it twice, and the heap is corrupted. The first
// display opened here is therefore joined by one that uses both extensions
// and stays open, so that record is made once and never freed.
Display* x11_open_display(const std::string& name);

// The last protocol error code seen on the calling thread since
// `x11_clear_error` (0: none).
int x11_last_error();
void x11_clear_error();

// A per-display exit handler (XSetIOErrorExitHandler) that sets the
// std::atomic<bool> it is given.
void x11_mark_lost(Display*, void* flag);

}  // namespace corvane
