#include "mediatypes/type_file_reader.h"

#include <unistd.h>

#include <algorithm>
#include <string>

#include "base/system_call.h"
#include "base/system_error.h"
#include "base/unicode.h"

namespace staticd {

Result<void> readTypeFileLines(int fd, const std::function<void(std::string_view)>& onLine) {
    std::string pending;  // what follows the last line feed read
    char chunk[16384];
    for (;;) {
        const ssize_t n = retryEintr([&] { return ::read(fd, chunk, sizeof chunk); });
        if (n < 0) {
            const int code = static_cast<int>(-n);
            return fail(callErrorText("read", code), code);
        }
        if (n == 0) break;
        pending.append(chunk, static_cast<std::size_t>(n));
        std::string_view rest = pending;
        for (std::size_t lf; (lf = rest.find('\n')) != std::string_view::npos;
             rest.remove_prefix(lf + 1)) {
            if (lf > maxTypeFileLine) return fail("type file line too long");
            std::string_view line = rest.substr(0, lf);
            if (line.ends_with('\r')) line.remove_suffix(1);
            onLine(line);
        }
        if (rest.size() > maxTypeFileLine) return fail("type file line too long");
        pending.erase(0, pending.size() - rest.size());
    }
    if (!pending.empty()) onLine(pending);
    return {};
}

namespace {

// Length of the white-space character at the front of text: ASCII \t to \r
// and space, or a Unicode space character; 0 when there is none.
std::size_t whiteSpaceLength(std::string_view text) {
    constexpr int32_t spaces[] = {' ',    0x0085, 0x00A0, 0x1680, 0x2028,
                                  0x2029, 0x202F, 0x205F, 0x3000};
    const auto [rune, size] = decodeUtf8(text);
    const bool space = (rune >= '\t' && rune <= '\r') || (rune >= 0x2000 && rune <= 0x200A) ||
                       std::ranges::count(spaces, rune) > 0;
    return space ? size : 0;
}

}  // namespace

void splitTypeFileLine(std::string_view line, TypeFileEntry& entry) {
    entry.type = {};
    entry.extensions.clear();
    std::string_view type;
    for (std::size_t i = 0; i < line.size();) {
        if (const std::size_t space = whiteSpaceLength(line.substr(i))) {
            i += space;
            continue;
        }
        const std::size_t from = i;
        while (i < line.size() && whiteSpaceLength(line.substr(i)) == 0)
            ++i;
        const std::string_view field = line.substr(from, i - from);
        // A comment ends the line; one in the first field leaves no type.
        if (field[0] == '#') break;
        if (type.empty())
            type = field;
        else
            entry.extensions.push_back(field);
    }
    // A line of a type and a comment has two fields, yet registers nothing;
    // an empty extension list says as much.
    if (!entry.extensions.empty()) entry.type = type;
}

}  // namespace staticd
