#include "server/header_block.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace staticd {
namespace {

using Fields = std::vector<std::pair<std::string, std::vector<std::string>>>;

Fields fieldsOf(const RequestHeaders& h) {
    Fields out;
    for (const auto& [name, values] : h)
        out.emplace_back(name, std::vector<std::string>(values.begin(), values.end()));
    return out;
}

struct Case {
    std::string bytes;
    std::optional<std::size_t> consumed;  // nullopt: the block fails
    Fields fields;
};

TEST(HeaderBlock, ParsesBlocks) {
    const Case cases[] = {
        {"\r\n", 2, {}},
        {"\n", 1, {}},
        {"Host: a\r\n\r\n", 11, {{"Host", {"a"}}}},
        {"host: a\nX-a: 1\n\n", 16, {{"Host", {"a"}}, {"X-A", {"1"}}}},
        // Later lines of a name append in order; leading and trailing blanks go.
        {"A: 1\r\nb:2\r\na: \t 3 \t\r\n\r\n", 23, {{"A", {"1", "3"}}, {"B", {"2"}}}},
        // A tab before ':' stays in the name, which keeps its bytes
        // uncanonicalised (and fails the name check of a head).
        {"x-a\t: b\r\n\r\n", 11, {{"x-a\t", {"b"}}}},
        {"X-A \t: b\r\n\r\n", 12, {{"X-A \t", {"b"}}}},
        {"  Lead: x\r\n\r\n", 13, {{"Lead", {"x"}}}},
        {": x\r\nA: 1\r\n\r\n", 13, {{"A", {"1"}}}},
        {"   : x\r\n\r\n", 10, {}},
        {"A::b: c\r\n\r\n", 11, {{"A", {":b: c"}}}},
        {"A:\r\n\r\n", 6, {{"A", {""}}}},
        // Continuations: each physical line trimmed, joined with one space.
        {"X-A: one\r\n two\r\n\r\n", 18, {{"X-A", {"one two"}}}},
        {"X-A: one\r\n\t two \r\n   three\r\n\r\n", 30, {{"X-A", {"one two three"}}}},
        {"X-A:\r\n two\r\n\r\n", 14, {{"X-A", {"two"}}}},
        {"X-A: one\r\n \r\n\r\n", 15, {{"X-A", {"one "}}}},
        // Only one CR before the LF belongs to the line end.
        {"A: 1\r\r\n\r\n", 9, {{"A", {"1\r"}}}},
        {"A: \r1\r\n\r\n", 9, {{"A", {"\r1"}}}},
        // The block ends at the first empty line, whatever follows.
        {"A: 1\r\n\r\nB: 2\r\n\r\n", 8, {{"A", {"1"}}}},
        {"foo\r\n\r\n", std::nullopt, {}},
        // A space before ':' is malformed, also where a continuation put it.
        {"Host : a\r\n\r\n", std::nullopt, {}},
        {"Host  :a\r\n\r\n", std::nullopt, {}},
        {"A: 1\r\nX-A \t : b\r\n\r\n", std::nullopt, {}},
        {"foo\r\n : bar\r\n\r\n", std::nullopt, {}},
        {"A: 1\r\nfoo\r\nB: 2\r\n\r\n", std::nullopt, {}},
        {"A: 1\r\n", std::nullopt, {}},
        {"A: 1\r\n\r", std::nullopt, {}},
        {"", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        RequestHeaders h;
        auto consumed = parseHeaderBlock(c.bytes, h);
        ASSERT_EQ(consumed, c.consumed);
        if (consumed) {
            EXPECT_EQ(fieldsOf(h), c.fields);
        }
    }
}

TEST(HeaderBlock, AddsToExistingFieldsAndReaderRestarts) {
    RequestHeaders h;
    h.add("A", "0");
    ASSERT_TRUE(parseHeaderBlock("A: 1\r\n\r\n", h));
    EXPECT_EQ(fieldsOf(h), (Fields{{"A", {"0", "1"}}}));

    // A field left pending by an abandoned block must not leak into the next.
    HeaderBlockReader reader;
    RequestHeaders first, second;
    reader.start(first);
    EXPECT_EQ(reader.feed("Stale: x"), HeaderBlockReader::Step::more);
    reader.start(second);
    EXPECT_EQ(reader.feed("B: 2"), HeaderBlockReader::Step::more);
    EXPECT_EQ(reader.feed(""), HeaderBlockReader::Step::end);
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(fieldsOf(second), (Fields{{"B", {"2"}}}));
    EXPECT_EQ(reader.lineCount(), 1u);
}

}  // namespace
}  // namespace staticd
