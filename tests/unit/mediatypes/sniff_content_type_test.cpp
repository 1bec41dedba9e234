/*
 * Tests content sniffing at two levels: matchesSignature against single rows of signatureTable,
 * and sniffContentType over whole inputs. The row table pairs each signature with a sample it must
 * match and a near miss it must refuse. The remaining tests cover what rows alone cannot show:
 * plain text against binary data, MP4 box sizes, and the limit of 512 bytes. An input no signature
 * claims ends as text or as application/octet-stream, depending on its bytes.
 */
#include "mediatypes/sniff_content_type.h"

#include <string>

#include <gtest/gtest.h>

namespace staticd {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view html = "text/html; charset=utf-8";
constexpr std::string_view text = "text/plain; charset=utf-8";
constexpr std::string_view octetStream = "application/octet-stream";

// Gives matchesSignature the offset at which leading white space ends, or data.size() when there
// is nothing else. Vertical tab is left out on purpose of the rule: "\v<div>" yields 0, so row 7
// must not match it.
std::size_t firstNonSpace(std::string_view data) {
    std::size_t i = 0;
    while (i < data.size() && std::string_view("\t\n\f\r ").find(data[i]) != std::string_view::npos)
        ++i;
    return i;
}

// One row of the signature table: the smallest input it recognises and the
// closest input it must not.
struct RowCase {
    std::size_t row;  // 1-based, as the table is usually cited
    std::string_view type;
    std::string_view positive;
    std::string_view negative;
};

// The sv suffix keeps NUL bytes that would otherwise end the text. Some literals are split because
// a hex escape takes every hex digit after it: "\x04" followed directly by "AIFF" would swallow
// the A. Entries must stay in the order of signatureTable, since row is used as an index into it.
const RowCase rowCases[] = {
    {1, html, "<!DOCTYPE HTML>", "<!DOCTYPE HTMLX"},
    {2, html, "\n \t<html>", "<HTML"},
    {3, html, "<head>", "<HEA>"},
    {4, html, "<sCrIpT ", "<script\t"},
    {5, html, "<IFRAME>", "<IFRAM>"},
    {6, html, "<h1>", "<h2>"},
    {7, html, "\r\n<div>", "\v<div>"},
    {8, html, "<font>", "<font\n"},
    {9, html, "<table ", "<tables>"},
    {10, html, "<a href=\"x\">", "<abbr>"},
    {11, html, "<style>", "<styl>"},
    {12, html, "<title>", "<title/>"},
    {13, html, "<b>", "<br/>"},
    {14, html, "<body>", "<bod>"},
    {15, html, "<br>", "<br/>"},
    {16, html, "<p>", "<pre>"},
    {17, html, "<!-- x -->", "<!---->"},
    {18, "text/xml; charset=utf-8", " \n<?xml version", "<?XML "},
    {19, "application/pdf", "%PDF-", " %PDF-1.4"},
    {20, "application/postscript", "%!PS-Adobe-", "%!PS-Adobe"},
    {21, "text/plain; charset=utf-16be", "\xFE\xFF\x00\x41"sv, "\xFE\xFF"},
    {22, "text/plain; charset=utf-16le", "\xFF\xFE\x41\x00"sv, "\xFF\xFF\x41\x00"sv},
    {23, "text/plain; charset=utf-8", "\xEF\xBB\xBFx", "\xEF\xBB\xBF"},
    {24, "image/gif", "GIF87a", "GIF87"},
    {25, "image/gif", "GIF89a", "GIF88a"},
    {26, "image/png", "\x89PNG\r\n\x1A\n", "\x89PNG\r\n\x1A"},
    {27, "image/jpeg", "\xFF\xD8\xFF", "\xFF\xD8\xFE"},
    {28, "image/bmp", "BM", " BM"},
    {29, "image/webp", "RIFF\x10\x20\x30\x40WEBPVP"sv, "RIFF\x10\x20\x30\x40WEBPV"sv},
    {30, "image/vnd.microsoft.icon", "\x00\x00\x01\x00"sv, "\x00\x00\x02\x00"sv},
    {31, "audio/wave", "RIFF\x24\x00\x00\x00WAVE"sv, "RIFF\x24\x00\x00\x00WAVF"sv},
    {32, "audio/aiff",
     "FORM\x01\x02\x03\x04"
     "AIFF"sv,
     "FORM\x01\x02\x03\x04"
     "AIFC"sv},
    {33, "audio/basic", ".snd", ".SND"},
    {34, "application/ogg", "OggS\x00"sv, "OggS\x01"},
    {35, "audio/midi", "MThd\x00\x00\x00\x06"sv, "MThd\x00\x00\x00\x07"sv},
    {36, "audio/mpeg", "ID3", "ID"},
    {37, "video/avi",
     "RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "RIFF\x00\x00\x00\x00"
     "AVIX"sv},
    {38, "video/webm", "\x1A\x45\xDF\xA3", "\x1A\x45\xDF"},
    {39, "application/x-rar-compressed", "Rar \x1A\x07\x00"sv, "Rar \x1A\x07\x01"},
    {40, "application/zip", "PK\x03\x04", "PK\x05\x06"},
    {41, "application/x-gzip", "\x1F\x8B\x08", "\x1F\x8B\x07"},
    // The brand at offset 12 is the minor version and does not count.
    {42, "video/mp4",
     "\x00\x00\x00\x0C"
     "ftypmp42"sv,
     "\x00\x00\x00\x10"
     "ftypisommp41"sv},
    {43, text, "hi\x1B[0m\x7F\x80\xFF", "hi\x0Bthere"},
};

TEST(SniffContentType, EveryRowMatchesItsSampleAndNotItsNearMiss) {
    // Stops the test if the tables differ in length, before row - 1 could index past the end of
    // signatureTable.
    ASSERT_EQ(std::size(rowCases), signatureTable.size());
    for (const RowCase& c : rowCases) {
        SCOPED_TRACE("row " + std::to_string(c.row));
        const SniffSignature& row = signatureTable[c.row - 1];
        EXPECT_EQ(row.type, c.type);
        EXPECT_TRUE(matchesSignature(row, c.positive, firstNonSpace(c.positive)));
        // The near miss is tried against its own row only; another row may well accept it, as row
        // 43 does with plain text.
        EXPECT_FALSE(matchesSignature(row, c.negative, firstNonSpace(c.negative)));
        // Running the sample through the whole function shows that no other row claims it with a
        // different type.
        EXPECT_EQ(sniffContentType(c.positive), c.type);
    }
}

TEST(SniffContentType, WholeInputs) {
    struct Case {
        std::string_view data;
        std::string_view type;
    };
    // In the MP4 rows the first four bytes are the big-endian box size. With 0x14 the box is 20
    // bytes long and the brand mp41 at offset 16 lies inside it; with 0x10 the box ends at 16 and
    // the same brand is ignored. The 0x0D row holds exactly 13 bytes, so only the multiple-of-4
    // rule refuses it.
    const Case cases[] = {
        {"", text},
        {" \t\r\n\f", text},
        {"\v", octetStream},
        {"\v<html>", octetStream},
        {"\n\n\n<html>", html},
        {"<html", text},
        {"<p>hello", html},
        {"<a href=\"/\">", html},
        {"<abbr title=x>", text},
        {" %PDF-1.7", text},
        {"\xFE\xFF", text},
        {"plain\x00text"sv, octetStream},
        {"  <?xml ", "text/xml; charset=utf-8"},
        {"<?xml", "text/xml; charset=utf-8"},
        {"\x00\x00\x01\x00\x01\x00"sv, "image/vnd.microsoft.icon"},
        // A box size that is no multiple of 4, or larger than the data.
        {"\x00\x00\x00\x0D"
         "ftypmp42\x00"sv,
         octetStream},
        {"\x00\x00\x00\x20"
         "ftypmp42\x00\x00\x00\x00"sv,
         octetStream},
        // Brands beyond offset 12 count while they lie inside the box.
        {"\x00\x00\x00\x14"
         "ftypisom\x00\x00\x00\x00mp41"sv,
         "video/mp4"},
        {"\x00\x00\x00\x10"
         "ftypisom\x00\x00\x00\x00mp41"sv,
         octetStream},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sniffContentType(c.data), c.type) << ::testing::PrintToString(c.data);
}

TEST(SniffContentType, EveryByteValueAtEveryOffset) {
    // Text is scanned a word at a time; a byte may sit anywhere in a word,
    // next to bytes at 0x80 and above.
    for (int byte = 0; byte < 256; ++byte) {
        // The control bytes left out of this set are tab, line feed, form feed, carriage return
        // and escape (0x1B), which may occur in text.
        bool binary = byte <= 0x08 || byte == 0x0B || (byte >= 0x0E && byte <= 0x1A) ||
                      (byte >= 0x1C && byte <= 0x1F);
        for (std::size_t at = 0; at < 20; ++at) {
            // The leading x stays in place, as writing begins at index 1, so no signature can
            // match and only the text scan decides. Twenty successive offsets put the byte at
            // every position of an 8-byte word.
            std::string data = "x\xE2\x82\xAC abcdefghijklmnopqrstu";
            data[1 + at] = static_cast<char>(byte);
            EXPECT_EQ(sniffContentType(data), binary ? octetStream : text)
                << "byte " << byte << " at " << at;
        }
    }
}

TEST(SniffContentType, LooksAtTheFirst512BytesOnly) {
    // The NUL is appended at index 512, just past the window, and must not be seen. Moved to index
    // 511 it is the last byte that counts.
    std::string data(512, 'a');
    data += '\0';
    EXPECT_EQ(sniffContentType(data), text);
    data[511] = '\0';
    EXPECT_EQ(sniffContentType(data), octetStream);

    // White space filling the window leaves nothing for the HTML rows.
    std::string blank(512, ' ');
    EXPECT_EQ(sniffContentType(blank + "<html>"), text);
    // 506 blanks and the six characters of "<html>" fill the window exactly. With 507 blanks the
    // closing bracket falls outside, and the tag is no longer recognised.
    EXPECT_EQ(sniffContentType(blank.substr(6) + "<html>"), html);
    EXPECT_EQ(sniffContentType(blank.substr(5) + "<html>"), text);
}

}  // namespace
}  // namespace staticd
