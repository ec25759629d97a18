#include "detection/detect_slow.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "base/text.h"
#include "detection/hud.h"
#include "detection/separators.h"
#include "platform/priority.h"

namespace corvane {

namespace {

// A span [left, right) of the frame's width with at least `min_width` pixels,
// then kept inside the frame.
Region span(std::uint32_t left, std::uint32_t right, std::uint32_t min_width, float top,
            float height, std::uint32_t frame_w, std::uint32_t frame_h) {
    Region r;
    r.x = std::min(left, frame_w);
    const std::uint32_t right_c = std::min(right, frame_w);
    r.width = std::max(min_width, right_c > r.x ? right_c - r.x : 0u);
    r.width = std::min(r.width, frame_w - r.x);
    r.y = std::min(detect_float_to_u32(top), frame_h);
    r.height = std::min(detect_float_to_u32(height), frame_h - r.y);
    return r;
}

std::string join_single_spaces(std::string_view text) {
    std::string out;
    for (std::string_view w : utf8_split_white_space(text)) {
        if (!out.empty()) out += ' ';
        out.append(w);
    }
    return out;
}

}  // namespace

SlowRegions slow_regions(std::uint32_t width, std::uint32_t height) {
    const float h = static_cast<float>(height);
    const float cx = static_cast<float>(width) * 0.5f;
    SlowRegions r;
    r.killfeed = span(detect_float_to_u32(cx - 0.97f * h), detect_float_to_u32(cx - 0.1f * h), 16,
                      0.28f * h, 0.4f * h, width, height);
    const std::uint32_t menu_left = std::min(detect_float_to_u32(cx - 0.89f * h), width);
    const std::uint32_t menu_right = std::max(detect_float_to_u32(cx - 0.15f * h), menu_left + 16);
    r.menu = span(menu_left, menu_right, 0, 0.55f * h, 0.3f * h, width, height);
    r.objectives = span(detect_float_to_u32(cx - 0.92f * h), detect_float_to_u32(cx + 0.1f * h), 16,
                        0.03f * h, 0.17f * h, width, height);
    return r;
}

void slow_prepare_killfeed(std::uint8_t* pixels, std::size_t byte_count, std::uint32_t width,
                           std::uint32_t height, std::uint32_t frame_height) {
    // A killfeed row holds names of three colours on one see-through plate:
    // white or cyan killers, red victims. By brightness the red falls below
    // the plate over a light scene while the white stays above it, so no
    // single threshold of the raw picture keeps both names of a row, and the
    // recogniser reads one of them half or not at all. By its brightest
    // channel every name colour stands above the plate it is drawn on; what
    // stands out from its neighbourhood then becomes black text, the plate
    // and the scene white.
    for (std::size_t i = 0; i + 4 <= byte_count; i += 4) {
        const std::uint8_t m = std::max({pixels[i], pixels[i + 1], pixels[i + 2]});
        pixels[i] = pixels[i + 1] = pixels[i + 2] = m;
    }
    ocr_prefilter_region(pixels, byte_count, width, height);
    if (byte_count < std::size_t{width} * height * 4) return;
    // The scene around a plate is often brighter than the plate and comes
    // out black too, a frame around each row and a bar between rows. The
    // recogniser takes such a frame for a tall word and glues the rows it
    // touches into one line. A name's letters are separate shapes no taller
    // than a row; the frame is one shape as tall as the plate and more. The
    // grain of a sky, snow or a ridge comes out as specks far smaller than
    // any letter, which the recogniser strings into junk words and, two in a
    // row, into a killfeed pair.
    const float h = static_cast<float>(frame_height);
    const std::uint32_t max_height = detect_float_to_u32(0.035f * h);
    const std::uint32_t max_width = detect_float_to_u32(0.25f * h);
    const float speck_side = 0.004f * h;
    const auto min_pixels = static_cast<std::size_t>(speck_side * speck_side);
    const std::size_t count = std::size_t{width} * height;
    const auto black = [&](std::size_t i) { return pixels[i * 4] == 0; };
    struct Shape {
        std::uint32_t x0, x1, y0, y1;
        std::size_t first;  // into `members`
        std::size_t size;
    };
    std::vector<bool> seen(count, false);
    std::vector<std::size_t> stack;
    std::vector<std::size_t> members;
    std::vector<Shape> letters, specks;
    const auto whiten = [&](const Shape& s) {
        for (std::size_t k = s.first; k < s.first + s.size; ++k) {
            const std::size_t i = members[k];
            pixels[i * 4] = pixels[i * 4 + 1] = pixels[i * 4 + 2] = 255;
        }
    };
    for (std::size_t start = 0; start < count; ++start) {
        if (seen[start] || !black(start)) continue;
        seen[start] = true;
        stack.assign(1, start);
        Shape shape{width, 0, height, 0, members.size(), 0};
        while (!stack.empty()) {
            const std::size_t i = stack.back();
            stack.pop_back();
            members.push_back(i);
            const auto x = static_cast<std::uint32_t>(i % width);
            const auto y = static_cast<std::uint32_t>(i / width);
            shape.x0 = std::min(shape.x0, x);
            shape.x1 = std::max(shape.x1, x);
            shape.y0 = std::min(shape.y0, y);
            shape.y1 = std::max(shape.y1, y);
            for (std::uint32_t ny = y > 0 ? y - 1 : 0; ny <= std::min(y + 1, height - 1); ++ny) {
                for (std::uint32_t nx = x > 0 ? x - 1 : 0; nx <= std::min(x + 1, width - 1); ++nx) {
                    const std::size_t j = std::size_t{ny} * width + nx;
                    if (seen[j] || !black(j)) continue;
                    seen[j] = true;
                    stack.push_back(j);
                }
            }
        }
        shape.size = members.size() - shape.first;
        if (shape.y1 - shape.y0 + 1 > max_height || shape.x1 - shape.x0 + 1 > max_width) {
            whiten(shape);
            members.resize(shape.first);
        } else if (shape.size < min_pixels) {
            specks.push_back(shape);
        } else {
            letters.push_back(shape);
            members.resize(shape.first);
        }
    }
    // The dot, underscore or hyphen inside a name is as small as the grain,
    // and the name read without it is another player's. Such a mark stands
    // between two letters of its row, close to both and lower than they are
    // tall; a speck of grain seldom does.
    const auto beside = [](const Shape& letter, const Shape& mark, bool left) {
        const std::uint32_t tall = letter.y1 - letter.y0 + 1;
        const std::uint32_t middle = (mark.y0 + mark.y1) / 2;
        if (2 * (mark.y1 - mark.y0 + 1) > tall) return false;
        // An underscore hangs a little under the letters' foot.
        if (middle + 1 < letter.y0 || middle > letter.y1 + tall / 4) return false;
        const std::uint32_t letter_mid = letter.x0 + letter.x1, mark_mid = mark.x0 + mark.x1;
        if (left ? letter_mid >= mark_mid : letter_mid <= mark_mid) return false;
        const std::uint32_t gap = left ? (mark.x0 > letter.x1 ? mark.x0 - letter.x1 : 0)
                                       : (letter.x0 > mark.x1 ? letter.x0 - mark.x1 : 0);
        return gap <= tall;
    };
    // The mark over a letter (the accent of "Á", the dots of "Ö") is as
    // small, and the name read without it is another player's too. It is a
    // solid stroke or dot, not the thinnest grain, and stands just over one
    // letter as tall as a capital of the killfeed, within the letter's width.
    // The grain along a plate's edge strings loose specks over one another.
    const float capital = 0.009f * h;
    const auto min_mark =
        std::max<std::size_t>(2, static_cast<std::size_t>(0.15f * speck_side * speck_side));
    const auto over = [capital, min_mark](const Shape& letter, const Shape& mark) {
        const std::uint32_t tall = letter.y1 - letter.y0 + 1;
        const std::size_t box = std::size_t{mark.x1 - mark.x0 + 1} * (mark.y1 - mark.y0 + 1);
        if (static_cast<float>(tall) < capital || mark.size < min_mark || 5 * mark.size < 2 * box)
            return false;
        if (2 * (mark.y1 - mark.y0 + 1) > tall || mark.y1 >= letter.y0) return false;
        const std::uint32_t middle = (mark.x0 + mark.x1) / 2;
        if (middle < letter.x0 || middle > letter.x1) return false;
        return 3 * (letter.y0 - mark.y1) <= tall;
    };
    for (const Shape& mark : specks) {
        bool left = false, right = false, above = false;
        for (const Shape& letter : letters) {
            left = left || beside(letter, mark, true);
            right = right || beside(letter, mark, false);
            above = above || over(letter, mark);
            if ((left && right) || above) break;
        }
        if (!(left && right) && !above) whiten(mark);
    }
}

void slow_killfeed_underscores(const std::uint8_t* captured, const Region& region,
                               std::vector<OcrLine>& segments) {
    // A small name's underscore is fainter than its letters and the
    // prefilter drops it; the recogniser then reads "VORTEX 21" for
    // "VORTEX_21". The stroke is still in the captured pixels, in the gap
    // between the two words or between two characters of one.
    for (OcrLine& segment : segments) {
        const SeenUnderscores seen =
            separators_underscores_seen(captured, region, segment.words, {});
        if (seen.any()) segment.text = seen.put_in(seen.read);
    }
}

namespace {

// A segment the recogniser itself scores below this on average is no name:
// words it made of the scene beyond a row's plate ("coN" after "CÓNDOR"),
// or of a name too small and soft to read ("Jong" for "JÖRG99"). Taken for
// the victim, such a text writes the kill under a name that its own card
// does not match, and the kill is counted twice. Names read right scored
// 45 to 97 on the frames looked at, the scene's words and misread names
// mostly under 30.
constexpr float kDoubtfulBelow = 30.0f;

// Segments whose centres stand within this share of the frame's height of a
// row's first are of that row. The killfeed's rows follow each other some
// 0.035 of the frame apart; one row's names, of other fonts and marks, stand
// a few pixels apart at most. A quarter or so of the rows' spacing keeps the
// two apart.
constexpr float kKillfeedRowSlack = 0.008f;

bool doubtful_segment(const OcrLine& segment) {
    float sum = 0;
    for (const OcrWord& w : segment.words) sum += w.confidence;
    return sum < kDoubtfulBelow * static_cast<float>(segment.words.size());
}

}  // namespace

std::vector<KillfeedPair> slow_killfeed_pairs(const std::vector<OcrLine>& segments,
                                              std::uint32_t frame_height) {
    std::vector<OcrLine> sorted = segments;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const OcrLine& a, const OcrLine& b) { return a.y < b.y; });
    const float tolerance = kKillfeedRowSlack * static_cast<float>(frame_height);
    std::vector<std::vector<OcrLine>> rows;
    for (OcrLine& s : sorted) {
        if (!rows.empty() && std::fabs(s.y - rows.back().front().y) < tolerance) {
            rows.back().push_back(std::move(s));
        } else {
            rows.push_back({std::move(s)});
        }
    }
    std::vector<KillfeedPair> pairs;
    for (auto& row : rows) {
        std::stable_sort(row.begin(), row.end(),
                         [](const OcrLine& a, const OcrLine& b) { return a.x < b.x; });
        // Only what the recogniser stands behind may be the victim; the
        // killer's text is kept as read, its gamertag matched loosely.
        row.erase(std::remove_if(row.begin() + 1, row.end(), doubtful_segment), row.end());
        std::vector<std::string> texts;
        for (const OcrLine& s : row) texts.push_back(s.text);
        const std::vector<std::string> words = ocr_normalize_words(texts);
        if (words.size() < 2) continue;
        KillfeedPair pair{words.front(), words.back()};
        if (hud_name_key(pair.first) == hud_name_key(pair.second)) continue;
        if (std::find(pairs.begin(), pairs.end(), pair) != pairs.end()) continue;
        pairs.push_back(std::move(pair));
    }
    return pairs;
}

std::optional<MenuSelection> slow_menu_selection(const std::vector<OcrLine>& lines,
                                                 std::uint32_t frame_height) {
    const float h = static_cast<float>(frame_height);
    for (const OcrLine& mode_line : lines) {
        std::optional<std::string> mode = hud_mode_name(mode_line.text);
        if (!mode) continue;
        MenuSelection out{*mode, std::nullopt};
        for (const OcrLine& c : lines) {
            const float below = c.y - mode_line.y;
            if (!(below > 0.0f && below < 0.06f * h)) continue;
            if (!(std::fabs(c.x - mode_line.x) < 0.25f * h)) continue;
            std::optional<std::string> cleaned = detect_clean_ocr_text(c.text);
            if (!cleaned || hud_letters_upper(*cleaned).size() < 4) continue;
            if (hud_find_keyword(*cleaned, "MAP ROTATION")) continue;
            out.map = hud_join_words(*cleaned);
            break;
        }
        return out;
    }
    return std::nullopt;
}

std::optional<ObjectivesReading> slow_objectives(const std::vector<OcrLine>& lines,
                                                 std::uint32_t frame_height) {
    const float h = static_cast<float>(frame_height);
    for (const OcrLine& mode_line : lines) {
        std::optional<std::string> mode = hud_mode_name(mode_line.text);
        if (!mode) continue;
        ObjectivesReading out{*mode, std::nullopt};
        std::size_t best = 0;
        for (const OcrLine& c : lines) {
            const float above = mode_line.y - c.y;
            if (!(above > 0.0f && above < 0.05f * h)) continue;
            if (!(std::fabs(c.x - mode_line.x) < 0.3f * h)) continue;
            std::optional<std::string> cleaned = detect_clean_ocr_text(c.text);
            if (!cleaned || cleaned->empty()) continue;
            if (cleaned->size() > best) {
                best = cleaned->size();
                out.above = join_single_spaces(*cleaned);
            }
        }
        return out;
    }
    return std::nullopt;
}

namespace {

// Below this frame height the killfeed's names are some ten pixels tall, less
// than the recogniser reads well: it drops an I's or an underscore's thin
// stroke and joins letters. Their region is prepared and read at twice its
// size, the new pixels interpolated between the captured ones, so that the
// letters keep their shape; doubling the prepared black and white instead
// only doubles the steps of its edges and reads worse.
constexpr std::uint32_t kKillfeedDoubledBelow = 1000;

// The killfeed region prepared (see slow_prepare_killfeed) and recognised;
// its pixels are left prepared when it is read at its own size.
OcrLinesResult read_prepared_killfeed(OcrEngine& ocr, StagingRegion& s, std::uint32_t frame_height,
                                      bool split) {
    const Region& region = s.region;
    const bool doubled = frame_height < kKillfeedDoubledBelow && region.width > 0 &&
                         region.height > 0 &&
                         std::uint64_t{region.width} * 2 <= kOcrMaxImageDimension &&
                         std::uint64_t{region.height} * 2 <= kOcrMaxImageDimension &&
                         s.pixels.size() == std::size_t{region.width} * region.height * 4;
    if (!doubled) {
        slow_prepare_killfeed(s.pixels.data(), s.pixels.size(), region.width, region.height,
                              frame_height);
        return ocr_recognize_region(ocr, s.pixels.data(), s.pixels.size(), region, false, split);
    }
    PreparedBitmap bitmap = ocr_double_smooth(s.pixels.data(), region.width, region.height);
    // Sizes in the preparation follow the frame the picture would belong to.
    slow_prepare_killfeed(bitmap.bgra.data(), bitmap.bgra.size(), bitmap.width, bitmap.height,
                          frame_height * 2);
    return ocr_recognize_bitmap(ocr, bitmap, region, split);
}

// The region's lines (none under a notice card), or nothing when its copy or
// recognition returned an error. `prepare` rewrites the copied pixels first.
std::optional<std::vector<OcrLine>> read_lines(SlowPass& p, StagingRegion& s, bool split,
                                               bool prepare = false) {
    PlatformError error;
    switch (detect_read_region(s, p.frame, p.covered, &error)) {
        case RegionRead::kCovered:
            return std::vector<OcrLine>{};
        case RegionRead::kFailed:
            return std::nullopt;
        case RegionRead::kRead:
            break;
    }
    std::vector<std::uint8_t> captured;
    OcrLinesResult r;
    if (prepare) {
        captured = s.pixels;
        r = read_prepared_killfeed(*p.ocr, s, p.frame.height, split);
    } else {
        r = ocr_recognize_region(*p.ocr, s.pixels.data(), s.pixels.size(), s.region, false, split);
    }
    if (!r.ok) return std::nullopt;
    if (prepare) slow_killfeed_underscores(captured.data(), s.region, r.lines);
    return std::move(r.lines);
}

// The mode as a reading that missed its subtype writes it.
constexpr std::string_view kModeWithoutSubtype = "Resurgimiento";

// How much of the selection a reading gave: its mode, the mode's subtype
// and the map.
int selection_fullness(const std::optional<MenuSelection>& selection) {
    if (!selection) return 0;
    return 1 + (selection->mode != kModeWithoutSubtype) + (selection->map ? 1 : 0);
}

// The mode selected in the menu and the map under it. The panel behind them
// is see-through: over a light or busy scene the recogniser, reading the
// captured colours, strings the scene's shapes onto the mode line
// ("RESURGENCE QU, ane an"), and the mode is written without its subtype,
// a mode the game does not have. A reading short of the subtype or the map
// is made once more from the panel's bright text pulled out of the scene,
// and kept when it gives more, the subtype among it: that picture can part
// the mode's two words into two lines, and its mode without the subtype
// would then stand where the first reading saw no menu. None when the
// region is under a notice card or could not be read.
std::optional<MenuSelection> read_menu_selection(SlowPass& p) {
    StagingRegion& s = p.staging.menu;
    PlatformError error;
    if (detect_read_region(s, p.frame, p.covered, &error) != RegionRead::kRead) return std::nullopt;
    OcrLinesResult first =
        ocr_recognize_region(*p.ocr, s.pixels.data(), s.pixels.size(), s.region, false, false);
    if (!first.ok) return std::nullopt;
    std::optional<MenuSelection> selection = slow_menu_selection(first.lines, p.frame.height);
    if (selection_fullness(selection) == 3) return selection;
    ocr_prefilter_region(s.pixels.data(), s.pixels.size(), s.region.width, s.region.height);
    OcrLinesResult second =
        ocr_recognize_region(*p.ocr, s.pixels.data(), s.pixels.size(), s.region, false, false);
    if (!second.ok) return selection;
    std::optional<MenuSelection> prefiltered = slow_menu_selection(second.lines, p.frame.height);
    if (!prefiltered || prefiltered->mode == kModeWithoutSubtype) return selection;
    return selection_fullness(prefiltered) > selection_fullness(selection) ? prefiltered
                                                                           : selection;
}

}  // namespace

void slow_cycle(SlowPass& p) {
    if (!p.env.enabled->load() || !p.env.in_front->load()) {
        ocr_rest(p.ocr, p.make_ocr,
                 {&p.staging.killfeed, &p.staging.menu, &p.staging.objectives}, p.last_reading,
                 p.env.now());
        return;
    }
    // Without recognition data the fast thread has said so already.
    if (!ocr_for_reading(p.ocr, p.make_ocr)) return;
    p.last_reading = p.env.now();
    const bool menu_seen = menu_state_seen(*p.menu_state);
    const DetectorInstant start = p.env.now();
    ++p.cycle;
    SlowReading reading;
    try {
        if (!menu_seen) {
            if (auto lines = read_lines(p, p.staging.killfeed, true, true)) {
                reading.killfeed_pairs = slow_killfeed_pairs(*lines, p.frame.height);
            }
        }
        if (p.cycle % 3 == 0) {
            if (auto lines = read_lines(p, p.staging.objectives, false)) {
                reading.objectives = slow_objectives(*lines, p.frame.height);
            }
        } else if (p.cycle % 3 == 1 && menu_seen) {
            reading.menu_selection = read_menu_selection(p);
        }
    } catch (...) {
        if (!p.failure_reported) {
            p.failure_reported = true;
            p.env.log(
                "\n[AVISO] Detector: una lectura falló y se omitió (el detector sigue "
                "funcionando).");
        }
        return;
    }
    const auto d = p.env.now() - start;
    reading.duration_ms =
        d.count() < 0 ? 0
                      : static_cast<std::uint64_t>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    game_context_publish(*p.game_context, std::move(reading));
}

bool slow_prepare(SlowPass& p) {
    const SlowRegions r = slow_regions(p.frame.width, p.frame.height);
    StagingResult a = detect_create_staging_texture(r.killfeed);
    StagingResult b = detect_create_staging_texture(r.menu);
    StagingResult c = detect_create_staging_texture(r.objectives);
    if (!a.staging || !b.staging || !c.staging) return false;
    p.staging = SlowStaging{std::move(*a.staging), std::move(*b.staging), std::move(*c.staging)};
    return true;
}

void detector_slow_run(SlowStart start) {
    thread_set_background_priority();
    SlowPass p;
    p.env = std::move(start.env);
    if (!p.env.log) p.env.log = [](std::string_view m) { log_line(m); };
    p.make_ocr = std::move(start.make_ocr);
    p.ocr = p.make_ocr ? p.make_ocr() : nullptr;
    if (!p.ocr) return;
    p.frame = std::move(start.frame);
    p.covered = std::move(start.covered);
    p.game_context = start.game_context ? start.game_context : std::make_shared<GameContext>();
    p.menu_state = start.menu_state ? start.menu_state : std::make_shared<MenuState>();
    if (!slow_prepare(p)) return;
    p.last_reading = p.env.now();
    const auto quit = [&] { return start.quit && start.quit->set.load(); };
    while (!quit()) {
        p.env.sleep(kSlowPeriod);
        slow_cycle(p);
    }
}

}  // namespace corvane
