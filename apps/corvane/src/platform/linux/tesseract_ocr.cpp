// Text recognition with libtesseract. Sparse-text page mode: the HUD is a few
// scattered words, and the page-layout analysis of the other modes splits one
// screen row into blocks at every gap. Rows are rebuilt by the caller from the
// word boxes.
#include <dlfcn.h>
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>
#include <tesseract/unichar.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/ocr.h"

namespace corvane {
namespace {

// The resolution the tesseract command assumes for a picture that states none:
// with the same value our boxes and its boxes come from the same analysis.
constexpr int kSourceDpi = 70;
// A piece of text read again is small below this height in pixels (the
// killfeed's names; a card's are read at twice their size).
constexpr float kSmallPiece = 24.0f;
// Words read again, neighbours on one line closer than this many times the
// lower one's height are one piece: an underscore English read as a gap
// leaves a name's two parts about a letter's height apart, some 1.5 times
// at most (as the detector's own look for underscores in gaps allows).
// Farther apart they are two texts, each read alone.
constexpr float kOnePieceGap = 1.5f;

// Debian's libtesseract runs OpenMP teams inside recognition. The detectors
// share two cores with the video encoder, so a recognition must stay on its own
// thread. OMP_THREAD_LIMIT is read once when libgomp loads, before main; the
// per-thread "no active parallel levels" setting does the same job from here.
// Looked up at run time: a library built without OpenMP has no such symbol.
void keep_recognition_on_this_thread() {
    using SetLevels = void (*)(int);
    static const auto set_levels =
        reinterpret_cast<SetLevels>(dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
    if (set_levels) set_levels(0);
}

// The adapter sits beneath base/text, so the library's own UTF-8 handling
// decodes what the library wrote: the code points of well-formed UTF-8,
// empty when it is not.
std::u32string decode_utf8(std::string_view s) {
    const std::vector<tesseract::char32> cps =
        tesseract::UNICHAR::UTF8ToUTF32(std::string(s).c_str());
    std::u32string out;
    out.reserve(cps.size());
    for (const tesseract::char32 cp : cps) out.push_back(static_cast<char32_t>(cp));
    return out;
}

bool ascii_alnum(char32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char32_t upper(char32_t c) {
    return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
}

// What English reads out of an underscore or a dot: a thin upright stroke.
bool thin_letter(char32_t c) {
    return upper(c) == 'L' || upper(c) == 'I' || c == '1';
}

// The signs names are divided with.
bool separator(char32_t c) {
    return c == '_' || c == '.' || c == '-';
}

// The same letter in another case, or a letter and the digit drawn like it.
bool look_alike(char32_t a, char32_t b) {
    a = upper(a);
    b = upper(b);
    if (a == b) return true;
    static constexpr std::pair<char32_t, char32_t> kPairs[] = {{'B', '8'}, {'O', '0'}, {'S', '5'},
                                                               {'I', '1'}, {'Z', '2'}, {'G', '6'}};
    for (const auto& [x, y] : kPairs) {
        if ((a == x && b == y) || (a == y && b == x)) return true;
    }
    return false;
}

// Changes that turn the English reading `e` into `m` (the second reading with
// its marks taken off) other than those the Latin-script data is trusted
// with: a letter's case, a letter for the digit drawn like it, a character
// that is no letter or digit (a slashed O English read as "@"; but an
// underscore, a dot or a hyphen English saw stays), and a thin letter
// English read out of such a character or beside an underscore. What is
// left is letters read differently, where English is the better reader.
std::size_t letter_changes(const std::u32string& e, const std::u32string& m) {
    const auto beside_underscore = [&e](std::size_t i) {
        return (i > 0 && e[i - 1] == '_') || (i + 1 < e.size() && e[i + 1] == '_');
    };
    // English's words pull a name's closing digits towards letters ("JORGIO"
    // for "JÖRG99"); digits the second reading ends the name with, two or
    // more, are taken over letters English read in their place.
    std::size_t closing_digits = m.size();
    while (closing_digits > 0 && m[closing_digits - 1] >= '0' && m[closing_digits - 1] <= '9')
        --closing_digits;
    if (m.size() - closing_digits < 2) closing_digits = m.size();
    const auto letter = [](char32_t c) { return ascii_alnum(c) && !(c >= '0' && c <= '9'); };
    const auto drop_cost = [&](std::size_t i) -> std::size_t {
        if (separator(e[i])) return 1;
        if (!ascii_alnum(e[i])) return 0;
        return thin_letter(e[i]) && beside_underscore(i) ? 0 : 1;
    };
    std::vector<std::size_t> row(m.size() + 1);
    row[0] = 0;
    for (std::size_t j = 1; j <= m.size(); ++j)
        row[j] = row[j - 1] + (ascii_alnum(m[j - 1]) ? 1 : 0);
    for (std::size_t i = 1; i <= e.size(); ++i) {
        std::size_t diag = row[0];
        row[0] += drop_cost(i - 1);
        for (std::size_t j = 1; j <= m.size(); ++j) {
            const std::size_t up = row[j];
            const bool alike = look_alike(e[i - 1], m[j - 1]) ||
                               (j - 1 >= closing_digits && letter(e[i - 1])) ||
                               (!ascii_alnum(e[i - 1]) && !separator(e[i - 1])) ||
                               (!ascii_alnum(m[j - 1]) && thin_letter(e[i - 1]));
            row[j] = std::min({up + drop_cost(i - 1), row[j - 1] + (ascii_alnum(m[j - 1]) ? 1 : 0),
                               diag + (alike ? 0 : 1)});
            diag = up;
        }
    }
    return row[m.size()];
}

// The reading with the marks taken off its Latin-1 letters (see
// ocr_bare_letter); empty when it holds a letter outside ASCII and Latin-1.
std::u32string bare_letters(const std::u32string& read) {
    std::u32string bare;
    for (char32_t c : read) {
        const char32_t b = c < 0x80 ? c : ocr_bare_letter(c);
        if (b == 0) return {};
        bare.push_back(b);
    }
    return bare;
}

// The characters of well-formed UTF-8, each as its bytes.
std::vector<std::string_view> utf8_characters(std::string_view s) {
    std::vector<std::string_view> out;
    const int bytes = static_cast<int>(s.size());
    const auto end = tesseract::UNICHAR::end(s.data(), bytes);
    for (auto it = tesseract::UNICHAR::begin(s.data(), bytes); it != end; ++it)
        out.emplace_back(it.utf8_data(), static_cast<std::size_t>(it.utf8_len()));
    return out;
}

// Latin-script data reads what English reads and the marks as well, and
// often a player's name better (an underscore English reads as "L" or as a
// gap), but it also reads badly what English reads well. Its reading
// replaces the English one when it holds only ASCII and marked Latin-1
// letters and, with the marks taken off, differs from the English reading
// in none of its letters (see letter_changes), or, when it found a mark, in
// at most one letter of four (not `letter_for_letter`): the name was then
// read as a whole.
bool take_second_reading(std::string_view english, std::string_view second,
                         bool letter_for_letter = false) {
    const std::u32string e = decode_utf8(english);
    const std::u32string m = decode_utf8(second);
    if (e.empty() || m.empty() || e == m) return false;
    const std::u32string bare = bare_letters(m);
    if (bare.empty()) return false;
    const bool marked = bare != m;
    const std::size_t changes = letter_changes(e, bare);
    return changes == 0 ||
           (!letter_for_letter && marked && changes * 4 <= std::max(bare.size(), e.size()));
}

// The Latin-script data sometimes reads a mark as a letter of its own beside
// the marked one ("SAEÙU1956", "MAZUVOQÇE2004" for "SAEÙ1956",
// "MAZUVOÇE2004"). Where the second reading has one letter more than English
// and, without one plain letter that stands next to a marked one, agrees
// with English letter for letter (see letter_changes), that letter is taken
// out; otherwise the reading stays as it is. Two marked letters side by side
// are left: which of the marks is the name's cannot be told.
std::string mark_read_as_letter_dropped(std::string_view english, std::string_view second) {
    const std::u32string e = decode_utf8(english);
    const std::u32string m = decode_utf8(second);
    const std::u32string bare = bare_letters(m);
    if (m.size() != e.size() + 1 || bare.empty()) return std::string(second);
    for (std::size_t i = 0; i < m.size(); ++i) {
        if (m[i] >= 0x80 || !std::isalpha(static_cast<int>(m[i]))) continue;
        const bool beside_mark =
            (i > 0 && m[i - 1] >= 0x80) || (i + 1 < m.size() && m[i + 1] >= 0x80);
        if (!beside_mark) continue;
        std::u32string fewer = bare;
        fewer.erase(i, 1);
        if (letter_changes(e, fewer) != 0) continue;
        std::string out;
        const std::vector<std::string_view> chars = utf8_characters(second);
        for (std::size_t k = 0; k < chars.size(); ++k)
            if (k != i) out += chars[k];
        return out;
    }
    return std::string(second);
}

// The names' marked letters are those of Latin-1 (see ocr_bare_letter), where
// the only mark over an N is the tilde. The Latin-script data often reads
// the small tilde of a capital as an acute or a caron ("VŇWIXQUE" for
// "VÑWIXQUE"), a letter no name is read with: the reading with the tilde in
// its place.
std::string tilde_over_n(std::string_view read) {
    std::string out;
    out.reserve(read.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        const auto b = static_cast<unsigned char>(read[i]);
        const auto next = i + 1 < read.size() ? static_cast<unsigned char>(read[i + 1]) : 0;
        // U+0143, U+0144, U+0147 and U+0148: N and n with an acute or a caron.
        if (b == 0xC5 && (next == 0x83 || next == 0x84 || next == 0x87 || next == 0x88)) {
            out += (next == 0x83 || next == 0x87) ? "\xC3\x91" : "\xC3\xB1";  // Ñ, ñ
            ++i;
            continue;
        }
        out.push_back(read[i]);
    }
    return out;
}

// The second reading with the underscores of the English one put back where
// they stood, when it has none and otherwise as many characters: the
// Latin-script data reads the marks but often drops the stroke under the
// line of letters.
std::string underscores_kept(std::string_view english, std::string_view second) {
    const std::u32string e = decode_utf8(english);
    const std::size_t bars = static_cast<std::size_t>(std::count(e.begin(), e.end(), U'_'));
    if (bars == 0 || second.find('_') != std::string_view::npos) return std::string(second);
    const std::vector<std::string_view> chars = utf8_characters(second);
    if (chars.size() + bars != e.size()) return std::string(second);
    std::string out;
    std::size_t j = 0;
    for (char32_t c : e) {
        if (c == '_')
            out += '_';
        else
            out += chars[j++];
    }
    return out;
}

// Could the word hold a marked letter that English read bare?
bool may_lack_marks(std::string_view word) {
    if (word.size() < 3) return false;
    return std::any_of(word.begin(), word.end(), [](char c) {
        return std::strchr("AEIOUNCYaeiouncy", c) != nullptr && c != 0;
    });
}

// Capitals and digits only: a name so read that is level lost no mark over a
// capital, nor an underscore, a dot or a hyphen.
bool capitals_and_digits(std::string_view word) {
    return std::all_of(word.begin(), word.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// The boxes of the characters of the word at `it`, in reading order.
struct CharacterBox {
    int left = 0, top = 0, right = 0, bottom = 0;
};
std::vector<CharacterBox> character_boxes(const tesseract::ResultIterator& it) {
    std::vector<CharacterBox> boxes;
    tesseract::ResultIterator sym(it);
    do {
        CharacterBox c;
        if (sym.BoundingBox(tesseract::RIL_SYMBOL, &c.left, &c.top, &c.right, &c.bottom))
            boxes.push_back(c);
    } while (sym.Next(tesseract::RIL_SYMBOL) && !sym.IsAtBeginningOf(tesseract::RIL_WORD));
    return boxes;
}

// Does every character of the word stand between the same two lines? A mark
// over a capital reaches above the others, an underscore (read by English as
// "L" or not at all) below them: such a word is worth a second reading, a
// word of plain capitals and digits is not.
bool level_word(const std::vector<CharacterBox>& boxes) {
    if (boxes.empty()) return true;
    std::vector<int> t, b;
    for (const CharacterBox& c : boxes) {
        t.push_back(c.top);
        b.push_back(c.bottom);
    }
    std::nth_element(t.begin(), t.begin() + t.size() / 2, t.end());
    std::nth_element(b.begin(), b.begin() + b.size() / 2, b.end());
    const int top = t[t.size() / 2], bottom = b[b.size() / 2];
    const int slack = std::max(1, (bottom - top) * 3 / 20);
    return std::all_of(boxes.begin(), boxes.end(), [&](const CharacterBox& c) {
        return c.top >= top - slack && c.bottom <= bottom + slack;
    });
}

// A word as read and the boxes of its characters.
struct BoxedWord {
    std::string_view text;
    const std::vector<CharacterBox>& boxes;
};

// Where the capitals of a line stand: the median top and bottom of the
// boxes of its plain capitals and digits (a marked capital reaches higher).
struct CapitalLine {
    int top = 0, bottom = 0;
};
std::optional<CapitalLine> capital_line(const std::vector<BoxedWord>& words) {
    std::vector<int> tops, bottoms;
    for (const BoxedWord& w : words) {
        const std::vector<std::string_view> chars = utf8_characters(w.text);
        if (chars.size() != w.boxes.size()) continue;
        for (std::size_t i = 0; i < chars.size(); ++i) {
            const char c = chars[i][0];
            if (chars[i].size() == 1 && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
                tops.push_back(w.boxes[i].top);
                bottoms.push_back(w.boxes[i].bottom);
            }
        }
    }
    if (tops.size() < 2) return std::nullopt;
    std::nth_element(tops.begin(), tops.begin() + tops.size() / 2, tops.end());
    std::nth_element(bottoms.begin(), bottoms.begin() + bottoms.size() / 2, bottoms.end());
    const CapitalLine line{tops[tops.size() / 2], bottoms[bottoms.size() / 2]};
    if (line.bottom - line.top < 6) return std::nullopt;
    return line;
}

// Tesseract now and then reads a capital of outlined or stretched text as
// its small letter ("CoRSARIO", "MULLER x"), with English data and with the
// Latin script's alike. The box tells them apart: a small letter without
// ascender reaches only the middle of the capitals of its line (and one
// with a descender hangs below them), the misread capital stands between
// the same two lines as they do. A word with small letters of
// other shapes ("Golfikin", "Jaxmabeko") is left as read: its small letters
// are its own. `boxes` holds one box per code point of `word`, `line` where
// the capitals of its line stand; the word is returned as read otherwise.
std::string capitals_by_height(std::string_view word, const std::vector<CharacterBox>& boxes,
                               std::optional<CapitalLine> line) {
    const std::vector<std::string_view> chars = utf8_characters(word);
    const std::u32string cps = decode_utf8(word);
    if (!line || chars.size() != boxes.size() || cps.size() != chars.size())
        return std::string(word);
    static constexpr std::string_view kShort = "acegjmnopqrsuvwxyz";
    std::vector<std::size_t> small;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = cps[i];
        if (c < 0x80 && kShort.find(static_cast<char>(c)) != std::string_view::npos) {
            small.push_back(i);
        } else if ((c >= 'a' && c <= 'z') || c >= 0xDF) {
            return std::string(word);
        }
    }
    if (small.empty()) return std::string(word);
    const int slack = (line->bottom - line->top) * 3 / 20;
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const bool mend = next < small.size() && small[next] == i;
        if (mend) ++next;
        if (mend && boxes[i].top <= line->top + slack &&
            std::abs(boxes[i].bottom - line->bottom) <= slack)
            out += static_cast<char>(chars[i][0] - 'a' + 'A');
        else
            out += chars[i];
    }
    return out;
}

// The left and right edges of each character; empty unless the library gave
// one box per code point of `text`.
std::vector<std::pair<float, float>> character_spans(const std::vector<CharacterBox>& boxes,
                                                     std::string_view text) {
    if (boxes.size() != decode_utf8(text).size()) return {};
    std::vector<std::pair<float, float>> spans;
    spans.reserve(boxes.size());
    for (const CharacterBox& c : boxes)
        spans.emplace_back(static_cast<float>(c.left), static_cast<float>(c.right));
    return spans;
}

// Whether every pixel of the picture is repeated 2 × 2 (the caller's
// upscaling): its grain then comes in 2 × 2 blocks too.
bool pixels_doubled(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height) {
    if (width < 2 || height < 2 || width % 2 != 0 || height % 2 != 0) return false;
    const std::size_t row = std::size_t{width} * 4;
    for (std::uint32_t y = 0; y < height; y += 2) {
        const std::uint8_t* a = bgra + std::size_t{y} * row;
        if (std::memcmp(a, a + row, row) != 0) return false;
        for (std::size_t x = 0; x < row; x += 8) {
            if (std::memcmp(a + x, a + x + 4, 4) != 0) return false;
        }
    }
    return true;
}

// The library's recogniser with a cleaner picture for its page layout. On a
// bright scene without contrast (snow, a hazy sky) the library's global
// threshold falls inside the scene's grain and turns it into thousands of
// specks, each group of which it lays out as a word and reads, twice with the
// inverted retry: most of a pass's time, for junk. When an opening by a brick
// a pixel wider than the grain's clusters takes away most of the black of the
// thresholded picture (the HUD's bold strokes lose only their corners, grain
// nearly all of it), the layout gets the opened picture. That happens only
// where the threshold found no text-like minority to split off, and words
// are still read from the picture as handed over, so what survives is read
// as before.
class GrainlessLayoutApi final : public tesseract::TessBaseAPI {
  public:
    // The brick's side for the next picture; 0 leaves the layout as the
    // library thresholds it.
    int grain = 0;

  protected:
    bool Threshold(Pix** pix) override {
        if (!TessBaseAPI::Threshold(pix)) return false;
        if (grain <= 0 || pix == nullptr || *pix == nullptr) return true;
        Pix* opened = pixOpenBrick(nullptr, *pix, grain, grain);
        if (opened == nullptr) return true;
        l_int32 before = 0, after = 0;
        if (pixCountPixels(*pix, &before, nullptr) == 0 &&
            pixCountPixels(opened, &after, nullptr) == 0 && before - after > before / 2) {
            pixDestroy(pix);
            *pix = opened;
        } else {
            pixDestroy(&opened);
        }
        return true;
    }
};

// The Latin-script recogniser, one for the whole program: each costs some
// 12 MB, and a second reading is rare enough (a few names a minute) for the
// detector threads to take turns with it.
struct MarksReader {
    std::mutex lock;
    std::unique_ptr<tesseract::TessBaseAPI> api;
    ~MarksReader() { api->End(); }
};

class TesseractOcr final : public OcrEngine {
  public:
    TesseractOcr(std::unique_ptr<GrainlessLayoutApi> api, std::string language,
                 std::uint32_t deadline_ms, std::shared_ptr<MarksReader> marks)
        : api_(std::move(api)),
          marks_(std::move(marks)),
          language_(std::move(language)),
          deadline_ms_(deadline_ms) {}
    ~TesseractOcr() override { api_->End(); }

    OcrWordsResult recognize(const std::uint8_t* bgra, std::uint32_t width,
                             std::uint32_t height) override {
        OcrWordsResult out;
        if (width == 0 || height == 0) {
            out.ok = true;
            return out;
        }
        keep_recognition_on_this_thread();
        // Packed RGB: a 4-byte picture would be read as R, G, B, A with the
        // alpha byte thresholded like a colour. A picture that holds less
        // goes over as less, the same picture with less for the recogniser
        // to do: one grey byte per pixel when its channels are all equal, one
        // bit when it is black and white already (the binarised and
        // prefiltered regions), which also needs no threshold.
        const std::size_t pixels = std::size_t{width} * height;
        bool grey = true;
        bool black_white = true;
        for (std::size_t i = 0; i < pixels && grey; ++i) {
            const std::uint8_t* p = bgra + i * 4;
            grey = p[0] == p[1] && p[1] == p[2];
            black_white = black_white && (p[0] == 0 || p[0] == 255);
        }
        black_white = black_white && grey;
        // HUD text is light on a dark scene. The recogniser reads dark text
        // and tries a line inverted only after a poor first reading, so a
        // dark picture is handed over inverted: one reading instead of two
        // for most lines (dark text on a light patch still gets the retry).
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < pixels; ++i) {
            const std::uint8_t* p = bgra + i * 4;
            sum += grey ? std::uint64_t{p[0]} * 3 : std::uint64_t{p[0]} + p[1] + p[2];
        }
        const bool mostly_dark = sum < std::uint64_t{128} * 3 * pixels;
        // A black-and-white picture is never flipped: the binarised and
        // prefiltered regions draw the text black whatever lies around it,
        // and on a bright scene (snow, sky) most of such a picture is black
        // too, with the card's text black on its white plate. Flipped, that
        // text would turn white on black and go unread.
        const std::uint8_t flip = mostly_dark && !black_white ? 255 : 0;
        if (black_white) {
            // Rows of bits, first pixel in the high bit; a set bit is white.
            const std::size_t row = (std::size_t{width} + 7) / 8;
            buffer_.assign(row * height, 0);
            for (std::uint32_t y = 0; y < height; ++y) {
                const std::uint8_t* src = bgra + std::size_t{y} * width * 4;
                std::uint8_t* dst = buffer_.data() + y * row;
                for (std::uint32_t x = 0; x < width; ++x) {
                    if ((src[std::size_t{x} * 4] ^ flip) != 0) dst[x / 8] |= 0x80 >> (x % 8);
                }
            }
            api_->SetImage(buffer_.data(), static_cast<int>(width), static_cast<int>(height), 0,
                           static_cast<int>(row));
            format_ = {0, static_cast<int>(row)};
        } else if (grey) {
            buffer_.resize(pixels);
            for (std::size_t i = 0; i < pixels; ++i) buffer_[i] = bgra[i * 4] ^ flip;
            api_->SetImage(buffer_.data(), static_cast<int>(width), static_cast<int>(height), 1,
                           static_cast<int>(width));
            format_ = {1, static_cast<int>(width)};
        } else {
            buffer_.resize(pixels * 3);
            for (std::size_t i = 0; i < pixels; ++i) {
                buffer_[i * 3] = bgra[i * 4 + 2] ^ flip;
                buffer_[i * 3 + 1] = bgra[i * 4 + 1] ^ flip;
                buffer_[i * 3 + 2] = bgra[i * 4] ^ flip;
            }
            api_->SetImage(buffer_.data(), static_cast<int>(width), static_cast<int>(height), 3,
                           static_cast<int>(width) * 3);
            format_ = {3, static_cast<int>(width) * 3};
        }
        // A mostly white black-and-white picture shows black text on white
        // only: reading its poor lines a second time inverted only reads the
        // noise again. A mostly black one may hold light text too.
        set_invert_retry(!black_white || mostly_dark);
        // The grain of a sky or a wall survives the binarisation and the
        // prefilter as specks around the text, and the library drops a row
        // with many specks beside it as noise, the text with it: on a
        // black-and-white picture every row is kept, and the specks read as
        // junk words no keyword matches.
        set_noise_rows(!black_white);
        // A black-and-white picture is not thresholded: its specks are the
        // caller's and stay. The caller's upscaling doubles the grain.
        api_->grain = black_white ? 0 : pixels_doubled(bgra, width, height) ? 6 : 3;
        api_->SetSourceResolution(kSourceDpi);
        tesseract::ETEXT_DESC monitor;
        monitor.set_deadline_msecs(static_cast<std::int32_t>(deadline_ms_));
        const int rc = api_->Recognize(&monitor);
        if (monitor.deadline_exceeded()) {
            api_->Clear();
            out.error = PlatformError{
                -2, fmt::format("Tesseract: el reconocimiento tardó más de {} ms", deadline_ms_)};
            return out;
        }
        if (rc != 0) {
            api_->Clear();
            out.error = PlatformError{rc, "Tesseract: el reconocimiento falló"};
            return out;
        }
        found_.clear();
        struct Read {
            std::string text;
            int l, t, r, b, line;
            bool dictionary;
            std::vector<CharacterBox> boxes;
            float confidence;
        };
        std::vector<Read> read;
        std::unique_ptr<tesseract::ResultIterator> it(api_->GetIterator());
        int line = -1;
        if (it && !it->Empty(tesseract::RIL_WORD)) {
            do {
                if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) ++line;
                std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
                int l = 0, t = 0, r = 0, b = 0;
                if (!text || !it->BoundingBox(tesseract::RIL_WORD, &l, &t, &r, &b)) continue;
                std::string word(text.get());
                const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
                if (std::all_of(word.begin(), word.end(), blank)) continue;
                read.push_back(Read{std::move(word), l, t, r, b, line,
                                    it->WordIsFromDictionary(), character_boxes(*it),
                                    it->Confidence(tesseract::RIL_WORD)});
            } while (it->Next(tesseract::RIL_WORD));
        }
        for (std::size_t from = 0; from < read.size();) {
            std::size_t to = from;
            std::vector<BoxedWord> words;
            for (; to < read.size() && read[to].line == read[from].line; ++to)
                words.push_back(BoxedWord{read[to].text, read[to].boxes});
            const std::optional<CapitalLine> capitals = capital_line(words);
            for (std::size_t k = from; k < to; ++k)
                read[k].text = capitals_by_height(read[k].text, read[k].boxes, capitals);
            from = to;
        }
        for (Read& w : read) {
            const bool level = level_word(w.boxes);
            found_.push_back(Found{w.line, w.dictionary && level,
                                   level && capitals_and_digits(w.text)});
            std::vector<std::pair<float, float>> spans = character_spans(w.boxes, w.text);
            out.words.push_back(OcrWord{std::move(w.text), static_cast<float>(w.l),
                                        static_cast<float>(w.t), static_cast<float>(w.r - w.l),
                                        static_cast<float>(w.b - w.t), std::move(spans),
                                        w.confidence});
        }
        api_->Clear();
        if (marks_ && !out.words.empty()) read_marks(out.words, width, height, monitor);
        out.ok = true;
        return out;
    }

    const std::string& language() const override { return language_; }

  private:
    void set_invert_retry(bool on) {
        if (on == invert_retry_) return;
        api_->SetVariable("tessedit_do_invert", on ? "1" : "0");
        invert_retry_ = on;
    }

    void set_noise_rows(bool reject) {
        if (reject == reject_noise_rows_) return;
        api_->SetVariable("textord_noise_rejrows", reject ? "1" : "0");
        reject_noise_rows_ = reject;
    }

    // Player names carry marked letters (Á, Ñ, Ö, Ê...) that English data
    // cannot give, and underscores English reads as a gap, an "L" or
    // nothing. A word that may have lost a mark is read again with data for
    // the whole Latin script unless all its characters are level and it is
    // an English word (the HUD's own words) or holds only capitals and
    // digits (a place, a plain name): names are often English words too
    // ("CONDOR", "MULLER"), and a mark over a lower-case letter or a slashed
    // O leaves a name level. Neighbours on one line closer than one and a
    // half times the lower one's height (an underscore between them) are
    // read as one piece, kept as one word when that reading wins. The box
    // grows upwards, where the marks of capitals stand. See
    // take_second_reading for which reading is kept.
    void read_marks(std::vector<OcrWord>& words, std::uint32_t width, std::uint32_t height,
                    const tesseract::ETEXT_DESC& first) {
        std::lock_guard hold(marks_->lock);
        tesseract::TessBaseAPI& marks = *marks_->api;
        marks.SetVariable("tessedit_do_invert", invert_retry_ ? "1" : "0");
        // Rows kept as the first reading kept them: its boxes came from them.
        marks.SetVariable("textord_noise_rejrows", reject_noise_rows_ ? "1" : "0");
        show_whole(marks, width, height);
        std::vector<OcrWord> out;
        out.reserve(words.size());
        for (std::size_t i = 0; i < words.size();) {
            // The piece: this word and the unsettled neighbours close after it.
            std::size_t end = i + 1;
            if (!found_[i].settled) {
                while (end < words.size() && !found_[end].settled &&
                       found_[end].line == found_[i].line) {
                    const OcrWord& prev = words[end - 1];
                    const OcrWord& next = words[end];
                    const float gap = next.left - (prev.left + prev.width);
                    if (gap >= kOnePieceGap * std::min(prev.height, next.height)) break;
                    ++end;
                }
            }
            // The second reading of words [from, to) as one word, when it wins.
            const auto second = [&](std::size_t from, std::size_t to) -> std::optional<OcrWord> {
                std::string english;
                float l = words[from].left, t = words[from].top, r = l, b = t;
                for (std::size_t k = from; k < to; ++k) {
                    const OcrWord& w = words[k];
                    english += w.text;
                    l = std::min(l, w.left);
                    t = std::min(t, w.top);
                    r = std::max(r, w.left + w.width);
                    b = std::max(b, w.top + w.height);
                }
                const bool plain = std::all_of(found_.begin() + from, found_.begin() + to,
                                               [](const Found& f) { return f.plain; });
                if (found_[from].settled || plain || (to - from == 1 && !may_lack_marks(english)) ||
                    first.deadline_exceeded())
                    return std::nullopt;
                float piece_sure = 0;
                std::string read = read_piece(marks, l, t, r, b, width, height, false, &piece_sure);
                // Both readers agree on the piece: its words are one.
                const bool joined = to - from > 1 && read == english;
                if (read.empty()) return std::nullopt;
                if (!joined) {
                    read = mark_read_as_letter_dropped(english, read);
                    // A tilde read as another mark is taken only where the
                    // letters are English's one for one: with a letter more
                    // or less the reading saw marks where there are none.
                    if (!take_second_reading(english, read)) {
                        std::string tilde = tilde_over_n(read);
                        if (tilde != read && take_second_reading(english, tilde, true)) {
                            read = std::move(tilde);
                        } else if (auto raw = raw_line_marks(marks, english, l, t, r, b, width,
                                                             height)) {
                            read = std::move(*raw);
                        } else {
                            return std::nullopt;
                        }
                    }
                }
                read = underscores_kept(english, read);
                // The second reading is the same characters, marks added: where
                // it has as many, they stand where the first reading's did.
                std::vector<std::pair<float, float>> spans;
                for (std::size_t k = from; k < to; ++k)
                    spans.insert(spans.end(), words[k].characters.begin(),
                                 words[k].characters.end());
                if (spans.size() != decode_utf8(read).size()) spans.clear();
                // English doubts the letters it has no data for ("ÑANDÚ_22"
                // read "NANDU22" scores next to nothing): the second reading's
                // own confidence counts where it is the higher.
                float sure = 100;
                for (std::size_t k = from; k < to; ++k) sure = std::min(sure, words[k].confidence);
                sure = std::max(sure, piece_sure);
                return OcrWord{std::move(read), l, t, r - l, b - t, std::move(spans), sure};
            };
            // A piece read badly as a whole may still hold a word read well
            // alone (the label before a name, which English read uneven).
            if (auto whole = second(i, end)) {
                out.push_back(std::move(*whole));
            } else {
                for (std::size_t k = i; k < end; ++k) {
                    auto alone = end - i > 1 ? second(k, k + 1) : std::nullopt;
                    out.push_back(alone ? std::move(*alone) : std::move(words[k]));
                }
            }
            i = end;
        }
        words = std::move(out);
        marks.Clear();
    }

    // Read as a single line, the Latin-script data drops a soft mark over a
    // small white capital ("NINO.OSCURO" for "NIÑO.OSCURO") that it still
    // sees when it reads the piece as a raw line, where it often reads the
    // mark as a letter of its own beside the marked one ("NIÑNO.OSCURO").
    // That reading, the extra letter taken out, replaces English's only
    // letter for letter. The last few readings are kept (not a failed one):
    // a card stays on screen for seconds and each pass gives its name the
    // same pieces.
    std::optional<std::string> raw_line_marks(tesseract::TessBaseAPI& marks,
                                              const std::string& english, float l, float t,
                                              float r, float b, std::uint32_t width,
                                              std::uint32_t height) {
        const auto kept = std::find_if(
            raw_readings_.begin(), raw_readings_.end(), [&](const RawReading& k) {
                return k.english == english && k.l == l && k.t == t && k.r == r && k.b == b &&
                       k.width == width && k.height == height;
            });
        std::string read;
        if (kept != raw_readings_.end()) {
            read = kept->read;
        } else {
            const std::string raw = read_piece(marks, l, t, r, b, width, height, true);
            if (raw.empty()) return std::nullopt;
            read = tilde_over_n(mark_read_as_letter_dropped(english, raw));
            if (raw_readings_.size() >= kRawReadingsKept)
                raw_readings_.erase(raw_readings_.begin());
            raw_readings_.push_back(RawReading{english, l, t, r, b, width, height, read});
        }
        if (!take_second_reading(english, read, true)) return std::nullopt;
        return read;
    }

    // The picture as handed over, for the Latin-script reader to cut its
    // pieces from.
    void show_whole(tesseract::TessBaseAPI& marks, std::uint32_t width, std::uint32_t height) {
        marks.SetImage(buffer_.data(), static_cast<int>(width), static_cast<int>(height),
                       format_.bytes_per_pixel, format_.bytes_per_line);
        marks.SetSourceResolution(kSourceDpi);
        piece_shown_ = false;
    }

    // The Latin-script reading of the box l, t, r, b (one line), without
    // blanks; empty when it fails. `raw` reads it as a raw line; `confidence`,
    // when given, gets the reader's mean confidence in it.
    std::string read_piece(tesseract::TessBaseAPI& marks, float l, float t, float r, float b,
                           std::uint32_t width, std::uint32_t height, bool raw = false,
                           float* confidence = nullptr) {
        const float h = b - t;
        const float pad = h * 0.15f;
        const int x0 = std::max(0, static_cast<int>(l - pad));
        const int y0 = std::max(0, static_cast<int>(t - h * 0.4f));
        const int x1 = std::min(static_cast<int>(width), static_cast<int>(r + pad));
        const int y1 = std::min(static_cast<int>(height), static_cast<int>(b + pad));
        if (x1 <= x0 || y1 <= y0) return {};
        if (format_.bytes_per_pixel == 0 && h < kSmallPiece) {
            // Cut out of a black-and-white picture, a small name's marks
            // stand a few pixels under the cut, and the recogniser reads a
            // mark so close to the picture's edge as nothing ("CONDOR" for
            // "CÓNDOR"). Such a piece is read from a copy with a white
            // margin. A larger piece's cut leaves room enough.
            const int margin = std::max(4, (y1 - y0) / 4);
            const int w = x1 - x0 + 2 * margin, rows = y1 - y0 + 2 * margin;
            const std::size_t row = (static_cast<std::size_t>(w) + 7) / 8;
            piece_.assign(row * static_cast<std::size_t>(rows), 0xFF);
            for (int y = y0; y < y1; ++y) {
                const std::uint8_t* src =
                    buffer_.data() + static_cast<std::size_t>(y) * format_.bytes_per_line;
                std::uint8_t* dst = piece_.data() + static_cast<std::size_t>(y - y0 + margin) * row;
                for (int x = x0; x < x1; ++x) {
                    if ((src[x / 8] & (0x80 >> (x % 8))) != 0) continue;
                    const int to = x - x0 + margin;
                    dst[to / 8] &= static_cast<std::uint8_t>(~(0x80 >> (to % 8)));
                }
            }
            marks.SetImage(piece_.data(), w, rows, 0, static_cast<int>(row));
            marks.SetSourceResolution(kSourceDpi);
            piece_shown_ = true;
        } else {
            if (piece_shown_) show_whole(marks, width, height);
            marks.SetRectangle(x0, y0, x1 - x0, y1 - y0);
        }
        // Read as a single line, a box whose ink is one connected shape (a
        // name touching a lump of snow) is also read by that shape's holes,
        // and the library leaks the copies it makes of them, some 150 bytes
        // a reading. Such a box is read as a raw line, which leaves the holes
        // alone; any other as a single line, which reads underscored names
        // better. The picture thresholded here is the one the reading uses.
        bool one_shape = false;
        if (Pix* ink = marks.GetThresholdedImage()) {
            l_int32 shapes = 0;
            one_shape = pixCountConnComp(ink, 8, &shapes) == 0 && shapes <= 1;
            pixDestroy(&ink);
        }
        marks.SetPageSegMode(one_shape || raw ? tesseract::PSM_RAW_LINE
                                              : tesseract::PSM_SINGLE_LINE);
        tesseract::ETEXT_DESC monitor;
        monitor.set_deadline_msecs(static_cast<std::int32_t>(deadline_ms_));
        if (marks.Recognize(&monitor) != 0 || monitor.deadline_exceeded()) return {};
        if (confidence) *confidence = static_cast<float>(marks.MeanTextConf());
        // The reading character by character, with each one's box (to mend
        // a capital read small).
        std::string read;
        std::vector<CharacterBox> boxes;
        bool boxed = true;
        std::unique_ptr<tesseract::ResultIterator> it(marks.GetIterator());
        if (it && !it->Empty(tesseract::RIL_SYMBOL)) {
            do {
                std::unique_ptr<char[]> sym(it->GetUTF8Text(tesseract::RIL_SYMBOL));
                if (!sym) continue;
                for (const char* p = sym.get(); *p; ++p)
                    if (!std::isspace(static_cast<unsigned char>(*p))) read.push_back(*p);
                CharacterBox c;
                boxed = boxed && it->BoundingBox(tesseract::RIL_SYMBOL, &c.left, &c.top,
                                                 &c.right, &c.bottom);
                boxes.push_back(c);
            } while (it->Next(tesseract::RIL_SYMBOL));
        }
        if (!boxed) return read;
        return capitals_by_height(read, boxes, capital_line({BoxedWord{read, boxes}}));
    }

    struct Format {
        int bytes_per_pixel = 0;  // 0 for one bit per pixel
        int bytes_per_line = 0;
    };

    std::unique_ptr<GrainlessLayoutApi> api_;
    std::shared_ptr<MarksReader> marks_;  // Latin script, or null
    Format format_;
    // Per word read: its text line, whether it is an English word with all
    // its characters level (the HUD's own words, never read again), and
    // whether it is level capitals and digits only.
    struct Found {
        int line = 0;
        bool settled = false;
        bool plain = false;
    };
    std::vector<Found> found_;
    struct RawReading {
        std::string english;
        float l, t, r, b;
        std::uint32_t width, height;
        std::string read;
    };
    static constexpr std::size_t kRawReadingsKept = 8;
    std::vector<RawReading> raw_readings_;  // see raw_line_marks
    std::string language_;
    std::uint32_t deadline_ms_;
    std::vector<std::uint8_t> buffer_;  // the picture as handed over
    std::vector<std::uint8_t> piece_;   // a piece of it read again, with a margin
    bool piece_shown_ = false;          // the Latin-script reader holds `piece_`
    bool invert_retry_ = true;          // the library's default
    bool reject_noise_rows_ = true;     // the library's default
};

// Tesseract's data name for the language of a locale text ("es_MX.UTF-8").
std::string tesseract_language(std::string_view locale) {
    if (locale.size() < 2) return {};
    std::string code{static_cast<char>(std::tolower(static_cast<unsigned char>(locale[0]))),
                     static_cast<char>(std::tolower(static_cast<unsigned char>(locale[1])))};
    if (locale.size() > 2 && std::isalpha(static_cast<unsigned char>(locale[2]))) return {};
    static constexpr std::pair<const char*, const char*> kCodes[] = {
        {"en", "eng"}, {"es", "spa"}, {"pt", "por"}, {"fr", "fra"}, {"de", "deu"}, {"it", "ita"}};
    for (const auto& [iso, tess] : kCodes) {
        if (code == iso) return tess;
    }
    return {};
}

// English first, then the user's languages in the order the system gives
// them, then Spanish.
std::vector<std::string> candidate_languages() {
    std::vector<std::string> out{"eng"};
    const auto add = [&out](std::string_view locale) {
        std::string lang = tesseract_language(locale);
        if (!lang.empty() && std::find(out.begin(), out.end(), lang) == out.end()) {
            out.push_back(lang);
        }
    };
    for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        if (!v) continue;
        std::string_view list(v);
        while (!list.empty()) {
            const std::size_t colon = list.find(':');
            add(list.substr(0, colon));
            if (colon == std::string_view::npos) break;
            list.remove_prefix(colon + 1);
        }
    }
    add("es");
    return out;
}

// A trained-data file is a count of entries, one 64-bit offset per entry (-1
// for an absent one), then the entries in that order. The copy leaves out the
// word list of the line recogniser: names are no dictionary words, and that
// list alone is most of the Latin file's 89 MB and of its loading time.
constexpr std::size_t kLstmWordList = 19;

// The file at `path` without that list, read entry by entry: the whole file
// is never held in memory. Empty when it cannot be read or is not such a file.
std::string without_word_list(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    const std::int64_t file_size = static_cast<std::int64_t>(in.tellg());
    std::int32_t count = 0;
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(&count), sizeof count)) return {};
    if (count <= static_cast<std::int32_t>(kLstmWordList) || count > 1000) return {};
    std::vector<std::int64_t> offsets(static_cast<std::size_t>(count));
    const std::size_t header = sizeof count + offsets.size() * sizeof(std::int64_t);
    if (!in.read(reinterpret_cast<char*>(offsets.data()),
                 static_cast<std::streamsize>(offsets.size() * sizeof(std::int64_t))))
        return {};
    std::string out(header, '\0');
    std::vector<std::int64_t> placed(offsets.size(), -1);
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        if (offsets[i] < 0 || i == kLstmWordList) continue;
        std::int64_t end = file_size;
        for (std::size_t j = i + 1; j < offsets.size(); ++j) {
            if (offsets[j] >= 0) {
                end = offsets[j];
                break;
            }
        }
        if (offsets[i] < static_cast<std::int64_t>(header) || end < offsets[i] || end > file_size)
            return {};
        placed[i] = static_cast<std::int64_t>(out.size());
        out.resize(out.size() + static_cast<std::size_t>(end - offsets[i]));
        in.seekg(offsets[i]);
        if (!in.read(out.data() + placed[i], end - offsets[i])) return {};
    }
    std::memcpy(out.data(), &count, sizeof count);
    std::memcpy(out.data() + sizeof count, placed.data(), placed.size() * sizeof(std::int64_t));
    return out;
}

// The recogniser for marked letters: Debian's Latin-script data
// (tesseract-ocr-script-latn) next to the English data. Null without it.
std::unique_ptr<tesseract::TessBaseAPI> marks_engine(const char* datapath) {
    if (!datapath) return nullptr;
    std::string trimmed;
    for (const char* name : {"Latin.traineddata", "script/Latin.traineddata"}) {
        trimmed = without_word_list(std::string(datapath) + "/" + name);
        if (!trimmed.empty()) break;
    }
    if (trimmed.empty()) return nullptr;
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    api->SetVariable("debug_file", "/dev/null");
    if (api->Init(trimmed.data(), static_cast<int>(trimmed.size()), "Latin",
                  tesseract::OEM_LSTM_ONLY, nullptr, 0, nullptr, nullptr, false, nullptr) != 0) {
        api->End();
        return nullptr;
    }
    api->SetVariable("debug_file", "/dev/null");
    api->SetPageSegMode(tesseract::PSM_SINGLE_LINE);
    return api;
}

// The program's Latin-script recogniser for the data folder `datapath` while
// any engine holds it; made anew when none does.
std::shared_ptr<MarksReader> shared_marks_reader(const char* datapath) {
    static std::mutex lock;
    static std::weak_ptr<MarksReader> current;
    static std::string current_path;
    std::lock_guard hold(lock);
    const std::string path = datapath ? datapath : "";
    if (auto reader = current.lock(); reader && current_path == path) return reader;
    auto api = marks_engine(datapath);
    if (!api) return nullptr;
    auto reader = std::make_shared<MarksReader>();
    reader->api = std::move(api);
    if (current.expired()) {
        current = reader;
        current_path = path;
    }
    return reader;
}

}  // namespace

std::unique_ptr<OcrEngine> ocr_engine_create(const OcrEngineOptions& options) {
    keep_recognition_on_this_thread();
    // The image library under the recogniser writes its own complaints to
    // stderr ("Error in boxClipToRectangle: box outside rectangle", from the
    // page layout of busy scenes, several a second while playing): on the
    // console they read as the program's own errors, and a reading's
    // failure reaches us through its result anyway.
    setMsgSeverity(L_SEVERITY_NONE);
    for (const std::string& lang : candidate_languages()) {
        auto api = std::make_unique<GrainlessLayoutApi>();
        // Missing data files are reported on stderr by the library itself;
        // its debug output is kept away from the console.
        api->SetVariable("debug_file", "/dev/null");
        if (api->Init(nullptr, lang.c_str()) != 0) {
            api->End();
            continue;
        }
        api->SetVariable("debug_file", "/dev/null");
        api->SetPageSegMode(tesseract::PSM_SPARSE_TEXT);
        auto marks = lang == "eng" ? shared_marks_reader(api->GetDatapath()) : nullptr;
        return std::make_unique<TesseractOcr>(std::move(api), lang, options.deadline_ms,
                                              std::move(marks));
    }
    return nullptr;
}

}  // namespace corvane
