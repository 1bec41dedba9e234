/*
 * Splits log text into lines and strips each date prefix; a malformed line is reported as a
 * non-fatal failure and still returned.
 */
#include "support/log_lines.h"

#include <gtest/gtest.h>

#include <regex>

namespace staticd::test {

std::vector<std::string> logMessages(std::string_view text) {
    static const std::regex prefix("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        // Without a line end, npos serves as the count and takes the rest of the text.
        std::string line(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
        start = nl == std::string_view::npos ? text.size() : nl + 1;
        EXPECT_NE(nl, std::string_view::npos) << "unterminated line: " << line;
        // A line under 20 bytes fails before the regex runs and is kept whole below.
        EXPECT_TRUE(line.size() >= 20 && std::regex_match(line.substr(0, 20), prefix))
            << "no date prefix: " << line;
        out.push_back(line.size() >= 20 ? line.substr(20) : line);
    }
    return out;
}

}  // namespace staticd::test
