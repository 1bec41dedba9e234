/*
 * Checks the order in which selectContentType looks for a type: a Content-Type header already
 * present, then the extension of the name, then the first bytes of the open file. The fixture
 * supplies files, a small extension table and response headers. Most tests give the file content
 * that would sniff as something else, so the returned type shows which source decided. They also
 * compare the header values and the descriptor's position afterwards.
 */
#include "mediatypes/select_content_type.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace staticd {
namespace {

using namespace std::string_literals;
using List = std::vector<std::string>;

// Copies the header's values into a vector, which can be compared with a literal list in one
// expectation and keeps their order.
List listOf(const HeaderMap::Values& values) {
    return {values.begin(), values.end()};
}

class SelectContentType : public ::testing::Test {
  protected:
    // Each call writes a new name, f0, f1 and so on, so a file opened earlier in the same test is
    // not truncated. The fixture owns the descriptor and closes it in its destructor.
    int openFile(std::string_view content) {
        std::string path = dir_.write("f" + std::to_string(files_++), content);
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        fds_.push_back(fd);
        return fd;
    }
    ~SelectContentType() override {
        for (int fd : fds_)
            ::close(fd);
    }

    // Must stay declared before table_, whose initialiser writes its types file into this
    // directory. Members are initialised in order of declaration.
    test::TempDir dir_;
    ExtensionTypeTable table_{std::vector<std::string>{dir_.write("types", "image/x-foo foo\n")}};
    ResponseHeaders headers_;

  private:
    int files_ = 0;
    std::vector<int> fds_;
};

// Seeking by 0 from the current position returns the offset without moving it.
off_t position(int fd) {
    return ::lseek(fd, 0, SEEK_CUR);
}

TEST_F(SelectContentType, ExistingHeaderWinsAndNothingIsRead) {
    // The content has a gzip signature and the name ends in .html, yet the header's first value
    // must win over both.
    int fd = openFile("\x1F\x8B\x08 gzip");
    headers_.add("content-type", "x/first");
    headers_.add("Content-Type", "x/second");
    auto type = selectContentType(headers_, "page.html", fd, table_);
    EXPECT_EQ(type, "x/first");
    EXPECT_EQ(listOf(headers_.values("Content-Type")), (List{"x/first", "x/second"}));
    EXPECT_EQ(position(fd), 0);

    // An empty value selects the empty text and stays as it is.
    headers_.set("Content-Type", "");
    type = selectContentType(headers_, "page.html", fd, table_);
    EXPECT_EQ(type, "");
    EXPECT_EQ(listOf(headers_.values("Content-Type")), List{""});
    EXPECT_EQ(position(fd), 0);
}

TEST_F(SelectContentType, ExtensionDecidesWithoutReading) {
    struct Case {
        std::string_view name;
        std::string_view type;
    };
    const Case cases[] = {
        {"page.HTML", "text/html; charset=utf-8"},
        {"index.html", "text/html; charset=utf-8"},
        {"a.b.FOO", "image/x-foo"},
        {".foo", "image/x-foo"},
    };
    // One descriptor serves all rows. Its gzip bytes would sniff as application/x-gzip, so a
    // lookup that fell through to the content would show in the type.
    int fd = openFile("\x1F\x8B\x08");
    for (const Case& c : cases) {
        ResponseHeaders headers;
        auto type = selectContentType(headers, c.name, fd, table_);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(listOf(headers.values("Content-Type")), List{std::string(c.type)});
        EXPECT_EQ(position(fd), 0);
    }
}

TEST_F(SelectContentType, SniffsTheStartAndLeavesThePosition) {
    struct Case {
        std::string_view name;
        std::string content;
        std::string_view type;
    };
    // None of these names has an extension the table knows, so the content decides. The s suffix
    // on "a\0b" keeps the bytes after the NUL; a plain literal would end there and sniff as text.
    const Case cases[] = {
        {"archive.tar.gz", "\x1F\x8B\x08\x00rest", "application/x-gzip"},
        {"README", "\n\n  \n<html><body>", "text/html; charset=utf-8"},
        {"empty", "", "text/plain; charset=utf-8"},
        {"name.", "plain words", "text/plain; charset=utf-8"},
        {"dir.d/file", "a\0b"s, "application/octet-stream"},
        // Only the first 512 bytes are read; the NUL after them is not seen.
        {"big", std::string(512, 'a') + '\0' + std::string(5000, 'b'), "text/plain; charset=utf-8"},
    };
    for (const Case& c : cases) {
        int fd = openFile(c.content);
        // The sniff reads from the start wherever the position stands.
        ASSERT_EQ(::lseek(fd, 1, SEEK_SET), 1);
        ResponseHeaders headers;
        auto type = selectContentType(headers, c.name, fd, table_);
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(listOf(headers.values("Content-Type")), List{std::string(c.type)});
        EXPECT_EQ(position(fd), 1) << c.name;
    }
}

TEST_F(SelectContentType, ReadFailureSniffsWhatItGot) {
    // A write-only handle fails every read; nothing obtained is empty text.
    int fd = ::open(dir_.write("wo", "\x1F\x8B\x08").c_str(), O_WRONLY | O_CLOEXEC);
    // This descriptor is opened outside openFile, so the test closes it itself.
    ASSERT_GE(fd, 0);
    auto type = selectContentType(headers_, "noext", fd, table_);
    ::close(fd);
    EXPECT_EQ(type, "text/plain; charset=utf-8");
}

TEST_F(SelectContentType, ProcessTableOverload) {
    // The PDF signature would give another type if the extension were not looked up first.
    int fd = openFile("%PDF-1.4");
    auto type = selectContentType(headers_, "index.html", fd);
    EXPECT_EQ(type, "text/html; charset=utf-8");
}

// The extension includes its dot, so "name." gives "." and not the empty text. In "a.b/" the dot
// lies before the last slash and does not count.
TEST(FileExtension, FromTheLastDotAfterTheLastSlash) {
    struct Case {
        std::string_view name;
        std::string_view extension;
    };
    const Case cases[] = {
        {"archive.tar.gz", ".gz"},
        {".profile", ".profile"},
        {"name.", "."},
        {"README", ""},
        {"", ""},
        {"dir.d/file", ""},
        {"a/b.c", ".c"},
        {"a.b/", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fileExtension(c.name), c.extension) << c.name;
}

}  // namespace
}  // namespace staticd
