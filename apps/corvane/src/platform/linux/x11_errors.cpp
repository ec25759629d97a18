#include "platform/linux/x11_errors.h"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xge.h>

#include <atomic>
#include <mutex>

namespace corvane {
namespace {

thread_local int t_last_x_error = 0;

int record_x_error(Display*, XErrorEvent* e) {
    t_last_x_error = e->error_code ? e->error_code : 1;
    return 0;
}

int ignore_io_error(Display*) {
    return 0;
}

void x11_prepare() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(record_x_error);
        XSetIOErrorHandler(ignore_io_error);
    });
}

std::mutex g_open_mutex;
Display* g_keeper = nullptr;  // guarded by g_open_mutex; never closed
std::atomic<bool> g_keeper_lost{false};

// Never read from again, so Xlib learns of a lost server only by chance;
// it must not end the process then either.
Display* open_keeper(const char* name) {
    Display* d = XOpenDisplay(name);
    if (!d) return nullptr;
    XSetIOErrorExitHandler(d, x11_mark_lost, &g_keeper_lost);
    int event_base = 0, error_base = 0;
    XGEQueryExtension(d, &event_base, &error_base);
    int major = 2, minor = 0;
    XIQueryVersion(d, &major, &minor);  // a server without XInput: still recorded
    return d;
}

}  // namespace

Display* x11_open_display(const std::string& name) {
    x11_prepare();
    const char* n = name.empty() ? nullptr : name.c_str();
    // Opens are serialised so that no caller can register an extension on its
    // display before the keeper has registered both.
    std::lock_guard lock(g_open_mutex);
    Display* d = XOpenDisplay(n);
    if (d && !g_keeper) {
        // The keeper's replies are none of the caller's errors.
        const int caller_error = t_last_x_error;
        g_keeper = open_keeper(n);
        t_last_x_error = caller_error;
    }
    return d;
}

int x11_last_error() {
    return t_last_x_error;
}

void x11_clear_error() {
    t_last_x_error = 0;
}

void x11_mark_lost(Display*, void* flag) {
    static_cast<std::atomic<bool>*>(flag)->store(true);
}

}  // namespace corvane
