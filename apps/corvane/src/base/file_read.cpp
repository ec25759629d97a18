#include "base/file_read.h"

#include <algorithm>
#include <fstream>

namespace corvane {

std::optional<std::string> file_read_up_to(const std::filesystem::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // In pieces: the limit is a ceiling, mostly far above what the file
    // holds, and not worth allocating and clearing whole for every read.
    std::string text;
    char piece[64 * 1024];
    while (text.size() < limit && in) {
        in.read(piece, static_cast<std::streamsize>(std::min(sizeof piece, limit - text.size())));
        text.append(piece, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return std::nullopt;
    return text;
}

}  // namespace corvane
