#include "server/listener.h"

#include <gtest/gtest.h>

namespace staticd {
namespace {

TEST(BacklogFromSomaxconn, ReadsLeadingDigitsOfFirstFieldWithClamps) {
    struct Case {
        std::string_view contents;
        int backlog;
    };
    const Case cases[] = {
        {"4096\n", 4096},
        {"1", 1},
        {" \t\r4096 17\n", 4096},  // leading blanks separate no field
        {"4096abc\n", 4096},       // digits at the start of the field only
        {"\n4096\n", 128},         // the first line is empty
        {"", 128},
        {"abc\n", 128},
        {"-5\n", 128},
        {"0\n", 128},
        {"65535\n", 65535},
        {"65536\n", 65535},
        {"16777214\n", 65535},
        {"16777215\n", 128},
        {"99999999999999999999999\n", 128},  // no overflow on the way to the cut-off
    };
    for (const Case& c : cases)
        EXPECT_EQ(backlogFromSomaxconn(c.contents), c.backlog) << '"' << c.contents << '"';
}

TEST(ProbeNetwork, IsGatheredOnce) {
    NetworkFacts first = probeNetwork();
    NetworkFacts again = probeNetwork();
    EXPECT_EQ(first.ipv4, again.ipv4);
    EXPECT_EQ(first.ipv4Mapped, again.ipv4Mapped);
    EXPECT_EQ(first.backlog, again.backlog);
    EXPECT_GE(first.backlog, 1);
    EXPECT_LE(first.backlog, 65535);
}

}  // namespace
}  // namespace staticd
