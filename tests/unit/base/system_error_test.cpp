/*
 * Checks the text made from error numbers, alone and with the name of the failed call in front.
 * The expected words are those of the Linux C library with the first letter lowered.
 */
#include "base/system_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace staticd {
namespace {

TEST(SystemErrorText, LowersTheFirstLetterOfWords) {
    struct Case {
        int errnum;
        std::string want;
    };
    const Case cases[] = {
        {EADDRINUSE, "address already in use"},   {EACCES, "permission denied"},
        {EMFILE, "too many open files"},          {ENOENT, "no such file or directory"},
        {ECONNRESET, "connection reset by peer"}, {EIO, "input/output error"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(systemErrorText(c.errnum), c.want) << c.errnum;
}

TEST(SystemErrorText, NumbersWithoutAMessage) {
    EXPECT_EQ(systemErrorText(0), "errno 0");
    EXPECT_EQ(systemErrorText(-1), "errno -1");
    EXPECT_EQ(systemErrorText(4000), "errno 4000");
    EXPECT_EQ(systemErrorText(41), "errno 41");  // a gap in the Linux numbering
}

// The range runs past the known numbers at both ends. A leading capital is allowed only if no
// lowercase letter follows it, so a message that begins with an acronym keeps its capitals.
TEST(SystemErrorText, EveryNumberGivesAText) {
    for (int e = -2; e < 300; ++e) {
        std::string text = systemErrorText(e);
        ASSERT_FALSE(text.empty()) << e;
        if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z') {
            EXPECT_FALSE(text[1] >= 'a' && text[1] <= 'z') << e << ": " << text;
        }
    }
}

// The second case shows that the fallback for unknown numbers passes through unchanged.
TEST(CallErrorText, CallNameColonText) {
    EXPECT_EQ(callErrorText("bind", EADDRINUSE), "bind: address already in use");
    EXPECT_EQ(callErrorText("accept", 4000), "accept: errno 4000");
}

}  // namespace
}  // namespace staticd
