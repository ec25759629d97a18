#include "detection/detect_engine.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <optional>
#include <utility>

#include "base/text.h"
#include "detection/classify.h"
#include "detection/game_context.h"
#include "detection/hud.h"
#include "detection/separators.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

constexpr auto kMenuMemory = 10s;

// A card's line is read again from a strip of the bottom band a twelfth of
// the frame tall (half of it each side of the line's centre): its letters,
// some 0.03 of the frame tall, with room about as tall above and below. Cut
// closer to the letters, the strip is thresholded and laid out worse
// ("FLIMINATED VOLUG6"). Small pictures get 12 pixels each side at least.
constexpr std::uint32_t kCardStripHalvesPerFrame = 24;
constexpr std::uint32_t kCardStripHalfMin = 12;

int card_strip_half(std::uint32_t frame_height) {
    return static_cast<int>(
        std::max<std::uint32_t>(kCardStripHalfMin, frame_height / kCardStripHalvesPerFrame));
}

// Copies the region out of the frame; the error kept when it cannot.
RegionRead read(DetectorContext& c, StagingRegion& s, PlatformError& error) {
    return detect_read_region(s, c.frame, c.covered, &error);
}

// The region's lines this pass: none under a notice card, which hides the
// game's text without being a failure of the reading; the error when the
// copy or the recognition fails. `prepare` runs on the copied pixels.
template <typename Prepare>
OcrLinesResult read_lines(DetectorContext& c, StagingRegion& s, Prepare prepare) {
    PlatformError error;
    switch (read(c, s, error)) {
        case RegionRead::kCovered:
            return {true, {}, {}};
        case RegionRead::kFailed:
            return {false, {}, std::move(error)};
        case RegionRead::kRead:
            break;
    }
    prepare(s);
    return ocr_recognize_region(c.engine, s.pixels.data(), s.pixels.size(), s.region, false,
                                false);
}

OcrLinesResult recognise(DetectorContext& c, StagingRegion& s, bool upscale) {
    return ocr_recognize_region(c.engine, s.pixels.data(), s.pixels.size(), s.region, upscale,
                                false);
}

// The second try on a region's pixels: the bright text pulled out of its
// background, at twice the size.
OcrLinesResult recognise_prefiltered(DetectorContext& c, StagingRegion& s) {
    ocr_prefilter_region(s.pixels.data(), s.pixels.size(), s.region.width, s.region.height);
    return recognise(c, s, true);
}

// The deployment countdown in the middle of the screen, which the other two
// regions miss while it is the only text showing.
bool centre_band_shows_deployment(DetectorContext& c) {
    StagingRegion& s = c.staging.centre_band;
    PlatformError error;
    if (read(c, s, error) != RegionRead::kRead) return false;
    OcrLinesResult first = recognise(c, s, true);
    if (first.ok && classify_mentions_deployment(first.lines)) return true;
    return detect_lines_mention_deployment(recognise_prefiltered(c, s));
}

// Yellow text in the top centre that its reading did not account for: the
// HUD's yellow there is the countdown or a medal, and a medal read explains
// it. Two thousandths of the region are less than a short word.
bool top_centre_unread_yellow(const StagingRegion& s, const ScreenReading& reading) {
    return reading.medals.empty() &&
           1000 * classify_yellow_text_pixels(s.pixels.data(), s.pixels.size()) >=
               2 * (s.pixels.size() / 4);
}

// The yellow countdown drawn at the top of the screen over a bright sky or
// snow, where the scene's own white and pale colours stand as bright as the
// text: the top-centre region read once more with the text told from the
// scene by standing brighter than it, or by its colour.
bool top_centre_shows_deployment(DetectorContext& c) {
    StagingRegion& s = c.staging.top_centre;
    PlatformError error;
    if (read(c, s, error) != RegionRead::kRead) return false;
    classify_binarise_bright_scene(s.pixels.data(), s.pixels.size(), s.region.width,
                                   s.region.height);
    return detect_lines_mention_deployment(recognise(c, s, false));
}

// "KILLCAM" at the top of the screen while a death is open.
bool top_strip_shows_killcam(DetectorContext& c) {
    StagingRegion& s = c.staging.top_strip;
    PlatformError error;
    if (read(c, s, error) != RegionRead::kRead) return false;
    OcrLinesResult first = recognise(c, s, false);
    if (first.ok && classify_killcam_in_strip(first.lines)) return true;
    OcrLinesResult second = recognise_prefiltered(c, s);
    return second.ok && classify_killcam_in_strip(second.lines);
}

// The menu's tab bar over a busy scene, one of its words read: the region
// read again with its bright text pulled out of the scene, the words of both
// readings together.
bool top_centre_shows_menu(DetectorContext& c, const std::vector<OcrLine>& first) {
    StagingRegion& s = c.staging.top_centre;
    OcrLinesResult second = recognise_prefiltered(c, s);
    if (!second.ok) return false;
    std::vector<OcrLine> both = first;
    both.insert(both.end(), second.lines.begin(), second.lines.end());
    return classify_is_menu(both);
}

// A bright scene: most of the binarised bottom band (`text_pixels` of its
// pixels) is in the text colours, the white of snow or sky with the white of
// the text.
bool band_is_bright(const StagingRegion& band, std::size_t text_pixels) {
    const std::size_t pixels = band.pixels.size() / 4;
    return pixels > 0 && 2 * text_pixels > pixels;
}

// Whether the card line the colour table read on the binarised band stands
// straight on the scene's white: most of the band's middle (0.2 H either side
// of the centre, 0.02 H above and below the line) is in the text colours.
// Behind a plate the table leaves the text alone in black; on snow it takes
// the snow too, and the letters it reads are the gaps the shadow or outline
// left, the name often cut short or read as another.
bool card_line_on_white(const StagingRegion& band, const std::vector<OcrLine>& lines,
                        std::string_view label, std::uint32_t frame_height) {
    const auto line = std::find_if(lines.begin(), lines.end(), [&](const OcrLine& l) {
        return hud_find_keyword(l.text, label);
    });
    const Region& r = band.region;
    if (line == lines.end() || band.pixels.size() < std::size_t{r.width} * r.height * 4)
        return false;
    const float h = static_cast<float>(frame_height);
    const float y = line->y - static_cast<float>(r.y);
    const auto row0 = static_cast<std::uint32_t>(std::clamp(y - 0.02f * h, 0.0f, float(r.height)));
    const auto row1 = static_cast<std::uint32_t>(std::clamp(y + 0.02f * h, 0.0f, float(r.height)));
    const float mid = static_cast<float>(r.width) * 0.5f;
    const auto col0 = static_cast<std::uint32_t>(std::clamp(mid - 0.2f * h, 0.0f, float(r.width)));
    const auto col1 = static_cast<std::uint32_t>(std::clamp(mid + 0.2f * h, 0.0f, float(r.width)));
    std::size_t text = 0, all = 0;
    for (std::uint32_t yy = row0; yy < row1; ++yy) {
        const std::uint8_t* p = band.pixels.data() + (std::size_t{yy} * r.width + col0) * 4;
        for (std::uint32_t x = col0; x < col1; ++x, p += 4) {
            text += p[0] == 0;
            ++all;
        }
    }
    return all > 0 && 2 * text > all;
}

// Whether some line holds the card's label letter for letter: a label read
// with letters wrong says the line's name was read as badly.
bool label_read_exactly(const std::vector<OcrLine>& lines, std::string_view label) {
    const std::string want = hud_letters_upper(label);
    return std::any_of(lines.begin(), lines.end(), [&](const OcrLine& l) {
        return hud_letters_upper(l.text).find(want) != std::string::npos;
    });
}

// Whether a name read from a bright band holds only what names are written
// with: letters, digits, the separators and the clan tag's and id's signs.
// Over snow a garbled reading brings quotes, colons and equal signs of its
// own ("BRUNIANEGR=", "BLaÑc5:"), where it read the name as another player's.
bool name_of_name_characters(std::string_view name) {
    for (std::size_t i = 0; i < name.size();) {
        char32_t cp = 0;
        const std::size_t n = utf8_decode(name, i, cp);
        if (n == 0) return false;
        i += n;
        const auto c = static_cast<UChar32>(cp);
        if (u_isalpha(c) || u_isdigit(c)) continue;
        if (cp < 0x80 && cp != 0 && std::strchr("_.-#[](){} ", static_cast<int>(cp)) != nullptr)
            continue;
        return false;
    }
    return true;
}

// The bottom band's lines read with the white text told from the white scene
// by standing brighter than it; none when the band cannot be read.
std::vector<OcrLine> bright_band_lines(DetectorContext& c,
                                       BrightSceneText which = BrightSceneText::kBrighter) {
    StagingRegion& s = c.staging.bottom_band;
    PlatformError error;
    if (read(c, s, error) != RegionRead::kRead) return {};
    classify_binarise_bright_scene(s.pixels.data(), s.pixels.size(), s.region.width,
                                   s.region.height, which);
    OcrLinesResult lines = recognise(c, s, false);
    return lines.ok ? std::move(lines.lines) : std::vector<OcrLine>{};
}

// The bottom band's `second` reading taken in place of the first where it
// shows a card, or with `lobby` lobby text; a card only with a name of name
// characters, and with `exact`, only with its label read letter for letter.
// Otherwise the first reading stays; when taken, `lines` holds `second`.
bool take_second_band_reading(DetectorContext& c, const std::vector<OcrLine>& top,
                              std::vector<OcrLine> second, bool exact, bool lobby,
                              ScreenReading& reading, bool death_open,
                              std::vector<OcrLine>& lines) {
    ScreenReading again = classify_screen(top, second, c.frame_height, death_open);
    if (exact) {
        if (!label_read_exactly(second, "ELIMINATED")) again.kill_card.reset();
        if (!label_read_exactly(second, "KILLED BY")) again.death_card.reset();
    }
    if (again.kill_card && !name_of_name_characters(again.kill_card->victim))
        again.kill_card.reset();
    if (again.death_card && !name_of_name_characters(again.death_card->killer))
        again.death_card.reset();
    if (!again.kill_card && !again.death_card &&
        !(lobby && (again.deployment || again.match_start)))
        return false;
    reading = std::move(again);
    lines = std::move(second);
    return true;
}

// The bottom band read again with the white text told from the white scene.
// The flat white takes in more of the snow: a card from it only with its
// label read letter for letter.
bool reread_bright_band(DetectorContext& c, const std::vector<OcrLine>& top,
                        ScreenReading& reading, bool death_open, std::vector<OcrLine>& lines,
                        BrightSceneText which = BrightSceneText::kBrighter) {
    return take_second_band_reading(c, top, bright_band_lines(c, which),
                                    which == BrightSceneText::kBrighterOrFlat, true, reading,
                                    death_open, lines);
}

// The bottom band read again with the letters of outlined text filled in,
// where the colour table took the snow and the text alike and left only the
// outlines (see classify_fill_outlined_text). A card from it only with its
// label read letter for letter; nothing read when nothing was closed in.
bool reread_outlined_band(DetectorContext& c, const std::vector<OcrLine>& top,
                          ScreenReading& reading, bool death_open, std::vector<OcrLine>& lines) {
    StagingRegion& s = c.staging.bottom_band;
    PlatformError error;
    if (read(c, s, error) != RegionRead::kRead) return false;
    classify_binarise(s.pixels.data(), s.pixels.size());
    if (classify_fill_outlined_text(s.pixels.data(), s.pixels.size(), s.region.width,
                                    s.region.height) == 0)
        return false;
    OcrLinesResult second = recognise(c, s, false);
    return second.ok && take_second_band_reading(c, top, std::move(second.lines), true, true,
                                                 reading, death_open, lines);
}

// The text-colour pixels of each row of the binarised band (none when its
// pixels do not fill the region).
std::vector<std::size_t> text_pixels_per_row(const StagingRegion& band) {
    const std::size_t height = band.region.height;
    const std::size_t row = std::size_t{band.region.width} * 4;
    if (band.pixels.size() < row * height) return {};
    std::vector<std::size_t> out(height);
    for (std::size_t y = 0; y < height; ++y)
        out[y] = classify_text_colour_pixels(band.pixels.data() + y * row, row);
    return out;
}

// The `tall` consecutive rows [first, second) of the band that hold the most
// text-colour pixels (`per_row` of each row), and how many they hold.
struct TextRows {
    int first = 0, second = 0;
    std::size_t in_rows = 0;
};
TextRows densest_text_rows(const std::vector<std::size_t>& per_row, int tall) {
    const int height = static_cast<int>(per_row.size());
    TextRows out;
    if (height == 0) return out;
    tall = std::min(tall, height);
    std::size_t in = 0;
    for (int y = 0; y < height; ++y) {
        in += per_row[std::size_t(y)];
        if (y >= tall) in -= per_row[std::size_t(y - tall)];
        if (y >= tall - 1 && in > out.in_rows) {
            out.in_rows = in;
            out.first = y - tall + 1;
        }
    }
    out.second = out.first + tall;
    return out;
}

// Text too soft for the colour table's fixed thresholds (a card blurred or
// drawn small and scaled up) leaves only fragments of itself in the
// binarised band, where it was read as nothing; the pixels as captured,
// thresholded by the recogniser itself, still read whole. Where the
// table's fragments lie along one line, as a card's do (a busy scene's are
// strewn over the band), the rows around it are read so; a card from them
// only with its label read letter for letter, and no lobby text. Looked for
// before the band is copied again: the fragments are in the binarised copy,
// `text_pixels` of them, `per_row` in each of its rows.
bool reread_soft_band(DetectorContext& c, const std::vector<std::size_t>& per_row,
                      std::size_t text_pixels, const std::vector<OcrLine>& top,
                      ScreenReading& reading, bool death_open, std::vector<OcrLine>& lines) {
    StagingRegion& s = c.staging.bottom_band;
    const int half = card_strip_half(c.frame_height);
    // A few fragments of letters (a dark scene leaves none), nine in ten of
    // them in the rows of one card line.
    if (text_pixels < std::size_t(half)) return false;
    const TextRows rows = densest_text_rows(per_row, 2 * half);
    if (rows.in_rows < std::size_t(half) || 10 * rows.in_rows < 9 * text_pixels) return false;
    PlatformError error;
    if (read(c, s, error) != RegionRead::kRead) return false;
    // With room above and below: cut close to the letters, the strip is
    // thresholded and laid out worse ("FLIMINATED VOLUG6").
    const int y0 = std::max(0, rows.first - half / 2);
    const int y1 = std::min(static_cast<int>(s.region.height), rows.second + half / 2);
    const std::size_t row = std::size_t{s.region.width} * 4;
    const Region strip{s.region.x, s.region.y + static_cast<std::uint32_t>(y0), s.region.width,
                       static_cast<std::uint32_t>(y1 - y0)};
    std::uint8_t* first = s.pixels.data() + row * y0;
    OcrLinesResult soft =
        ocr_recognize_region(c.engine, first, row * strip.height, strip, false, false);
    if (soft.ok && take_second_band_reading(c, top, std::move(soft.lines), true, false, reading,
                                            death_open, lines))
        return true;
    // Soft grey letters on a dark plate under a bright scene: the
    // recogniser's own threshold splits the strip between the scene and the
    // plate, not between the plate and the letters ("IMIN RUDZ!"); their
    // contrast with what lies just around them still reads them.
    ocr_prefilter_region(first, row * strip.height, strip.width, strip.height);
    OcrLinesResult pulled =
        ocr_recognize_region(c.engine, first, row * strip.height, strip, true, false);
    return pulled.ok && take_second_band_reading(c, top, std::move(pulled.lines), true, false,
                                                 reading, death_open, lines);
}

// The rows [y0, y1) of the band as one grey picture, in the colour channel
// where the card's coloured line stands out most over the strip (a red
// killer is barely brighter than a dark scene in grey). The recogniser
// thresholds it itself, and a soft mark over a letter, dimmer than the
// letter, stays where the prefilter's fixed floor for coloured text drops
// it. None for a line that stands out no more in a channel than in grey:
// the scene around white letters is in the same grey as their soft edges,
// and the recogniser's own threshold then reads marks into it over names
// that have none.
std::vector<std::uint8_t> strip_in_text_channel(const StagingRegion& s, const OcrLine& line,
                                                int y0, int y1) {
    if (line.words.empty()) return {};
    const std::size_t row = std::size_t{s.region.width} * 4;
    const std::uint8_t* first = s.pixels.data() + row * std::size_t(y0);
    std::vector<std::uint8_t> out(first, first + row * std::size_t(y1 - y0));
    float left = line.words.front().left, right = left, top = line.words.front().top,
          bottom = top;
    for (const OcrWord& w : line.words) {
        left = std::min(left, w.left);
        right = std::max(right, w.left + w.width);
        top = std::min(top, w.top);
        bottom = std::max(bottom, w.top + w.height);
    }
    const int width = static_cast<int>(s.region.width);
    const int x0 = std::clamp(static_cast<int>(left) - static_cast<int>(s.region.x), 0, width);
    const int x1 = std::clamp(static_cast<int>(right) - static_cast<int>(s.region.x), 0, width);
    const int t0 = std::clamp(static_cast<int>(top) - static_cast<int>(s.region.y), y0, y1) - y0;
    const int t1 = std::clamp(static_cast<int>(bottom) - static_cast<int>(s.region.y), y0, y1) - y0;
    const std::size_t pixels = out.size() / 4;
    int best = kGreyLevel, best_contrast = -1, grey_contrast = 0;
    for (int m : {kGreyLevel, 0, 1, 2}) {
        std::array<std::size_t, 256> histogram{};
        for (std::size_t i = 0; i < pixels; ++i)
            ++histogram[separators_pixel_level(&out[i * 4], m)];
        std::size_t seen = 0;
        int median = 0;
        while (median < 255 && (seen += histogram[median]) < pixels / 2) ++median;
        // The letters fill some of the line's box; its brightest tenth is
        // theirs, and not a few pixels of a white line below reaching in.
        std::vector<int> box;
        for (int y = t0; y < t1; ++y)
            for (int x = x0; x < x1; ++x)
                box.push_back(separators_pixel_level(&out[std::size_t(y) * row + x * 4], m));
        if (box.empty()) break;
        const auto tenth = box.begin() + static_cast<std::ptrdiff_t>(box.size() * 9 / 10);
        std::nth_element(box.begin(), tenth, box.end());
        if (m == kGreyLevel) grey_contrast = *tenth - median;
        if (*tenth - median > best_contrast) {
            best = m;
            best_contrast = *tenth - median;
        }
    }
    if (best == kGreyLevel || best_contrast < 2 * std::max(grey_contrast, 1)) return {};
    for (std::size_t i = 0; i < pixels; ++i) {
        std::uint8_t* p = &out[i * 4];
        p[0] = p[1] = p[2] = static_cast<std::uint8_t>(separators_pixel_level(p, best));
    }
    return out;
}

// The strip's reading may run the label into the name ("EUMINATEDGÜERO-13"),
// where no card is found in it: the end of a word that the label comes
// before, on its line and in the word itself, and that is `name` with marks
// or inner separators added, letter for letter, is the name so written.
// Junk run into a name ("'BYSANIDZÙ" on a line without the rest of the
// label) comes with marks of its own.
std::optional<std::string> marked_name_glued_on(const std::vector<OcrLine>& lines,
                                                std::string_view name, std::string_view label) {
    for (const OcrLine& line : lines) {
        std::string before;  // the line up to the word
        for (const OcrWord& word : line.words) {
            const std::string_view text = word.text;
            char32_t cp = 0;
            for (std::size_t at = utf8_decode(text, 0, cp); at > 0 && at < text.size();) {
                const std::string_view tail = text.substr(at);
                if (hud_find_keyword(before + std::string(text.substr(0, at)), label) &&
                    classify_name_adds_marks(name, tail))
                    return std::string(tail);
                const std::size_t n = utf8_decode(text, at, cp);
                if (n == 0) break;
                at += n;
            }
            before += word.text;
            before += ' ';
        }
    }
    return std::nullopt;
}

// The name on the card read again from the band with its bright text pulled
// out of the scene, at twice the size: the colour table's fixed thresholds
// drop the thin strokes of small or soft text (an underscore, a dot, the
// marks over letters) that the local contrast keeps. Only the strip of the
// card's name line is read. Where that reading finds no marks on a coloured
// line, the strip as captured is read as well, in one channel (see
// strip_in_text_channel): the prefilter's own fixed floor drops a soft mark
// too. A second name is taken only where it adds marks or inner separators
// to the first and changes none of its letters, or whole where the first
// reading misread the label and the strip read it exactly.
// Over a bright scene (`bright`), a card whose label was misread is first
// read from the bright band, whose name is taken when it read the label
// exactly.
void reread_card_name(DetectorContext& c, const std::vector<OcrLine>& first_lines,
                      ScreenReading& reading, std::pair<std::string, std::string>& last,
                      bool bright) {
    std::string* name = reading.death_card  ? &reading.death_card->killer
                        : reading.kill_card ? &reading.kill_card->victim
                                            : nullptr;
    if (name == nullptr) return;
    if (*name == last.first) {
        *name = last.second;
        return;
    }
    last = {*name, *name};
    const char* label = reading.death_card ? "KILLED BY" : "ELIMINATED";
    const std::vector<OcrLine>* bottom = &first_lines;
    std::vector<OcrLine> bright_lines;
    if (bright && !label_read_exactly(first_lines, label)) {
        bright_lines = bright_band_lines(c);
        const BottomCards again = classify_bottom_cards(bright_lines, c.frame_height);
        const std::string* other = reading.death_card
                                       ? (again.death_card ? &again.death_card->killer : nullptr)
                                       : (again.kill_card ? &again.kill_card->victim : nullptr);
        if (other != nullptr && label_read_exactly(bright_lines, label)) {
            *name = last.second = *other;
            bottom = &bright_lines;
        }
    }
    const auto line = std::find_if(bottom->begin(), bottom->end(), [&](const OcrLine& l) {
        return hud_find_keyword(l.text, label);
    });
    if (line == bottom->end()) return;
    StagingRegion& s = c.staging.bottom_band;
    PlatformError error;
    if (read(c, s, error) != RegionRead::kRead) return;
    // Underscores the readings dropped, looked for in the captured pixels
    // before the prefilter rewrites them; put in whichever reading is kept.
    const SeenUnderscores underscores = separators_underscores_seen(
        s.pixels.data(), s.region, classify_card_line(*line, label).words, label);
    const auto finish = [&] { *name = last.second = underscores.put_in(*name); };
    const int half = card_strip_half(c.frame_height);
    const int centre = static_cast<int>(line->y) - static_cast<int>(s.region.y);
    const int y0 = std::clamp(centre - half, 0, static_cast<int>(s.region.height));
    const int y1 = std::clamp(centre + half, 0, static_cast<int>(s.region.height));
    if (y1 <= y0) return finish();
    std::vector<std::uint8_t> captured = strip_in_text_channel(s, *line, y0, y1);
    ocr_prefilter_region(s.pixels.data(), s.pixels.size(), s.region.width, s.region.height);
    const std::size_t row = std::size_t{s.region.width} * 4;
    const Region strip{s.region.x, s.region.y + static_cast<std::uint32_t>(y0), s.region.width,
                       static_cast<std::uint32_t>(y1 - y0)};
    // A label the first reading got wrong says its name was read as badly:
    // the strip's name is then taken whole where the strip read the label
    // letter for letter, and read nothing beside the card with signs no
    // name holds: those say it read the scene around the name as well, and
    // the name with it ("sHaDoweok Mahan | }" for "SHADOWFOX").
    const bool label_misread = !label_read_exactly(*bottom, label);
    const auto scene_beside_plain = [&](const std::vector<OcrLine>& lines) {
        const auto at = std::find_if(lines.begin(), lines.end(), [&](const OcrLine& l) {
            return hud_find_keyword(l.text, label);
        });
        if (at == lines.end()) return true;
        const std::optional<std::string> past = classify_past_label(*at, label);
        return !past || name_of_name_characters(*past);
    };
    // Whether the strip, read at twice the size, gave the name with marks the
    // first reading lacks, or the name under a label read right.
    const auto marks_from = [&](const std::uint8_t* pixels) {
        OcrLinesResult lines =
            ocr_recognize_region(c.engine, pixels, row * strip.height, strip, true, false);
        if (!lines.ok) return false;
        BottomCards again = classify_bottom_cards(lines.lines, c.frame_height);
        const std::string* other = reading.death_card
                                       ? (again.death_card ? &again.death_card->killer : nullptr)
                                       : (again.kill_card ? &again.kill_card->victim : nullptr);
        if (other != nullptr) {
            if (label_misread && !other->empty() && name_of_name_characters(*other) &&
                label_read_exactly(lines.lines, label) && scene_beside_plain(lines.lines)) {
                *name = *other;
                return true;
            }
            if (classify_name_adds_marks(*name, *other)) {
                *name = *other;
                return true;
            }
            if (auto marked = classify_name_marks_moved(*name, *other)) {
                *name = std::move(*marked);
                return true;
            }
        }
        if (auto tail = marked_name_glued_on(lines.lines, *name, label)) {
            *name = std::move(*tail);
            return true;
        }
        return false;
    };
    if (!marks_from(s.pixels.data() + row * y0) && !captured.empty()) marks_from(captured.data());
    finish();
}

// The attackers' panel over a busy or bright scene, without its plate: read
// again with its bright text pulled out of the scene, until the death has a
// count.
void right_column_attackers_prefiltered(DetectorContext& c, EventEngineState& state) {
    StagingRegion& s = c.staging.right_column;
    if (s.pixels.size() < std::size_t{s.region.width} * s.region.height * 4) return;
    OcrLinesResult second = recognise_prefiltered(c, s);
    if (second.ok) classify_hand_over_attackers(state, second.lines);
}

}  // namespace

DetectorReadResult detector_read_frame(DetectorContext& c, EventEngineState& state) {
    OcrLinesResult top = read_lines(c, c.staging.top_centre, [](StagingRegion&) {});
    if (!top.ok) return {false, std::move(top.error)};

    OcrLinesResult bottom = read_lines(c, c.staging.bottom_band, [](StagingRegion& band) {
        classify_binarise(band.pixels.data(), band.pixels.size());
    });
    if (!bottom.ok) return {false, std::move(bottom.error)};

    const bool death_open = state.pending_death.has_value();
    ScreenReading reading = classify_screen(top.lines, bottom.lines, c.frame_height, death_open);
    // Counted once a pass, row by row: the bright-scene test needs their
    // total, the soft reading where in the band they lie.
    const std::vector<std::size_t> band_rows = text_pixels_per_row(c.staging.bottom_band);
    const std::size_t band_text =
        std::accumulate(band_rows.begin(), band_rows.end(), std::size_t{0});
    const bool bright = band_is_bright(c.staging.bottom_band, band_text);
    // Counted before another reading rewrites the region's pixels, on the
    // passes that may read the countdown only.
    const bool fourth = classify_wants_centre_band(reading, c.pass_counter + 1, death_open);
    const bool top_yellow = fourth && top_centre_unread_yellow(c.staging.top_centre, reading);
    const auto nothing_read = [&] {
        return !reading.kill_card && !reading.death_card && !reading.deployment &&
               !reading.match_start;
    };
    // Over a bright band, where the colour table read nothing or a kill card
    // whose white line stands straight on the scene's white (see
    // card_line_on_white), text as white as the snow, marked only by its
    // shadow or outline, is read first from the fills that the outlines of
    // outlined letters close in (see reread_outlined_band), then from the
    // band with the text's flat white told from the snow's grain (a card
    // from either only with its label read letter for letter); such a table
    // card is not kept when neither finds one. Else, with nothing read, from
    // the white that stands brighter than the snow. (The death card's red
    // line stands out from the snow in the table as it is.) Over any other
    // band where the table read nothing, from the pixels as captured (see
    // reread_soft_band).
    const bool table_card_on_white =
        reading.kill_card &&
        card_line_on_white(c.staging.bottom_band, bottom.lines, "ELIMINATED", c.frame_height);
    std::vector<OcrLine> second_lines;
    bool from_second = bright && (nothing_read() || table_card_on_white) &&
                       (reread_outlined_band(c, top.lines, reading, death_open, second_lines) ||
                        reread_bright_band(c, top.lines, reading, death_open, second_lines,
                                           BrightSceneText::kBrighterOrFlat));
    if (!from_second && table_card_on_white) reading.kill_card.reset();
    if (!from_second && nothing_read() && bright)
        from_second = reread_bright_band(c, top.lines, reading, death_open, second_lines);
    if (!bright && nothing_read())
        from_second =
            reread_soft_band(c, band_rows, band_text, top.lines, reading, death_open,
                             second_lines);
    if (reading.kill_card || reading.death_card)
        reread_card_name(c, from_second ? second_lines : bottom.lines, reading,
                         state.card_name_reread, bright && !from_second);
    if (!reading.menu && classify_menu_words_seen(top.lines) == 1)
        reading.menu = top_centre_shows_menu(c, top.lines);
    ++c.pass_counter;
    if (classify_wants_centre_band(reading, c.pass_counter, death_open) &&
        (centre_band_shows_deployment(c) || (top_yellow && top_centre_shows_deployment(c))))
        reading.deployment = true;
    if (classify_wants_top_strip(reading, death_open) && top_strip_shows_killcam(c))
        reading.killcam = true;

    if (classify_hand_over(state, reading, c.now)) {
        OcrLinesResult attackers = read_lines(c, c.staging.right_column, [](StagingRegion&) {});
        if (attackers.ok) classify_hand_over_attackers(state, attackers.lines);
        if (attackers.ok && state.attacker_counts.empty())
            right_column_attackers_prefiltered(c, state);
    }

    GameContextValue slow = game_context_take(c.game_context);
    c.stats.lecturas += 1;
    if (reading.menu) {
        c.last_menu = c.now;
        c.stats.menu += 1;
    }
    classify_hand_over_context(state, reading, std::move(slow), c.stats, c.now);
    menu_state_set(c.menu_state, c.last_menu && events_elapsed(*c.last_menu, c.now) < kMenuMemory);
    return {};
}

namespace {

class ClassifierEngine final : public DetectorEngine {
  public:
    explicit ClassifierEngine(EventEngineState state) : state_(std::move(state)) {}

    DetectorReadResult read_frame(DetectorContext& c) override {
        return detector_read_frame(c, state_);
    }
    void tick(DetectorInstant now) override {
        events_tick(state_, now);
        // The engine counts the cards it commits; the statistics line wants
        // them since its last line.
        stats_.tarjetas_baja += std::exchange(state_.kill_cards_committed, 0);
        stats_.tarjetas_muerte += std::exchange(state_.death_cards_committed, 0);
    }
    std::optional<std::string> gamertag() const override { return state_.gamertag; }
    DetectorStats& stats() override { return stats_; }
    void close() override { events_close_at_quit(state_); }

  private:
    EventEngineState state_;
    DetectorStats stats_;
};

}  // namespace

std::unique_ptr<DetectorEngine> detector_engine_make(EventEngineState state) {
    return std::make_unique<ClassifierEngine>(std::move(state));
}

}  // namespace corvane
