// Underscores between the parts of a player's name that no reading kept. A
// name's underscore is a thin stroke under the baseline; soft or small text
// leaves it dimmer than the letters, under the colour table's white and the
// prefilter's contrast, and the recogniser then reads "VORTEX 21" where the
// card shows "VORTEX_21". The stroke is still there in the captured pixels,
// in the gap between the two words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "detection/ocr.h"
#include "platform/ocr.h"

namespace corvane {

// How bright a B, G, R, A pixel is in one of its colour channels (0 blue,
// 1 green, 2 red) or, for `kGreyLevel`, in grey. A name's strokes are looked
// for in whichever its letters stand out most: a death card's red killer is
// barely brighter than a dark scene in grey.
constexpr int kGreyLevel = 3;
inline int separators_pixel_level(const std::uint8_t* bgra_pixel, int measure) {
    const std::uint8_t* p = bgra_pixel;
    return measure == kGreyLevel ? (p[0] + 5 * p[1] + 2 * p[2]) / 8 : int{p[measure]};
}

// A gap between two words of one line, in pixels of a B, G, R, A picture of
// `width` × `height`: from the right edge of the left word to the left edge
// of the right one, the words' text standing from `top` to `bottom`, and the
// left and right words' spans (to tell a stroke of the gap's own from a line
// that runs under the words as well).
struct WordGap {
    float left_word_left = 0;
    float left = 0;
    float right = 0;
    float right_word_right = 0;
    float top = 0;
    float bottom = 0;
};

// Whether the gap holds an underscore: a thin bright stroke across most of
// the gap at the foot of the text, over a quiet background, that does not
// run on under the middle of both words. Bright in grey or in the colour
// channel where the words stand out most over the gap (a red name's).
bool separators_underscore_in_gap(const std::uint8_t* bgra, std::uint32_t width,
                                  std::uint32_t height, const WordGap& gap);

// The name with '_' put in after the given counts of its code points,
// counted in `read`, the name as the words gave it without separators.
// `name` is the name finally taken (perhaps from another reading); the
// underscores go in only where it has as many code points as `read`, so that
// the counts fall between the same characters. Counts out of range are
// skipped.
std::string separators_insert(std::string_view name, std::string_view read,
                              const std::vector<std::size_t>& after);

// The name's words on a card's line (the label's words first, then the
// name's), in pixels of the picture: the code point counts after which the
// name, read as the words' texts joined, shows an underscore in the gap
// between two words, or between two characters of one word where the
// recogniser says where they stand.
// Empty when the label does not take whole words or the name's words carry
// anything but letters and digits.
std::vector<std::size_t> separators_underscores(const std::uint8_t* bgra, std::uint32_t width,
                                                std::uint32_t height,
                                                const std::vector<OcrWord>& words,
                                                std::string_view label, std::string& read);

// The words with their boxes moved from frame pixels into the pixels of a
// region whose top left corner stands at (x, y) of the frame.
std::vector<OcrWord> separators_words_in_region(std::vector<OcrWord> words, float x, float y);

// The same for words that are all the name's (a killfeed name, with no
// label before it).
std::vector<std::size_t> separators_underscores_in_name(const std::uint8_t* bgra,
                                                        std::uint32_t width, std::uint32_t height,
                                                        std::span<const OcrWord> words,
                                                        std::string& read);

// The one road every caller takes: the underscores a name's captured pixels
// show that its reading dropped, found once and put into whichever reading
// of the name is finally kept.
struct SeenUnderscores {
    std::string read;                // the name's words joined, as read
    std::vector<std::size_t> after;  // code point counts of `read` (see separators_insert)
    bool any() const { return !after.empty(); }
    // `name` with the underscores put in (see separators_insert).
    std::string put_in(std::string_view name) const { return separators_insert(name, read, after); }
};

// The underscores in the gaps of the name read from `words` (boxes in frame
// pixels) on the captured B, G, R, A pixels of `region`: on a card's line the
// `label`'s words come first and the name's follow; with an empty label
// (the killfeed's segments) all the words are the name's.
SeenUnderscores separators_underscores_seen(const std::uint8_t* captured, const Region& region,
                                            const std::vector<OcrWord>& words,
                                            std::string_view label);

}  // namespace corvane
