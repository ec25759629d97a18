// Underscores a name's readings dropped, found in the captured pixels of the
// gap between two of its words: small drawn fixtures of soft text.
#include "detection/separators.h"

#include <gtest/gtest.h>

#include <random>

namespace corvane {
namespace {

// A dark scene with two white "words" (solid blocks) on one line, and
// whatever a case adds in or around the gap between them.
struct Picture {
    static constexpr std::uint32_t kW = 120, kH = 40;
    std::vector<std::uint8_t> bgra = std::vector<std::uint8_t>(std::size_t{kW} * kH * 4, 0);
    Picture() {
        fill(0, 0, kW, kH, 26);
        fill(10, 10, 50, 30, 240);   // left word
        fill(70, 10, 110, 30, 240);  // right word
    }
    void fill(int x0, int y0, int x1, int y1, int v) { fill(x0, y0, x1, y1, v, v, v); }
    void fill(int x0, int y0, int x1, int y1, int r, int g, int b) {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                std::uint8_t* p = bgra.data() + (std::size_t(y) * kW + std::size_t(x)) * 4;
                p[0] = static_cast<std::uint8_t>(b);
                p[1] = static_cast<std::uint8_t>(g);
                p[2] = static_cast<std::uint8_t>(r);
                p[3] = 255;
            }
    }
    bool underscore() const {
        return separators_underscore_in_gap(bgra.data(), kW, kH, WordGap{10, 50, 70, 110, 10, 30});
    }
};

TEST(Separators, AnUnderscoreIsToldFromWhatElseAGapMayHold) {
    struct Case {
        const char* what;
        void (*draw)(Picture&);
        bool underscore;
    };
    const Case cases[] = {
        {"a dim stroke under the baseline across the gap",
         [](Picture& p) { p.fill(52, 32, 68, 34, 140); }, true},
        {"a bright stroke at the foot, one row thick",
         [](Picture& p) { p.fill(51, 29, 69, 30, 230); }, true},
        {"a stroke half the gap long, stopping short of the right word",
         [](Picture& p) { p.fill(51, 32, 61, 34, 140); }, true},
        {"a short stroke at the foot", [](Picture& p) { p.fill(55, 32, 61, 34, 140); }, false},
        {"nothing", [](Picture&) {}, false},
        {"a dot at the foot", [](Picture& p) { p.fill(58, 27, 62, 31, 230); }, false},
        {"a dash at mid height", [](Picture& p) { p.fill(53, 19, 67, 22, 230); }, false},
        {"a thick bar", [](Picture& p) { p.fill(51, 24, 69, 36, 200); }, false},
        {"a line running under both words", [](Picture& p) { p.fill(0, 32, Picture::kW, 34, 160); },
         false},
        {"a stroke too dim to be text", [](Picture& p) { p.fill(52, 32, 68, 34, 50); }, false},
        {"a stroke in a busy gap",
         [](Picture& p) {
             p.fill(52, 32, 68, 34, 140);
             std::mt19937 rng(7);
             for (int y = 15; y < 25; ++y)
                 for (int x = 52; x < 68; ++x)
                     if (rng() % 3 == 0) p.fill(x, y, x + 1, y + 1, 200);
         },
         false},
    };
    for (const Case& c : cases) {
        Picture p;
        c.draw(p);
        EXPECT_EQ(p.underscore(), c.underscore) << c.what;
    }
}

// A death card's killer is red: in grey its letters stand barely above a dark
// scene, in red well above it.
TEST(Separators, ARedNamesUnderscoreIsFoundInItsRed) {
    const auto red_words = [](Picture& p) {
        p.fill(10, 10, 50, 30, 235, 55, 50);
        p.fill(70, 10, 110, 30, 235, 55, 50);
    };
    Picture stroke;
    red_words(stroke);
    stroke.fill(52, 32, 68, 34, 150, 40, 40);
    EXPECT_TRUE(stroke.underscore());
    Picture bare;
    red_words(bare);
    EXPECT_FALSE(bare.underscore());
    // A stroke of the scene's own green in the gap is no part of the name.
    Picture green;
    red_words(green);
    green.fill(52, 32, 68, 34, 40, 150, 40);
    EXPECT_FALSE(green.underscore());
}

// Two letters whose boxes were cut close, the foot of a round letter in the
// narrow gap between them: no underscore.
TEST(Separators, ANarrowGapWithAFootIsNoUnderscore) {
    Picture p;
    p.fill(50, 10, 110, 30, 26);
    p.fill(54, 10, 94, 30, 240);
    p.fill(50, 31, 54, 33, 200);
    EXPECT_FALSE(separators_underscore_in_gap(p.bgra.data(), Picture::kW, Picture::kH,
                                              WordGap{10, 50, 54, 94, 10, 30}));
}

TEST(Separators, TheLineWordsGiveWhereTheNamesUnderscoresGo) {
    Picture p;
    p.fill(52, 32, 68, 34, 140);
    const auto word = [](const char* text, float left, float right) {
        return OcrWord{text, left, 10, right - left, 20};
    };
    std::string read;
    // The label's words, then the name's.
    auto after = separators_underscores(
        p.bgra.data(), Picture::kW, Picture::kH,
        {word("KILLED", 0, 4), word("BY", 5, 9), word("VORTEX", 10, 50), word("21", 70, 110)},
        "KILLED BY", read);
    EXPECT_EQ(read, "VORTEX21");
    EXPECT_EQ(after, (std::vector<std::size_t>{6}));
    EXPECT_EQ(separators_insert("VORTEX21", read, after), "VORTEX_21");
    // Counted in code points: a name taken from another reading with marks.
    after = separators_underscores(
        p.bgra.data(), Picture::kW, Picture::kH,
        {word("ELIMINATED", 0, 9), word("NANDU", 10, 50), word("22", 70, 110)}, "ELIMINATED", read);
    EXPECT_EQ(separators_insert("ÑANDÚ22", read, after), "ÑANDÚ_22");
    // A reading that already has a separator, or reads other letters, stays.
    EXPECT_EQ(separators_insert("ÑANDÚ_22", read, after), "ÑANDÚ_22");
    EXPECT_EQ(separators_insert("NANDU2", read, after), "NANDU2");
    // The two parts read as one word: the gap between two of its characters.
    OcrWord joined = word("VORTEX21", 10, 110);
    for (int i = 0; i < 6; ++i)
        joined.characters.emplace_back(10.0f + 40.0f * i / 6, 10.0f + 40.0f * (i + 1) / 6);
    joined.characters.emplace_back(70.0f, 90.0f);
    joined.characters.emplace_back(90.0f, 110.0f);
    after = separators_underscores(p.bgra.data(), Picture::kW, Picture::kH,
                                   {word("ELIMINATED", 0, 9), joined}, "ELIMINATED", read);
    EXPECT_EQ(read, "VORTEX21");
    EXPECT_EQ(after, (std::vector<std::size_t>{6}));
    // Without a box for every character nothing is looked for inside it.
    joined.characters.pop_back();
    EXPECT_TRUE(separators_underscores(p.bgra.data(), Picture::kW, Picture::kH,
                                       {word("ELIMINATED", 0, 9), joined}, "ELIMINATED", read)
                    .empty());
    // The label glued to the name's first word, or a word with a mark of its
    // own: the counts would not fall between the right characters.
    EXPECT_TRUE(separators_underscores(p.bgra.data(), Picture::kW, Picture::kH,
                                       {word("ELIMINATEDVORTEX", 0, 50), word("21", 70, 110)},
                                       "ELIMINATED", read)
                    .empty());
    EXPECT_TRUE(separators_underscores(
                    p.bgra.data(), Picture::kW, Picture::kH,
                    {word("ELIMINATED", 0, 9), word("(ORTEX", 10, 50), word("21", 70, 110)},
                    "ELIMINATED", read)
                    .empty());
}

}  // namespace
}  // namespace corvane
