// Text recognition: the words of a picture with their boxes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace corvane {

// The recogniser's name as the detector's start line shows it ("(OCR ...)").
inline constexpr const char* kOcrNameText = "OCR Tesseract";
// Logged when no recogniser exists, and the balloon that tells the user why.
inline constexpr const char* kOcrMissingLogText =
    "\n[AVISO] No hay OCR disponible (faltan los datos de idioma de Tesseract): el detector "
    "automático queda apagado.";
inline constexpr const char* kOcrMissingBalloonText =
    "Instala los datos de Tesseract en inglés (paquete tesseract-ocr-eng).";

// The marked letters players' names are read with are Latin-1's (U+00C0 to
// U+00FF): the bare letter of such a letter ('A' for 'Á', 'n' for 'ñ'), zero
// for any other code point (ASCII included), for the block's signs (×, ÷)
// and for its letters with no bare one (Æ, Þ, ß). Both the
// recogniser's choice between its two readings and the detector's comparison
// of a name's readings fold marks with it.
inline constexpr char32_t ocr_bare_letter(char32_t cp) {
    constexpr char kLatin1Bare[] =
        "AAAAAA\0CEEEEIIIIDNOOOOO\0OUUUUY\0\0"
        "aaaaaa\0ceeeeiiiidnooooo\0ouuuuy\0y";
    return cp >= 0xC0 && cp <= 0xFF ? static_cast<char32_t>(kLatin1Bare[cp - 0xC0]) : 0;
}

// The largest side a picture may have; larger ones are halved by the caller.
inline constexpr std::uint32_t kOcrMaxImageDimension = 2600;

// One recognised word; the box in pixels of the picture that was recognised.
struct OcrWord {
    std::string text;  // UTF-8, never empty
    float left = 0;
    float top = 0;
    float width = 0;
    float height = 0;
    // Where each of its characters stands across: left and right edges, one
    // pair per code point of `text`; empty when the recogniser cannot say.
    std::vector<std::pair<float, float>> characters = {};
    // How sure the recogniser is of the word, from 0 to 100; 100 from a
    // recogniser that does not say.
    float confidence = 100;
};

struct OcrWordsResult {
    bool ok = false;
    std::vector<OcrWord> words;  // in the recogniser's own order
    PlatformError error;         // when !ok
};

// One recogniser. Not thread-safe: each thread creates its own.
class OcrEngine {
  public:
    virtual ~OcrEngine() = default;
    // The words of a picture of B, G, R, A bytes (alpha ignored), rows of
    // width × 4 bytes. A recognition that fails or overruns its deadline
    // returns the error ("Tesseract: ...").
    virtual OcrWordsResult recognize(const std::uint8_t* bgra, std::uint32_t width,
                                     std::uint32_t height) = 0;
    // The language data in use ("eng", "spa", ...).
    virtual const std::string& language() const = 0;
};

struct OcrEngineOptions {
    std::uint32_t deadline_ms = 2000;  // per recognition
};

// An English recogniser when its data is installed, else one for the user's
// own language (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), else Spanish. Null when
// none of them has data.
std::unique_ptr<OcrEngine> ocr_engine_create(const OcrEngineOptions& options = {});

}  // namespace corvane
