#include "mediatypes/type_file_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/system_call.h"
#include "base/system_error.h"
#include "base/unicode.h"

namespace staticd {

Result<void> readTypeFileLines(int fd, const std::function<void(std::string_view)>& onLine) {
    // Room for the longest line and its line feed; anything that fills the
    // buffer without a line feed is too long.
    constexpr std::size_t capacity = maxTypeFileLine + 1;
    auto buffer = std::make_unique<char[]>(capacity);
    std::size_t begin = 0;  // start of the pending line
    std::size_t end = 0;    // end of the bytes read
    std::size_t scanned = 0;
    for (;;) {
        const char* lf =
            static_cast<const char*>(std::memchr(buffer.get() + scanned, '\n', end - scanned));
        if (lf != nullptr) {
            std::size_t stop = static_cast<std::size_t>(lf - buffer.get());
            std::string_view line(buffer.get() + begin, stop - begin);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            onLine(line);
            begin = scanned = stop + 1;
            continue;
        }
        scanned = end;
        if (end - begin == capacity) return fail("type file line too long");
        if (begin > 0) {
            std::memmove(buffer.get(), buffer.get() + begin, end - begin);
            end -= begin;
            scanned = end;
            begin = 0;
        }
        const ssize_t n =
            retryEintr([&] { return ::read(fd, buffer.get() + end, capacity - end); });
        if (n < 0) {
            const int code = static_cast<int>(-n);
            return fail(callErrorText("read", code), code);
        }
        if (n == 0) {
            if (end > 0) onLine(std::string_view(buffer.get(), end));
            return {};
        }
        end += static_cast<std::size_t>(n);
    }
}

namespace {

// Length of the white-space character at the front of text (ASCII space, \t,
// \n, \v, \f, \r, or a Unicode space character in UTF-8), 0 when there is
// none.
std::size_t whiteSpaceLength(std::string_view text) {
    auto c = static_cast<unsigned char>(text[0]);
    if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r') ? 1 : 0;
    if (c != 0xC2 && c != 0xE1 && c != 0xE2 && c != 0xE3) return 0;
    // The Unicode space characters other than U+2000 to U+200A.
    constexpr int32_t spaces[] = {0x0085, 0x00A0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    const auto [rune, size] = decodeUtf8(text);
    const bool space = (rune >= 0x2000 && rune <= 0x200A) || std::ranges::count(spaces, rune) > 0;
    return space ? size : 0;
}

}  // namespace

void splitTypeFileLine(std::string_view line, TypeFileEntry& entry) {
    entry.type = {};
    entry.extensions.clear();
    std::string_view type;
    std::size_t i = 0;
    while (i < line.size()) {
        std::size_t space = whiteSpaceLength(line.substr(i));
        if (space > 0) {
            i += space;
            continue;
        }
        std::size_t from = i;
        while (i < line.size() && whiteSpaceLength(line.substr(i)) == 0)
            ++i;
        std::string_view field = line.substr(from, i - from);
        if (type.empty()) {
            if (field[0] == '#') return;
            type = field;
        } else if (field[0] == '#') {
            break;
        } else {
            entry.extensions.push_back(field);
        }
    }
    // A line of a type and a comment has two fields, yet registers nothing;
    // an empty extension list says as much.
    if (!entry.extensions.empty()) entry.type = type;
}

}  // namespace staticd
