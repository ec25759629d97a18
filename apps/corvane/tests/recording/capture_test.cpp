#include "recording/capture.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

namespace corvane {
namespace {

TEST(CaptureSizes, Table) {
    struct Case {
        std::uint32_t mw, mh;
        std::optional<std::uint32_t> target;
        std::uint32_t cw, ch, ow, oh;
    } cases[] = {
        {2560, 1440, 1080, 2560, 1440, 1920, 1080},
        {3440, 1440, 1080, 3440, 1440, 2580, 1080},
        {1366, 768, 720, 1366, 768, 1280, 720},  // 1280.6 rounded down, then to even
        {1920, 1080, 1440, 1920, 1080, 1920, 1080},
        {1920, 1080, 1080, 1920, 1080, 1920, 1080},
        {1365, 767, std::nullopt, 1364, 766, 1364, 766},
        {1365, 767, 481, 1364, 766, 856, 480},  // odd target height rounded down too
    };
    for (const Case& c : cases) {
        CaptureSizes s = capture_sizes(ScreenSize{c.mw, c.mh}, c.target);
        EXPECT_EQ(s.capture.width, c.cw) << c.mw << "x" << c.mh;
        EXPECT_EQ(s.capture.height, c.ch) << c.mw << "x" << c.mh;
        EXPECT_EQ(s.output.width, c.ow) << c.mw << "x" << c.mh;
        EXPECT_EQ(s.output.height, c.oh) << c.mw << "x" << c.mh;
    }
}

struct Picture {
    std::int32_t w, h;
    std::vector<std::uint8_t> bytes;
    ScreenImage image() const {
        return ScreenImage{bytes.data(), w, h, static_cast<std::size_t>(w) * 4};
    }
};

// Pixel (x, y) = B x, G y, R tag, A 0 (the grabbed alpha is undefined).
Picture picture(std::int32_t w, std::int32_t h, std::uint8_t tag) {
    Picture p{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    for (std::int32_t y = 0; y < h; ++y)
        for (std::int32_t x = 0; x < w; ++x) {
            std::uint8_t* q = p.bytes.data() + (static_cast<std::size_t>(y) * w + x) * 4;
            q[0] = static_cast<std::uint8_t>(x), q[1] = static_cast<std::uint8_t>(y), q[2] = tag, q[3] = 0;
        }
    return p;
}

std::array<std::uint8_t, 4> at(const DeviceContextLock& d, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = d.frame.pixels.data() + y * d.frame.stride + x * 4;
    return {p[0], p[1], p[2], p[3]};
}

TEST(CaptureFrameArrived, CopiesClipsAndSignals) {
    ScreenSize size{8, 6};
    SharedFrame s{gpu_device_create(size), std::make_shared<FrameSignal>(), 8, 6};
    EXPECT_EQ(s.signal->frame_available.load(), 0);

    // A side of 0 or less: nothing copied, nothing signalled.
    Picture same = picture(8, 6, 1);
    for (auto [w, h] : {std::pair{0, 6}, std::pair{8, 0}, std::pair{-3, 6}}) {
        ScreenImage img = same.image();
        img.width = w, img.height = h;
        capture_on_frame_arrived(s, img);
    }
    EXPECT_EQ(s.signal->frame_available.load(), 0);
    EXPECT_EQ(s.signal->frames_arrived.load(), 0u);
    EXPECT_EQ(at(*s.device, 3, 3), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));

    capture_on_frame_arrived(s, same.image());
    EXPECT_EQ(s.signal->frame_available.load(), 1);
    EXPECT_EQ(s.signal->frames_arrived.load(), 1u);
    EXPECT_EQ(at(*s.device, 7, 5), (std::array<std::uint8_t, 4>{7, 5, 1, 255}));  // alpha forced

    // The monitor grew: only the top-left 8 × 6 is taken.
    capture_on_frame_arrived(s, picture(12, 9, 2).image());
    EXPECT_EQ(at(*s.device, 7, 5), (std::array<std::uint8_t, 4>{7, 5, 2, 255}));

    // It shrank: the top-left part is new, the rest keeps older pixels.
    capture_on_frame_arrived(s, picture(4, 3, 3).image());
    EXPECT_EQ(at(*s.device, 3, 2), (std::array<std::uint8_t, 4>{3, 2, 3, 255}));
    EXPECT_EQ(at(*s.device, 4, 2), (std::array<std::uint8_t, 4>{4, 2, 2, 255}));
    EXPECT_EQ(at(*s.device, 0, 3), (std::array<std::uint8_t, 4>{0, 3, 2, 255}));
    EXPECT_EQ(s.signal->frames_arrived.load(), 3u);
}

// A grabber that, like the shared-memory one, writes its pictures into a
// block it lends, until it has to make a new one. Every pixel of grab k
// holds k in B, G and R, alpha 0; halfway through a picture it gives other
// threads a chance to look at the half-written block.
class LendingGrabber final : public ScreenGrabber {
public:
    LendingGrabber(std::int32_t w, std::int32_t h) { renew(w, h); }
    void renew(std::int32_t w, std::int32_t h) {
        image_ = ScreenImage{nullptr, w, h, static_cast<std::size_t>(w) * 4};
        memory_.size = image_.stride * static_cast<std::size_t>(h);
        memory_.block = std::make_shared<std::uint8_t[]>(memory_.size);
        image_.bgra = memory_.block.get();
    }
    void lend(bool on) { lend_ = on; }
    std::function<void()> halfway = [] {};

    const ScreenImage* grab() override {
        ++grabs_;
        const std::uint8_t v = static_cast<std::uint8_t>(grabs_);
        for (std::int32_t y = 0; y < image_.height; ++y) {
            if (y == image_.height / 2) halfway();
            std::uint8_t* row = memory_.block.get() + static_cast<std::size_t>(y) * image_.stride;
            for (std::int32_t x = 0; x < image_.width; ++x) {
                row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = v;
                row[4 * x + 3] = 0;
            }
        }
        return &image_;
    }
    ScreenMemory memory() const override { return lend_ ? memory_ : ScreenMemory{}; }
    PlatformError error() const override { return {}; }
    bool slow_path() const override { return false; }
    bool display_lost() const override { return false; }
    const std::uint8_t* block() const { return memory_.block.get(); }

private:
    ScreenImage image_;
    ScreenMemory memory_;
    bool lend_ = true;
    unsigned grabs_ = 0;
};

// Time that moves only when told to.
struct ManualTicks final : TickSource {
    std::int64_t t = 0;
    std::int64_t now_ns() override { return t; }
    void sleep_until_ns(std::int64_t deadline) override { t = std::max(t, deadline); }
};
constexpr std::int64_t kSlow = 8'000'000;

TEST(CaptureGrab, ALentBlockBecomesThePictureUntilTheGrabberMakesANewOne) {
    SharedFrame s{gpu_device_create(ScreenSize{8, 6}), std::make_shared<FrameSignal>(), 8, 6};
    LendingGrabber g(8, 6);
    ManualTicks ticks;
    CaptureGrabState st;
    const auto grab = [&] { return capture_grab(g, s, st, ticks, kSlow); };

    ASSERT_NE(grab(), nullptr);
    EXPECT_TRUE(st.in_place);
    EXPECT_EQ(s.device->frame.pixels.data(), g.block());  // no copy of its own
    EXPECT_EQ(at(*s.device, 7, 5), (std::array<std::uint8_t, 4>{1, 1, 1, 255}));
    ASSERT_NE(grab(), nullptr);
    EXPECT_EQ(at(*s.device, 0, 0), (std::array<std::uint8_t, 4>{2, 2, 2, 255}));
    EXPECT_EQ(s.signal->frames_arrived.load(), 2u);

    // The monitor shrank: the grabber lets go of its block and grabs into a
    // smaller one. The picture keeps the old block, with the new top-left.
    const std::uint8_t* old_block = g.block();
    g.renew(4, 3);
    ASSERT_NE(grab(), nullptr);
    EXPECT_FALSE(st.in_place);
    EXPECT_EQ(s.device->frame.pixels.data(), old_block);
    EXPECT_EQ(at(*s.device, 3, 2), (std::array<std::uint8_t, 4>{3, 3, 3, 255}));
    EXPECT_EQ(at(*s.device, 4, 2), (std::array<std::uint8_t, 4>{2, 2, 2, 255}));
    EXPECT_EQ(s.signal->frames_arrived.load(), 3u);

    // Back to the whole size in a new block: that one becomes the picture.
    g.renew(8, 6);
    ASSERT_NE(grab(), nullptr);
    EXPECT_TRUE(st.in_place);
    EXPECT_EQ(s.device->frame.pixels.data(), g.block());
    EXPECT_EQ(at(*s.device, 7, 5), (std::array<std::uint8_t, 4>{4, 4, 4, 255}));

    // Memory that may not be kept is copied, into the block the picture has.
    g.renew(8, 6);
    g.lend(false);
    st.in_place = false;
    const std::uint8_t* kept = s.device->frame.pixels.data();
    ASSERT_NE(grab(), nullptr);
    EXPECT_FALSE(st.in_place);
    EXPECT_EQ(s.device->frame.pixels.data(), kept);
    EXPECT_EQ(at(*s.device, 7, 5), (std::array<std::uint8_t, 4>{5, 5, 5, 255}));
    EXPECT_EQ(s.signal->frames_arrived.load(), 5u);
}

// A display that answers slowly would keep the frame clock waiting on the
// lock: after a few slow grabs in a row the picture gets its own block back
// and the grabs are copied in, outside the lock, from then on.
TEST(CaptureGrab, SlowGrabsInARowGiveThePictureItsOwnBlockAgain) {
    SharedFrame s{gpu_device_create(ScreenSize{8, 6}), std::make_shared<FrameSignal>(), 8, 6};
    LendingGrabber g(8, 6);
    ManualTicks ticks;
    std::int64_t grab_takes = 0;
    g.halfway = [&] { ticks.t += grab_takes; };
    CaptureGrabState st;
    ASSERT_NE(capture_grab(g, s, st, ticks, kSlow), nullptr);  // taken over
    ASSERT_TRUE(st.in_place);

    // Slow, slow, fast, slow, slow: never three in a row.
    for (std::int64_t takes : {kSlow + 1, kSlow + 1, kSlow, kSlow + 1, kSlow + 1}) {
        grab_takes = takes;
        ASSERT_NE(capture_grab(g, s, st, ticks, kSlow), nullptr);
        EXPECT_TRUE(st.in_place);
        EXPECT_EQ(s.device->frame.pixels.data(), g.block());
    }
    ASSERT_NE(capture_grab(g, s, st, ticks, kSlow), nullptr);  // the third in a row
    EXPECT_FALSE(st.in_place);
    EXPECT_NE(s.device->frame.pixels.data(), g.block());
    EXPECT_EQ(at(*s.device, 7, 5), (std::array<std::uint8_t, 4>{7, 7, 7, 255}));  // the same picture

    // From then on every grab is copied, however fast.
    grab_takes = 0;
    const std::uint8_t* own = s.device->frame.pixels.data();
    ASSERT_NE(capture_grab(g, s, st, ticks, kSlow), nullptr);
    EXPECT_FALSE(st.in_place);
    EXPECT_EQ(s.device->frame.pixels.data(), own);
    EXPECT_EQ(at(*s.device, 0, 0), (std::array<std::uint8_t, 4>{8, 8, 8, 255}));
    EXPECT_EQ(s.signal->frames_arrived.load(), 8u);
}

// A reader of the shared picture, holding the lock as every reader does,
// never sees a picture the grabber is still writing into it. Halfway through
// every grab the grabber stops and has another thread try to read, and waits
// for that try to end: each grab meets a reader while it is half written,
// however the threads are scheduled. A reader that gets in then must find a
// whole picture. (The first grab writes a block that is not yet the shared
// picture.)
TEST(CaptureConcurrency, ReadersNeverSeeAHalfWrittenPicture) {
    constexpr std::uint32_t kW = 64, kH = 48;
    constexpr int kGrabs = 100;
    SharedFrame s{gpu_device_create(ScreenSize{kW, kH}), std::make_shared<FrameSignal>(), kW, kH};
    LendingGrabber g(kW, kH);

    std::mutex m;
    std::condition_variable cv;
    int asked = 0, answered = 0;
    bool done = false;
    int overlaps = 0;  // tries made while the grab wrote the shared picture
    int torn = 0;
    g.halfway = [&] {
        if (s.device->frame.pixels.data() == g.block()) ++overlaps;
        std::unique_lock l(m);
        ++asked;
        cv.notify_all();
        cv.wait(l, [&] { return answered == asked; });
    };
    std::thread reader([&] {
        std::unique_lock l(m);
        for (;;) {
            cv.wait(l, [&] { return done || answered < asked; });
            if (answered == asked) return;
            l.unlock();
            // A blocking lock would wait for the grab, which waits for this.
            if (s.device->context_lock.try_lock()) {
                const FrameStore& f = s.device->frame;
                const std::uint8_t top = f.pixels[0];
                const std::uint8_t bottom = f.pixels[(kH - 1) * f.stride + (kW - 1) * 4];
                s.device->context_lock.unlock();
                if (top != bottom) ++torn;
            }
            l.lock();
            ++answered;
            cv.notify_all();
        }
    });
    CaptureGrabState st;
    const std::int64_t never_slow = std::numeric_limits<std::int64_t>::max();
    for (int k = 0; k < kGrabs; ++k) {
        if (!capture_grab(g, s, st, tick_source_monotonic(), never_slow)) {
            ADD_FAILURE() << "grab " << k << " failed";
            break;
        }
    }
    {
        std::lock_guard l(m);
        done = true;
    }
    cv.notify_all();
    reader.join();
    EXPECT_TRUE(st.in_place);
    EXPECT_EQ(answered, kGrabs);
    EXPECT_EQ(overlaps, kGrabs - 1);  // every grab after the one that took the block over
    EXPECT_EQ(torn, 0);
}

TEST(CaptureStart, NoDisplayGivesTheTexts) {
    CaptureSizesResult m = capture_monitor_size(":9876", std::nullopt);
    EXPECT_FALSE(m.ok);
    EXPECT_EQ(m.error.rfind("No se encontró el monitor: ", 0), 0u) << m.error;
    CaptureStartResult c = capture_start(":9876", gpu_device_create(ScreenSize{64, 32}), 30, nullptr);
    EXPECT_FALSE(c.capture);
    EXPECT_EQ(c.error.rfind("No se pudo iniciar la captura de pantalla: ", 0), 0u) << c.error;
}

}  // namespace
}  // namespace corvane
