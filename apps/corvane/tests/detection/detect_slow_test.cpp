// The slow pass: killfeed pairs, menu mode and map, objectives screen, and
// one cycle end to end with a scripted recogniser over a real shared frame.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "detection/detect_slow.h"

namespace corvane {
namespace {

constexpr std::uint32_t kSlowH = 1080;

TEST(SlowKillfeed, PairsFromRowsOfSegments) {
    const std::vector<OcrLine> segments = {
        // Row 1 (given right segment first): a pair.
        {"SHADOWFOX", 500, 400},
        {"PLAYERONE", 100, 402},
        // Row 2: one segment only.
        {"NIGHTOWL", 100, 440},
        // Row 3: the same name on both sides (clan tag and id differ).
        {"[ABC]Fox#12", 100, 480},
        {"fox", 400, 481},
        // Row 4: a repeat of row 1 in the same cycle.
        {"PLAYERONE", 100, 520},
        {"SHADOWFOX", 500, 521},
        // Row 5: icon junk between the names is dropped by the word filter.
        {"RAVEN77", 100, 560},
        {"»", 250, 560},
        {"12", 300, 561},
        {"EMBER", 450, 559},
    };
    const auto pairs = slow_killfeed_pairs(segments, kSlowH);
    EXPECT_EQ(pairs, (std::vector<KillfeedPair>{{"PLAYERONE", "SHADOWFOX"}, {"RAVEN77", "EMBER"}}));
    // Rows 8.64 px apart at 1080p are two rows; 8 px apart, one.
    EXPECT_EQ(slow_killfeed_pairs({{"ALPHA", 100, 400}, {"BRAVO", 400, 408.7f}}, kSlowH).size(),
              0u);
    EXPECT_EQ(slow_killfeed_pairs({{"ALPHA", 100, 400}, {"BRAVO", 400, 408}}, kSlowH).size(), 1u);
}

// A segment whose words the recogniser scores `sure` on average (one word
// per space-separated part of the text, each scored `sure`).
OcrLine scored(std::string text, float x, float y, float sure) {
    OcrLine line{text, x, y};
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t space = std::min(text.find(' ', from), text.size());
        OcrWord w{text.substr(from, space - from), x, y, 10, 10};
        w.confidence = sure;
        line.words.push_back(std::move(w));
        from = space + 1;
    }
    return line;
}

// What the recogniser doubts after a row's first text is no victim: a word
// of the scene beyond the plate, a name too soft to read. The killer's text
// counts however it scored.
TEST(SlowKillfeed, ADoubtfulTextAfterTheKillerIsNoVictim) {
    struct Case {
        const char* what;
        std::vector<OcrLine> row;
        std::vector<KillfeedPair> want;
    };
    const Case cases[] = {
        {"junk beyond the plate",
         {scored("PLAYERONE", 100, 400, 91), scored("CÓNDOR", 380, 400, 97),
          scored("coN", 760, 401, 0)},
         {{"PLAYERONE", "CÓNDOR"}}},
        {"a misread victim",
         {scored("PLAYERONE", 100, 400, 92), scored("Jong", 500, 402, 0)},
         {}},
        {"a killer with a stray sign",
         {scored("/PLAYERONE", 100, 400, 28), scored("HÉCTOR_LP", 380, 400, 92)},
         {{"/PLAYERONE", "HÉCTOR_LP"}}},
        {"the average of a victim's words decides",
         {scored("PLAYERONE", 100, 400, 90), scored("PANDA ROJO", 380, 400, 40),
          scored("rT X", 600, 400, 20)},
         {{"PLAYERONE", "PANDAROJO"}}},
        {"a recogniser that gives no score",
         {OcrLine{"PLAYERONE", 100, 400, {OcrWord{"PLAYERONE", 100, 400, 10, 10}}},
          OcrLine{"SHADOWFOX", 400, 400, {OcrWord{"SHADOWFOX", 400, 400, 10, 10}}}},
         {{"PLAYERONE", "SHADOWFOX"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(slow_killfeed_pairs(c.row, kSlowH), c.want) << c.what;
}

// A picture for the killfeed's preparation, and what it must leave where.
struct Probe {
    const char* what;
    std::uint32_t x, y;
    std::uint8_t want;  // 0 kept as text, 255 dropped
};
struct Canvas {
    Canvas(std::uint32_t width, std::uint32_t height)
        : w(width), h(height), px(std::size_t{width} * height * 4) {}
    void fill(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1,
              std::uint8_t b, std::uint8_t g, std::uint8_t r) {
        for (std::uint32_t y = y0; y < y1; ++y)
            for (std::uint32_t x = x0; x < x1; ++x) {
                std::uint8_t* p = px.data() + (std::size_t{y} * w + x) * 4;
                p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
            }
    }
    void prepare_and_expect(std::initializer_list<Probe> probes) {
        slow_prepare_killfeed(px.data(), px.size(), w, h, kSlowH);
        for (const Probe& c : probes)
            EXPECT_EQ(px[(std::size_t{c.y} * w + c.x) * 4], c.want) << c.what;
    }
    std::uint32_t w, h;
    std::vector<std::uint8_t> px;
};

// A killfeed row as drawn at 1080p, on its see-through plate over snow: a
// white killer, a red victim and a cyan gamertag, each a letter-sized bar,
// and a light speck far smaller than a letter.
TEST(SlowKillfeed, PreparationKeepsNamesOfEveryColourAndDropsBarsAndSpecks) {
    Canvas c(700, 200);
    const auto fill = [&c](std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1,
                           std::uint8_t b, std::uint8_t g,
                           std::uint8_t r) { c.fill(x0, y0, x1, y1, b, g, r); };
    fill(0, 0, c.w, c.h, 240, 240, 240);     // snow
    fill(20, 80, 640, 112, 132, 132, 132);   // the plate
    fill(40, 89, 44, 103, 255, 255, 255);    // white
    fill(300, 89, 304, 103, 51, 56, 237);    // red
    fill(500, 89, 504, 103, 255, 217, 115);  // cyan
    fill(400, 95, 402, 97, 255, 255, 255);   // a speck of the scene's grain
    c.prepare_and_expect({{"white name", 42, 96, 0},
                          {"red name", 302, 96, 0},
                          {"cyan name", 502, 96, 0},
                          {"plate", 200, 96, 255},
                          {"speck", 400, 95, 255},
                          {"snow just above the plate", 300, 78, 255},
                          {"snow just below the plate", 300, 113, 255},
                          {"open snow", 300, 10, 255}});
}

// "ÁB_C.D" at 1080p on a dark plate: the accent, the underscore and the dot
// of the name are smaller than the grain limit and stay, just over a letter
// or level between letters; the same marks alone on the plate, above the row
// or far after its last letter, and a speck well over a letter, are grain.
TEST(SlowKillfeed, PreparationKeepsTheMarksInsideANameOnly) {
    Canvas c(400, 120);
    const auto fill = [&c](std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1,
                           std::uint8_t v) { c.fill(x0, y0, x1, y1, v, v, v); };
    fill(0, 0, c.w, c.h, 40);                                                  // the plate
    for (std::uint32_t x : {40u, 52u, 76u, 94u}) fill(x, 50, x + 4, 64, 255);  // letters
    fill(59, 64, 67, 66, 255);    // underscore under the foot, between 2nd and 3rd
    fill(85, 61, 88, 64, 255);    // dot on the foot, between 3rd and 4th
    fill(200, 64, 208, 66, 255);  // an underscore alone
    fill(59, 30, 67, 32, 255);    // the same above the row
    fill(120, 61, 123, 64, 255);  // a dot far after the last letter
    fill(40, 45, 43, 47, 255);    // the accent just over the first letter
    fill(94, 38, 96, 40, 255);    // a speck well over the last letter
    c.prepare_and_expect({{"letter", 42, 56, 0},
                          {"underscore in the name", 63, 64, 0},
                          {"dot in the name", 86, 62, 0},
                          {"underscore alone", 204, 64, 255},
                          {"mark above the row", 63, 30, 255},
                          {"dot after the name", 121, 62, 255},
                          {"accent over a letter", 41, 46, 0},
                          {"speck well over a letter", 95, 39, 255}});
}

TEST(SlowMenu, ModeAndTheMapJustBelowIt) {
    const std::vector<OcrLine> menu = {
        {"PLAY", 300, 600},
        {"RESURGENCE QUADS", 300, 700},
        {"COPPER HARBOR", 310, 740},
    };
    EXPECT_EQ(slow_menu_selection(menu, kSlowH),
              (MenuSelection{"Resurgimiento Quads", std::string("Copper Harbor")}));

    struct Case {
        const char* below;
        float dy, dx;
        bool map;
    };
    const Case cases[] = {
        {"MAP ROTATION", 40, 0, false},          {"MAP", 40, 0, false},  // 3 letters
        {"THE OLD COPPER HARBOR", 40, 0, false},                         // 4 words
        {"COPPER HARBOR", 65, 0, false},                                 // 0.06 H = 64.8 below
        {"COPPER HARBOR", 0, 0, false},                                  // level with it, not below
        {"COPPER HARBOR", 40, 270, false},                               // 0.25 H across
        {"COPPER HARBOR", 64, 269, true},
    };
    for (const Case& c : cases) {
        const std::vector<OcrLine> lines = {{"RESURGENCE QUADS", 300, 700},
                                            {c.below, 300 + c.dx, 700 + c.dy}};
        const auto sel = slow_menu_selection(lines, kSlowH);
        ASSERT_TRUE(sel) << c.below;
        EXPECT_EQ(sel->map.has_value(), c.map) << c.below << " " << c.dy << " " << c.dx;
    }
    EXPECT_FALSE(slow_menu_selection({{"COPPER HARBOR", 300, 700}}, kSlowH));
}

TEST(SlowObjectives, ModeAndTheLongestTextAboveIt) {
    const std::vector<OcrLine> lines = {
        {"VERDANSK", 300, 60},          {"AL   MAZRAH  NORTH", 320, 70}, {"!!", 300, 75},
        {"RESURGENCE TRIOS", 300, 100}, {"FAR AWAY TEXT", 700, 80},
    };
    EXPECT_EQ(slow_objectives(lines, kSlowH),
              (ObjectivesReading{"Resurgimiento Tríos", std::string("AL MAZRAH NORTH")}));
    EXPECT_EQ(slow_objectives({{"RESURGENCE TRIOS", 300, 100}}, kSlowH),
              (ObjectivesReading{"Resurgimiento Tríos", std::nullopt}));
}

TEST(SlowContext, PublishingReplacesReadingsAndCapsThePairs) {
    GameContext ctx;
    SlowReading first;
    first.menu_selection = MenuSelection{"Resurgimiento Quads", std::nullopt};
    for (int i = 0; i < 50; ++i) first.killfeed_pairs.push_back({fmt::format("K{}", i), "V"});
    game_context_publish(ctx, first);
    SlowReading second;
    second.duration_ms = 80;
    for (int i = 50; i < 80; ++i) second.killfeed_pairs.push_back({fmt::format("K{}", i), "V"});
    game_context_publish(ctx, second);
    GameContextValue v = game_context_take(ctx);
    ASSERT_EQ(v.killfeed_pairs.size(), kKillfeedPairsCap);
    EXPECT_EQ(v.killfeed_pairs.front().first, "K16");  // the oldest were dropped
    EXPECT_EQ(v.killfeed_pairs.back().first, "K79");
    EXPECT_TRUE(v.menu_selection);  // not replaced by a cycle without one
    EXPECT_EQ(v.slow_ms, 80u);
    v = game_context_take(ctx);
    EXPECT_TRUE(v.killfeed_pairs.empty());
    EXPECT_FALSE(v.menu_selection);
}

// Gives words by the size of the picture it is shown, so each region has its
// own text; can be told to throw.
struct RegionOcr : OcrEngine {
    bool fail = false;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
    OcrWordsResult recognize(const std::uint8_t*, std::uint32_t w, std::uint32_t h) override {
        if (fail) throw std::runtime_error("roto");
        seen.emplace_back(w, h);
        const SlowRegions r = slow_regions(1920, 1080);
        OcrWordsResult out{true, {}, {}};
        if (w == r.killfeed.width && h == r.killfeed.height) {
            out.words = {{"PLAYERONE", 20, 100, 180, 22}, {"SHADOWFOX", 400, 100, 180, 22}};
        } else if (w == r.menu.width) {
            out.words = {{"RESURGENCE", 40, 100, 200, 24},
                         {"QUADS", 250, 100, 100, 24},
                         {"COPPER", 40, 140, 120, 20},
                         {"HARBOR", 170, 140, 120, 20}};
        }
        return out;
    }
    const std::string& language() const override { return lang; }
    std::string lang = "eng";
};

class SlowCycleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        p.env.log = [this](std::string_view m) { log.emplace_back(m); };
        p.env.enabled = &enabled;
        p.env.in_front = &in_front;
        auto o = std::make_unique<RegionOcr>();
        ocr = o.get();
        p.ocr = std::move(o);
        p.frame.device = gpu_device_create(ScreenSize{1920, 1080});
        p.frame.width = 1920;
        p.frame.height = 1080;
        p.game_context = std::make_shared<GameContext>();
        p.menu_state = std::make_shared<MenuState>();
        ASSERT_TRUE(slow_prepare(p));
    }
    SlowPass p;
    RegionOcr* ocr = nullptr;
    std::vector<std::string> log;
    std::atomic<bool> enabled{true};
    std::atomic<bool> in_front{true};
};

TEST_F(SlowCycleTest, OutsideTheMenuTheKillfeedIsReadEveryCycle) {
    slow_cycle(p);
    slow_cycle(p);
    slow_cycle(p);  // n = 3: the objectives too
    const SlowRegions r = slow_regions(1920, 1080);
    ASSERT_EQ(ocr->seen.size(), 4u);
    EXPECT_EQ(ocr->seen[3], std::make_pair(r.objectives.width, r.objectives.height));
    const GameContextValue v = game_context_take(*p.game_context);
    EXPECT_EQ(v.killfeed_pairs, (std::vector<KillfeedPair>(3, {"PLAYERONE", "SHADOWFOX"})));
    EXPECT_FALSE(v.menu_selection);
}

TEST_F(SlowCycleTest, InTheMenuOnlyTheMenuRegionIsRead) {
    menu_state_set(*p.menu_state, true);
    slow_cycle(p);  // n = 1: the menu
    slow_cycle(p);  // n = 2: nothing
    ASSERT_EQ(ocr->seen.size(), 1u);
    const GameContextValue v = game_context_take(*p.game_context);
    EXPECT_TRUE(v.killfeed_pairs.empty());
    EXPECT_EQ(v.menu_selection,
              (MenuSelection{"Resurgimiento Quads", std::string("Copper Harbor")}));
}

TEST_F(SlowCycleTest, NothingWhileOffOrNotInFrontAndFailuresLoggedOnce) {
    enabled = false;
    slow_cycle(p);
    enabled = true;
    in_front = false;
    slow_cycle(p);
    EXPECT_TRUE(ocr->seen.empty());
    EXPECT_EQ(p.cycle, 0u);
    in_front = true;
    ocr->fail = true;
    slow_cycle(p);
    slow_cycle(p);
    EXPECT_EQ(log, std::vector<std::string>{"\n[AVISO] Detector: una lectura falló y se omitió "
                                            "(el detector sigue funcionando)."});
    EXPECT_TRUE(game_context_take(*p.game_context).killfeed_pairs.empty());
    // A region that cannot be read is skipped without a word.
    ocr->fail = false;
    p.covered = [] { return std::vector<Region>{Region{0, 0, 1920, 1080}}; };
    slow_cycle(p);
    EXPECT_EQ(log.size(), 1u);
}

TEST_F(SlowCycleTest, TheRecogniserIsGivenBackAfterAMinuteAwayAndRemadeWhenTheGameIsBack) {
    DetectorInstant now{std::chrono::hours(1)};
    p.env.now = [&] { return now; };
    int made = 0;
    p.make_ocr = [&]() -> std::unique_ptr<OcrEngine> {
        ++made;
        auto o = std::make_unique<RegionOcr>();
        ocr = o.get();
        return o;
    };
    slow_cycle(p);
    EXPECT_EQ(ocr->seen.size(), 1u);
    in_front = false;
    for (int i = 0; i < 2 * 59; ++i, now += kSlowPeriod) slow_cycle(p);
    EXPECT_TRUE(p.ocr);
    for (int i = 0; i < 4; ++i, now += kSlowPeriod) slow_cycle(p);
    EXPECT_FALSE(p.ocr);
    EXPECT_EQ(made, 0);
    in_front = true;
    slow_cycle(p);
    EXPECT_EQ(made, 1);
    ASSERT_TRUE(p.ocr);
    EXPECT_EQ(ocr->seen.size(), 1u);  // the killfeed, read with the new one
    EXPECT_EQ(game_context_take(*p.game_context).killfeed_pairs.size(), 2u);
}

}  // namespace
}  // namespace corvane
