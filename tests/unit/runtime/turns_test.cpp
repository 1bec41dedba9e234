#include "runtime/turns.h"

#include <gtest/gtest.h>

namespace staticd {
namespace {

// Outside a worker no round runs long, so only the counts decide.
TEST(TurnRules, AnAnswerWaitsWhenNothingFollowsOrEvery32nd) {
    Turns t;
    EXPECT_TRUE(t.answerMustWait(false));
    for (int round = 0; round < 2; ++round) {
        for (uint32_t i = 1; i < Turns::answersPerTurn; ++i)
            EXPECT_FALSE(t.answerMustWait(true)) << i;
        EXPECT_TRUE(t.answerMustWait(true));
        t.give();
    }
    // Waiting for input counts as a turn: the count starts afresh.
    for (uint32_t i = 1; i < 10; ++i)
        EXPECT_FALSE(t.answerMustWait(true));
    t.start();
    for (uint32_t i = 1; i < Turns::answersPerTurn; ++i)
        EXPECT_FALSE(t.answerMustWait(true)) << i;
}

TEST(TurnRules, SendsCountUpToOneTurnEach) {
    struct Case {
        std::size_t first, second;
        uint32_t sent;
        bool mustWait;
    };
    const Case cases[] = {
        {1, 0, 1, false},
        {Turns::bytesPerTurn - 1, 0, Turns::bytesPerTurn - 1, false},
        {Turns::bytesPerTurn - 1, 1, Turns::bytesPerTurn, true},
        // A huge send counts one turn's worth, and the sum stays in range.
        {std::size_t{1} << 40, 0, Turns::bytesPerTurn, true},
        {Turns::bytesPerTurn - 1, std::size_t{1} << 40, 2 * Turns::bytesPerTurn - 1, true},
    };
    for (const Case& c : cases) {
        Turns t;
        t.countSent(c.first);
        t.countSent(c.second);
        EXPECT_EQ(t.sent(), c.sent) << c.first << " + " << c.second;
        EXPECT_EQ(t.sendMustWait(), c.mustWait) << c.first << " + " << c.second;
        t.start();
        EXPECT_EQ(t.sent(), 0u);
    }
}

}  // namespace
}  // namespace staticd
