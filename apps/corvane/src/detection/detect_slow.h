// The slow detector pass "crvn-detector-lento": every 500 ms, while detection
// is on and the game is in front, it reads the larger regions of the left half
// of the screen that the fast pass cannot afford: the killfeed (killer and
// victim pairs), the mode and map chosen in the menu, and the mode on the
// objectives screen. It decides nothing: it leaves its readings in the shared
// GameContext for the classifier.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "detection/detect.h"
#include "detection/game_context.h"
#include "detection/ocr.h"

namespace corvane {

inline constexpr auto kSlowPeriod = std::chrono::milliseconds(500);

struct SlowRegions {
    Region killfeed;    // A
    Region menu;        // B
    Region objectives;  // C
};

// The three regions for a W × H frame, in single-precision arithmetic, inside
// the frame.
SlowRegions slow_regions(std::uint32_t width, std::uint32_t height);

// Makes the killfeed region's names black on white before recognition: each
// pixel's brightest channel, then the local-contrast filter of
// `ocr_prefilter_region`, then every black shape taller than 0.035 H, wider
// than 0.25 H or of fewer pixels than (0.004 H)² (H the frame's height)
// turned white, except a small one level between two letter-sized shapes of
// its row, each closer than its own height (a name's dot, underscore or
// hyphen). Pixels are B, G, R, A.
void slow_prepare_killfeed(std::uint8_t* pixels, std::size_t byte_count, std::uint32_t width,
                           std::uint32_t height, std::uint32_t frame_height);

// Puts back into the killfeed's segments the underscores the prefilter took
// out of small names: where the captured B, G, R, A pixels of `region` show
// one between two of a segment's words or two of its characters (a segment
// of letters and digits only), its text becomes its words joined with the
// underscores in.
void slow_killfeed_underscores(const std::uint8_t* captured, const Region& region,
                               std::vector<OcrLine>& segments);

// Killer/victim pairs from the killfeed's gap-split segments: segments grouped
// into rows (y within 0.008 H of the row's first), each row's word-like texts
// left to right, first and last as the pair; a segment after the row's first
// whose words the recogniser scores below 30 on average is left out. Rows with
// one text, with the same name on both sides, or repeating a pair already
// found, give none.
std::vector<KillfeedPair> slow_killfeed_pairs(const std::vector<OcrLine>& segments,
                                              std::uint32_t frame_height);

// The mode chosen in the menu and the map shown just under it.
std::optional<MenuSelection> slow_menu_selection(const std::vector<OcrLine>& lines,
                                                 std::uint32_t frame_height);

// The mode on the objectives screen and the longest text just above it.
std::optional<ObjectivesReading> slow_objectives(const std::vector<OcrLine>& lines,
                                                 std::uint32_t frame_height);

struct SlowEnv {
    std::function<DetectorInstant()> now = [] { return DetectorClock::now(); };
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
    };
    std::function<void(std::string_view)> log;
    std::atomic<bool>* enabled = &DetectorEnabledFlag;
    std::atomic<bool>* in_front = &GameInFrontFlag;
};

struct SlowStaging {
    StagingRegion killfeed;
    StagingRegion menu;
    StagingRegion objectives;
};

// Everything the slow thread holds.
struct SlowPass {
    SlowEnv env;
    std::unique_ptr<OcrEngine> ocr;
    // Remakes `ocr` after it was given back; null in tests that hand one over.
    OcrMaker make_ocr;
    DetectorInstant last_reading{};
    SlowStaging staging;
    SharedFrame frame;
    CoveredRects covered;
    std::shared_ptr<GameContext> game_context;
    std::shared_ptr<MenuState> menu_state;
    std::uint32_t cycle = 0;
    bool failure_reported = false;
};

// One cycle after its sleep: nothing unless detection is on and the game is in
// front (the recogniser is given back after a while of that); else the regions
// due, then one publication. A cycle that fails
// inside publishes nothing (the first such failure is logged).
void slow_cycle(SlowPass& pass);

// The staging buffers for the frame's size; false when one cannot be made.
bool slow_prepare(SlowPass& pass);

struct SlowStart {
    SlowEnv env;
    std::function<std::unique_ptr<OcrEngine>()> make_ocr = [] { return ocr_create_engine(); };
    SharedFrame frame;
    CoveredRects covered;
    std::shared_ptr<GameContext> game_context;
    std::shared_ptr<MenuState> menu_state;
    std::shared_ptr<QuitFlag> quit;
};

// The thread body; returns when `quit` is set, or at once when it has no OCR
// engine or buffers (the detector thread reports a missing engine).
void detector_slow_run(SlowStart start);

}  // namespace corvane
