// Screen capture and the shared frame: the capture and output sizes, the one
// BGRA picture that capture writes and the frame clock and detectors read, and
// the capture thread "crvn-captura".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "platform/screen.h"
#include "recording/tick_source.h"

namespace corvane {

// The picture's bytes: a block of its own, or the memory the screen grabber
// writes into (the segment the display server fills), which stays mapped
// while the frame points at it.
class FramePixels {
public:
    FramePixels() = default;
    explicit FramePixels(std::size_t size);  // zeroed
    FramePixels(std::shared_ptr<std::uint8_t[]> bytes, std::size_t size)
        : bytes_(std::move(bytes)), size_(size) {}
    std::uint8_t* data() { return bytes_.get(); }
    const std::uint8_t* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    std::uint8_t* begin() { return data(); }
    std::uint8_t* end() { return data() + size_; }
    std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
    std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }

private:
    std::shared_ptr<std::uint8_t[]> bytes_;
    std::size_t size_ = 0;
};

// The newest picture, B G R A bytes, width × height, rows of `stride` bytes.
// Alpha is always 255.
struct FrameStore {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t stride = 0;
    FramePixels pixels;
};

// The recorder's shared picture and the lock that every reader and writer of
// it takes: capture writes it, the frame clock converts it, the detectors copy
// regions of it. Hold the lock only for one grab, copy or conversion.
struct DeviceContextLock {
    std::mutex context_lock;
    FrameStore frame;  // guarded by context_lock
};

// Written only by the capture; read without a lock.
struct FrameSignal {
    std::atomic<std::uint64_t> frames_arrived{0};  // copied frames only
    std::atomic<std::uint8_t> frame_available{0};  // 1 from the first copy on, never cleared
};

struct SharedFrame {
    std::shared_ptr<DeviceContextLock> device;
    std::shared_ptr<FrameSignal> signal;
    std::uint32_t width = 0;   // the capture target's size
    std::uint32_t height = 0;
};

struct CaptureSizes {
    ScreenSize capture;  // the monitor's size rounded down to even
    ScreenSize output;   // the recorded video's size
};

// Pure size rule: the capture size is the monitor's, each side rounded down to
// even; with a target height below it, the output keeps the monitor's aspect.
CaptureSizes capture_sizes(ScreenSize monitor, std::optional<std::uint32_t> target_height);

struct CaptureSizesResult {
    bool ok = false;
    CaptureSizes sizes;
    std::string error;  // "No se encontró el monitor: {}"
};
CaptureSizesResult capture_monitor_size(const std::string& display,
                                        std::optional<std::uint32_t> target_height);

// The shared record with a black picture of the capture size.
std::shared_ptr<DeviceContextLock> gpu_device_create(ScreenSize capture);

// Copies the top-left part of `image` that fits the capture target into it,
// under the lock, alpha forced to 255; then raises the signal. An image with a
// side of 0 or less changes nothing.
void capture_on_frame_arrived(SharedFrame& shared, const ScreenImage& image);

// What the capture thread carries from one grab to the next.
struct CaptureGrabState {
    // The shared picture is the grabber's own memory: each grab writes it
    // with the lock held.
    bool in_place = false;
    // Grabs under the lock took too long in a row: copy from now on.
    bool copy_only = false;
    std::uint32_t slow_in_a_row = 0;
};
inline constexpr std::uint32_t kSlowGrabsBeforeCopying = 3;

// One grab into the shared picture; null when the grab failed (the grabber's
// error() says why). A grab whose memory can be kept and has the picture's
// exact layout becomes the shared picture itself: the capture then keeps no
// copy of its own, and each later grab writes the picture with the lock held,
// so no reader ever sees one half written. Any other grab is copied in
// (capture_on_frame_arrived), as is one that lands elsewhere because the
// grabber had to make new memory. A display that keeps the lock held longer
// than `slow_ns` for kSlowGrabsBeforeCopying grabs in a row would hold the
// frame clock back with it: the picture gets memory of its own again, and
// grabs are copied in from then on.
const ScreenImage* capture_grab(ScreenGrabber& grabber, SharedFrame& shared, CaptureGrabState& state,
                                TickSource& time, std::int64_t slow_ns);

// The running capture thread. Destroying it stops the thread and waits.
class RunningCapture {
public:
    RunningCapture(std::shared_ptr<FrameSignal> signal, std::shared_ptr<std::atomic<bool>> stop,
                   std::thread thread);
    ~RunningCapture();
    RunningCapture(const RunningCapture&) = delete;
    RunningCapture& operator=(const RunningCapture&) = delete;
    const std::shared_ptr<FrameSignal>& signal() const { return signal_; }

private:
    std::shared_ptr<FrameSignal> signal_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::thread thread_;
};

struct CaptureStartResult {
    std::unique_ptr<RunningCapture> capture;  // null on failure
    std::string error;                        // "No se pudo iniciar la captura de pantalla: {}"
};

// Starts "crvn-captura": it grabs `display` at absolute deadlines every 1/fps s
// and copies each picture into the shared record, until `quit` is set. A lost
// display is logged and sets `quit`.
CaptureStartResult capture_start(const std::string& display, std::shared_ptr<DeviceContextLock> device,
                                 std::uint32_t fps, std::shared_ptr<QuitFlag> quit);

}  // namespace corvane
