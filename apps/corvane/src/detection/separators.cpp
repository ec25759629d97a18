#include "detection/separators.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "detection/hud.h"

namespace corvane {
namespace {

int level_of(const std::uint8_t* bgra, std::uint32_t width, int x, int y, int measure) {
    return separators_pixel_level(bgra + (std::size_t(y) * width + std::size_t(x)) * 4, measure);
}

int clamp_to(float v, std::uint32_t limit) {
    return std::clamp(static_cast<int>(std::lround(v)), 0, static_cast<int>(limit));
}

// The share of columns [x0, x1) of row y at or above `level`.
float bright_share(const std::uint8_t* bgra, std::uint32_t width, int x0, int x1, int y,
                   int level, int measure) {
    if (x1 <= x0) return 0.0f;
    int bright = 0;
    for (int x = x0; x < x1; ++x) bright += level_of(bgra, width, x, y, measure) >= level ? 1 : 0;
    return static_cast<float>(bright) / static_cast<float>(x1 - x0);
}

// The most consecutive columns of [x0, x1) of row y at or above `level`.
int longest_bright_run(const std::uint8_t* bgra, std::uint32_t width, int x0, int x1, int y,
                       int level, int measure) {
    int best = 0, run = 0;
    for (int x = x0; x < x1; ++x) {
        run = level_of(bgra, width, x, y, measure) >= level ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

// Letters and digits only: a word that carries a mark, a bracket or a
// separator of its own was read in another way, and its length says
// nothing about where the gap falls.
bool plain_name_word(std::string_view word) {
    for (std::size_t i = 0; i < word.size();) {
        char32_t cp = 0;
        const std::size_t len = utf8_decode(word, i, cp);
        if (len == 0) return false;
        if (!u_isalpha(static_cast<UChar32>(cp)) && !u_isdigit(static_cast<UChar32>(cp)))
            return false;
        i += len;
    }
    return !word.empty();
}

}  // namespace

bool separators_underscore_in_gap(const std::uint8_t* bgra, std::uint32_t width,
                                  std::uint32_t height, const WordGap& gap) {
    const float h = gap.bottom - gap.top;
    const float g = gap.right - gap.left;
    // An underscore is at least half as wide as the letters are tall; a
    // narrower gap is two letters' boxes cut close, the foot of a round
    // letter standing in it.
    if (bgra == nullptr || h < 6.0f || g < 0.5f * h || g > 1.5f * h) return false;
    // The gap's inner columns: a letter's soft edge reaches into the gap's
    // sides.
    int x0 = clamp_to(gap.left + 0.15f * g, width), x1 = clamp_to(gap.right - 0.15f * g, width);
    if (x1 - x0 < 2) {
        x0 = clamp_to(gap.left, width);
        x1 = clamp_to(gap.right, width);
    }
    if (x1 - x0 < 2) return false;
    const int mid0 = clamp_to(gap.top + 0.25f * h, height);
    const int mid1 = clamp_to(gap.bottom - 0.35f * h, height);
    const int foot0 = clamp_to(gap.bottom - 0.15f * h, height);
    const int foot1 = clamp_to(gap.bottom + 0.4f * h, height);
    if (mid1 <= mid0 || foot1 <= foot0) return false;

    // The scene in the gap, where a letter would stand: its level and grain,
    // and the letters' brightest, in grey and in each colour channel. The
    // stroke is looked for in the one where the letters stand out most: a
    // red name is no brighter than the scene in grey.
    const int top = clamp_to(gap.top, height), bottom = clamp_to(gap.bottom, height);
    const int words0 = clamp_to(gap.left_word_left, width);
    const int words1 = clamp_to(gap.right_word_right, width);
    int measure = kGreyLevel, background = 0, grain = 0, contrast = -1;
    std::vector<int> scene;
    for (int m : {kGreyLevel, 0, 1, 2}) {
        scene.clear();
        for (int y = mid0; y < mid1; ++y)
            for (int x = x0; x < x1; ++x) scene.push_back(level_of(bgra, width, x, y, m));
        std::sort(scene.begin(), scene.end());
        int letters = 0;
        for (int y = top; y < bottom; ++y)
            for (int x = words0; x < words1; ++x)
                letters = std::max(letters, level_of(bgra, width, x, y, m));
        const int median = scene[scene.size() / 2];
        if (letters - median > contrast) {
            measure = m;
            background = median;
            grain = scene[scene.size() * 9 / 10];
            contrast = letters - median;
        }
    }
    if (contrast < 60 || 4 * (grain - background) > contrast) return false;

    // One thin run of rows at the text's foot, bright across the gap: an
    // underscore of soft text is dimmer than the letters, well above the
    // scene.
    const int level = background + contrast * 35 / 100;
    const int g0 = clamp_to(gap.left, width), g1 = clamp_to(gap.right, width);
    int first = -1, last = -1;
    for (int y = foot0; y < foot1; ++y) {
        // Or a stroke at least half a letter long that stops short of one
        // side: a font's underscore is narrower than the gap its letters
        // leave, and softened, its ends fade below the level.
        if (bright_share(bgra, width, x0, x1, y, level, measure) < 0.75f &&
            longest_bright_run(bgra, width, g0, g1, y, level, measure) < 0.45f * h)
            continue;
        if (first >= 0 && y != last + 1) return false;
        if (first < 0) first = y;
        last = y;
    }
    if (first < 0) return false;
    if (last - first + 1 > std::max(2, static_cast<int>(0.25f * h))) return false;
    // A line of the scene or a plate's edge runs on under the letters; the
    // underscore stops at the letters on either side. Within the text's own
    // rows the letters' feet stand there anyway.
    const float lw = gap.left - gap.left_word_left, rw = gap.right_word_right - gap.right;
    const int l0 = clamp_to(gap.left_word_left + 0.25f * lw, width);
    const int l1 = clamp_to(gap.left - 0.25f * lw, width);
    const int r0 = clamp_to(gap.right + 0.25f * rw, width);
    const int r1 = clamp_to(gap.right_word_right - 0.25f * rw, width);
    for (int y = std::max(first, bottom); y <= last; ++y) {
        if (bright_share(bgra, width, l0, l1, y, level, measure) >= 0.5f &&
            bright_share(bgra, width, r0, r1, y, level, measure) >= 0.5f)
            return false;
    }
    return true;
}

std::vector<OcrWord> separators_words_in_region(std::vector<OcrWord> words, float x, float y) {
    for (OcrWord& w : words) {
        w.left -= x;
        w.top -= y;
        for (auto& [l, r] : w.characters) {
            l -= x;
            r -= x;
        }
    }
    return words;
}

std::string separators_insert(std::string_view name, std::string_view read,
                              const std::vector<std::size_t>& after) {
    const std::u32string cps = utf8_code_points(name);
    if (after.empty() || cps.size() != utf8_code_points(read).size()) return std::string(name);
    std::string out;
    for (std::size_t k = 0; k < cps.size(); ++k) {
        if (k > 0 && std::find(after.begin(), after.end(), k) != after.end()) out += '_';
        utf8_append(out, cps[k]);
    }
    return out;
}

std::vector<std::size_t> separators_underscores(const std::uint8_t* bgra, std::uint32_t width,
                                                std::uint32_t height,
                                                const std::vector<OcrWord>& words,
                                                std::string_view label, std::string& read) {
    read.clear();
    const std::size_t want = hud_letters_upper(label).size();
    // The first run of whole words that spells the label; the name's words
    // follow it.
    std::size_t name_from = words.size();
    for (std::size_t i = 0; i < words.size() && name_from == words.size(); ++i) {
        std::string joined;
        for (std::size_t j = i; j < words.size(); ++j) {
            joined += words[j].text;
            const std::size_t letters = hud_letters_upper(joined).size();
            if (letters > want) break;
            if (letters == want) {
                if (hud_find_keyword(joined, label)) name_from = j + 1;
                break;
            }
        }
    }
    if (name_from >= words.size()) return {};
    return separators_underscores_in_name(bgra, width, height,
                                          std::span<const OcrWord>(words).subspan(name_from),
                                          read);
}

std::vector<std::size_t> separators_underscores_in_name(const std::uint8_t* bgra,
                                                        std::uint32_t width, std::uint32_t height,
                                                        std::span<const OcrWord> words,
                                                        std::string& read) {
    read.clear();
    std::vector<std::size_t> after;
    std::size_t count = 0;
    for (std::size_t k = 0; k < words.size(); ++k) {
        const OcrWord& w = words[k];
        if (!plain_name_word(w.text)) return {};
        read += w.text;
        const std::size_t letters = utf8_code_points(w.text).size();
        // Inside the word: the recogniser may read the two parts as one
        // word, the gap between two of its characters then holds the stroke.
        const auto& ch = w.characters;
        if (ch.size() == letters) {
            for (std::size_t i = 0; i + 1 < ch.size(); ++i) {
                const WordGap gap{ch[i].first,      ch[i].second, ch[i + 1].first,
                                  ch[i + 1].second, w.top,        w.top + w.height};
                if (separators_underscore_in_gap(bgra, width, height, gap))
                    after.push_back(count + i + 1);
            }
        }
        count += letters;
        if (k + 1 == words.size()) break;
        const OcrWord& next = words[k + 1];
        const WordGap gap{w.left,
                          w.left + w.width,
                          next.left,
                          next.left + next.width,
                          std::min(w.top, next.top),
                          std::max(w.top + w.height, next.top + next.height)};
        if (separators_underscore_in_gap(bgra, width, height, gap)) after.push_back(count);
    }
    return after;
}

SeenUnderscores separators_underscores_seen(const std::uint8_t* captured, const Region& region,
                                            const std::vector<OcrWord>& words,
                                            std::string_view label) {
    const std::vector<OcrWord> local = separators_words_in_region(
        words, static_cast<float>(region.x), static_cast<float>(region.y));
    SeenUnderscores seen;
    seen.after = label.empty() ? separators_underscores_in_name(captured, region.width,
                                                                region.height, local, seen.read)
                               : separators_underscores(captured, region.width, region.height,
                                                        local, label, seen.read);
    return seen;
}

}  // namespace corvane
