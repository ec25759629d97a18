// Every X11 backend shares one set of Xlib error handlers: after the keyboard
// reader and the foreground probe have started (each used to install its own),
// a protocol error is still recorded for the thread that caused it, and only
// for that thread, and never ends the process.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/XInput2.h>

#include <barrier>
#include <thread>
#include <vector>

#include "../recording/recording_test_util.h"
#include "platform/foreground.h"
#include "platform/keys.h"
#include "platform/linux/x11_errors.h"

namespace corvane {
namespace {

TEST(X11Errors, AProtocolErrorIsRecordedForItsThreadWhateverBackendStartedFirst) {
    test::XvfbServer xvfb(320, 240);
    auto keys = keys_open(xvfb.display());
    ASSERT_TRUE(keys.keys) << keys.error;
    auto probe = foreground_probe_open(xvfb.display());
    ASSERT_TRUE(probe.probe);

    Display* d = x11_open_display(xvfb.display());
    ASSERT_NE(d, nullptr);
    x11_clear_error();
    Window root = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    // An id no client made: the server answers BadDrawable.
    EXPECT_FALSE(XGetGeometry(d, 0x7ffffff, &root, &x, &y, &w, &h, &border, &depth));
    XSync(d, False);
    EXPECT_EQ(x11_last_error(), BadDrawable);

    int other = -1;
    std::thread([&] { other = x11_last_error(); }).join();
    EXPECT_EQ(other, 0);

    x11_clear_error();
    EXPECT_EQ(x11_last_error(), 0);
    XCloseDisplay(d);
}

// At a quit every hotkey thread lets go of its keyboard reader, whose display
// uses XInput 2, at the same moment. Closing such displays at once used to
// crash the process (a null read in the extensions' bookkeeping, or the heap
// corrupted by freeing it twice) once in a few dozen quits.
TEST(X11Displays, ManyThreadsClosingXInputDisplaysAtOnceLeaveTheProcessWhole) {
    test::XvfbServer xvfb(320, 240);
    constexpr int kThreads = 4, kRounds = 1500;
    std::barrier together(kThreads);
    std::vector<std::thread> threads;
    std::vector<int> opened(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                Display* d = x11_open_display(xvfb.display());
                int major = 2, minor = 2;
                if (d && XIQueryVersion(d, &major, &minor) == Success) ++opened[t];
                together.arrive_and_wait();
                if (d) XCloseDisplay(d);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int n : opened) EXPECT_EQ(n, kRounds);
}

}  // namespace
}  // namespace corvane
