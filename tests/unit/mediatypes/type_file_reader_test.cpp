/*
 * Tests the two steps that turn a types file into entries. readTypeFileLines reads a descriptor
 * and hands each line to a callback, and splitTypeFileLine cuts one line into a type and its
 * extensions. The reader tests go through real files, since line ends, the length limit and read
 * errors depend on the descriptor; the splitter is tested on strings alone.
 */
#include "mediatypes/type_file_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace staticd {
namespace {

using namespace std::string_literals;
using Lines = std::vector<std::string>;

// lines holds what the callback received even when ok is false, which lets a test see how far a
// failed read got.
struct ReadOutcome {
    Lines lines;
    bool ok = false;
};

ReadOutcome readFile(const std::string& path) {
    ReadOutcome out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    // The callback gets a view, and emplace_back copies it into a string, so nothing here depends
    // on the reader's buffer after the call.
    out.ok = readTypeFileLines(fd, [&](std::string_view line) {
                 out.lines.emplace_back(line);
             }).has_value();
    ::close(fd);
    return out;
}

TEST(ReadTypeFileLines, LineRules) {
    struct Case {
        std::string content;
        Lines lines;
    };
    const std::string longest(maxTypeFileLine, 'x');
    // One carriage return is dropped, and only directly before a line feed: "a\r\r\n" gives "a\r",
    // and a final "a\r" without a line feed stays whole. A last line needs no line feed, but a
    // trailing one adds no empty line.
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\nb", {"a", "b"}},
        {"\n\n", {"", ""}},
        {"a\r\n", {"a"}},
        {"a\r\r\n", {"a\r"}},
        {"a\rb\n", {"a\rb"}},
        {"a\r", {"a\r"}},
        {"\r\n", {""}},
        {longest + "\n" + longest, {longest, longest}},
        {longest.substr(1) + "\r\nz", {longest.substr(1), "z"}},
        // Lines that straddle buffer refills.
        {std::string(40000, 'p') + "\n" + std::string(40000, 'q') + "\n" + std::string(40000, 'r'),
         {std::string(40000, 'p'), std::string(40000, 'q'), std::string(40000, 'r')}},
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        ReadOutcome got = readFile(dir.write("types", c.content));
        EXPECT_TRUE(got.ok);
        EXPECT_EQ(got.lines, c.lines) << ::testing::PrintToString(c.content.substr(0, 20));
    }
}

TEST(ReadTypeFileLines, OverLongLineFailsAfterTheLinesBeforeIt) {
    const std::string tooLong(maxTypeFileLine + 1, 'x');
    test::TempDir dir;
    // The third content has maxTypeFileLine characters before "\r\n" and still fails, so the
    // carriage return counts towards the limit. One character fewer passes in LineRules.
    for (const std::string& content : {"a\nb\n" + tooLong + "\nc\n", "a\nb\n" + tooLong,
                                       "a\nb\n" + tooLong.substr(1) + "\r\nc"}) {
        ReadOutcome got = readFile(dir.write("types", content));
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.lines, (Lines{"a", "b"}));
    }
}

TEST(ReadTypeFileLines, ReadErrorFails) {
    test::TempDir dir;
    // A directory can be opened for reading, but read on it fails with EISDIR, which gives a
    // dependable read error.
    int fd = ::open(dir.join("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto result = readTypeFileLines(fd, [](std::string_view) { ADD_FAILURE(); });
    ::close(fd);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, EISDIR);
}

TEST(SplitTypeFileLine, FieldsAndComments) {
    struct Case {
        std::string line;
        std::string_view type;
        std::vector<std::string_view> extensions;
    };
    // A # starts a comment only at the beginning of a field, so "foo#bar" is one extension. A line
    // left with a type but no extension yields an empty entry. In the malformed row the lone \xC2
    // becomes a field of its own, because the valid U+2000 after it still separates.
    const Case cases[] = {
        {"text/plain txt", "text/plain", {"txt"}},
        {"  image/x-a\ta1 \v a2\f\ra3  ", "image/x-a", {"a1", "a2", "a3"}},
        {"image/x-foo foo # bar baz", "image/x-foo", {"foo"}},
        {"image/x-foo foo #bar baz", "image/x-foo", {"foo"}},
        {"image/x-foo foo#bar", "image/x-foo", {"foo#bar"}},
        {"image/x-foo #foo", "", {}},
        {"#image/x-foo foo", "", {}},
        {"  # image/x-foo foo", "", {}},
        {"image/x-single", "", {}},
        {"", "", {}},
        {" \t ", "", {}},
        {"a/b\xC2\x85"
         "c\xC2\xA0"
         "d\xE1\x9A\x80"
         "e\xE2\x80\x80"
         "f\xE2\x80\x8A"
         "g",
         "a/b",
         {"c", "d", "e", "f", "g"}},
        {"a/b\xE2\x80\xA8"
         "c\xE2\x80\xA9"
         "d\xE2\x80\xAF"
         "e\xE2\x81\x9F"
         "f\xE3\x80\x80"
         "g",
         "a/b",
         {"c", "d", "e", "f", "g"}},
        // Zero-width space, U+180E and malformed bytes do not separate.
        {"a/b c\xE2\x80\x8B"
         "d e\xE1\xA0\x8E"
         "f \xC2\xE2\x80\x80"
         "g",
         "a/b",
         {"c\xE2\x80\x8B"
          "d",
          "e\xE1\xA0\x8E"
          "f",
          "\xC2", "g"}},
        {"a/b \x1C\x1D\x1E\x1F", "a/b", {"\x1C\x1D\x1E\x1F"}},
    };
    // The same entry is reused for all rows, so each call must also clear what the line before
    // left in it.
    TypeFileEntry entry;
    for (const Case& c : cases) {
        splitTypeFileLine(c.line, entry);
        EXPECT_EQ(entry.type, c.type) << ::testing::PrintToString(c.line);
        EXPECT_EQ(entry.extensions, c.extensions) << ::testing::PrintToString(c.line);
    }
}

}  // namespace
}  // namespace staticd
