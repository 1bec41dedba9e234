#include "base/header_map.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/header_fields.h"
#include "unit/allocation_hooks.h"

namespace staticd {
namespace {

using List = std::vector<std::string>;
using test::Fields;
using test::fieldsOf;

List listOf(const HeaderMap::Values& values) {
    return {values.begin(), values.end()};
}

TEST(CanonicalHeaderName, Forms) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"content-type", "Content-Type"},
        {"ETAG", "Etag"},
        {"ETag", "Etag"},
        {"x-forwarded-for", "X-Forwarded-For"},
        {"X-API--key", "X-Api--Key"},
        {"-x", "-X"},
        {"x-", "X-"},
        {"a1-2b", "A1-2b"},
        {"x_y.z", "X_y.z"},  // only '-' starts a new word
        {"!a-#b", "!a-#b"},
        {"Content-Length", "Content-Length"},
        {"", ""},
        // Any non-token byte leaves the name exactly as given.
        {"content type", "content type"},
        {"x-note ", "x-note "},
        {"caf\xc3\xa9-name", "caf\xc3\xa9-name"},
        {"a:b", "a:b"},
        {"a\tb", "a\tb"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        // Longer than the stack buffer of the lookup path.
        {std::string(200, 'x'), "X" + std::string(199, 'x')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(canonicalHeaderName(c.in), c.want) << c.in;
}

TEST(IsTokenChar, ExactlyTheTokenSet) {
    const std::string extra = "!#$%&'*+-.^_`|~";
    for (int c = 0; c < 256; ++c) {
        bool want = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    extra.find(static_cast<char>(c)) != std::string::npos;
        EXPECT_EQ(tokenChars[c], want) << c;
    }
}

TEST(HeaderMap, OperationsCanonicaliseTheName) {
    HeaderMap h;
    h.add("x-note", "a");
    h.add("X-NOTE", "b");
    h.add("X-Note", "c");
    EXPECT_EQ(listOf(h.values("x-NoTe")), (List{"a", "b", "c"}));
    EXPECT_EQ(h.get("x-note"), "a");
    EXPECT_EQ(fieldsOf(h).size(), 1u);

    h.set("x-note", "only");
    EXPECT_EQ(listOf(h.values("X-Note")), (List{"only"}));

    EXPECT_TRUE(h.has("X-NOTE"));
    h.del("X-NOTE");
    EXPECT_FALSE(h.has("X-Note"));
    EXPECT_EQ(h.get("X-Note"), "");
    EXPECT_TRUE(h.values("X-Note").empty());
    EXPECT_TRUE(h.empty());

    h.del("absent");  // deleting a missing name is harmless
    EXPECT_TRUE(h.empty());
}

// Literal names are judged at compile time; the judgement must agree with
// canonicalHeaderName, and run-time texts must reach the same entries.
TEST(HeaderMap, LiteralAndRunTimeNamesMeet) {
    static_assert(HeaderName("Content-Type").knownCanonical());
    static_assert(HeaderName("bad name").knownCanonical());  // non-token: kept as is
    static_assert(!HeaderName("content-type").knownCanonical());
    static_assert(!HeaderName("X-NOTE").knownCanonical());

    HeaderMap h;
    const std::string lower = "if-none-match";
    h.set(lower, "a");
    EXPECT_EQ(h.get("If-None-Match"), "a");
    EXPECT_EQ(h.get("IF-NONE-MATCH"), "a");
    EXPECT_EQ(h.get(std::string_view("If-none-Match")), "a");
    EXPECT_EQ(fieldsOf(h).size(), 1u);
}

TEST(HeaderMap, NonTokenNamesAreKeptExactly) {
    HeaderMap h;
    h.set("bad name", "1");
    h.add("Bad Name", "2");
    EXPECT_EQ(h.get("bad name"), "1");
    EXPECT_EQ(h.get("Bad Name"), "2");
    EXPECT_EQ(fieldsOf(h).size(), 2u);
}

TEST(HeaderMap, SetAndGetWithEmptyValues) {
    HeaderMap h;
    h.set("X-Empty", "");
    EXPECT_TRUE(h.has("x-empty"));
    EXPECT_EQ(h.get("x-empty"), "");
    h.add("x-empty", "second");
    EXPECT_EQ(h.get("x-empty"), "");  // the first value counts, even when empty
    EXPECT_EQ(h.values("x-empty").size(), 2u);
}

TEST(HeaderMap, IteratesInByteOrderOfNames) {
    HeaderMap h;
    h.set("x-b", "1");
    h.setOutside("\xc3\xa9t\xc3\xa9", "high");  // bytes >= 0x80 sort after every ASCII name
    h.set("date", "2");
    h.set("content-type", "3");
    h.set("content-length", "4");
    h.setOutside("a-lower", "5");  // lower case sorts after every upper-case initial
    h.set("Zz", "6");
    h.set("Etag", "7");
    std::vector<std::string> names;
    for (const auto& [name, values] : fieldsOf(h))
        names.push_back(name);
    const std::vector<std::string> want = {
        "Content-Length", "Content-Type",     "Date", "Etag", "X-B", "Zz",
        "a-lower",        "\xc3\xa9t\xc3\xa9"};
    EXPECT_EQ(names, want);
}

// Names come in any order and repeat; lookups between the adds and a head
// of thousands of names must all see one field per name, in byte order, with
// the values in the order they were added.
TEST(HeaderMap, NamesAddedInAnyOrderKeepOneFieldEachAndTheirValueOrder) {
    for (int count : {5, 40, 3000}) {
        HeaderMap h;
        std::map<std::string, List> want;
        for (int round = 0; round < 3; ++round) {
            for (int i = 0; i < count; ++i) {
                std::string name = "X-" + std::to_string((i * 7919 + round * 13) % count);
                std::string value = std::to_string(round) + "/" + std::to_string(i);
                h.add(name, value);
                want[name].push_back(value);
                if (i % 97 == 0) {
                    EXPECT_EQ(h.get(name), want[name].front());
                }
            }
        }
        EXPECT_EQ(fieldsOf(h), Fields(want.begin(), want.end())) << count;
        for (int i = 0; i < count; i += 2)
            h.del("x-" + std::to_string(i));
        h.set("X-1", "only");
        EXPECT_EQ(fieldsOf(h).size(), static_cast<std::size_t>(count / 2));
        EXPECT_EQ(listOf(h.values("X-1")), (List{"only"}));
        EXPECT_FALSE(h.has("X-0"));
    }
}

// A parsed head's fields are appended in the order they came; what is looked
// up, set or added afterwards still meets one run per name, in byte order.
TEST(HeaderMap, ParsedFieldsInAnyOrderThenChanged) {
    HeaderMap h;
    for (std::string_view field : {"x-b:1", "A:2", "X-B:3", "c:4"}) {
        h.openField(field);
        const auto colon = field.find(':');
        h.canonicalizeName(colon);
        h.closeField(colon, colon + 1, field.size());
    }
    EXPECT_EQ(h.get("x-b"), "1");
    h.add("X-B", "5");
    h.set("C", "6");
    EXPECT_EQ(fieldsOf(h), (Fields{{"A", {"2"}}, {"C", {"6"}}, {"X-B", {"1", "3", "5"}}}));
}

// A set over a name of several values leaves one in their place, wherever
// the run lies, and the names after it closed up behind.
TEST(HeaderMap, SetReplacesARunAnywhere) {
    for (std::string_view name : {"A", "M", "Z"}) {
        HeaderMap h;
        for (std::string_view other : {"A", "M", "Z"})
            if (other != name) h.add(other, "x");
        for (std::string_view value : {"1", "2", "3"})
            h.add(name, value);
        h.set(name, "only");
        Fields want;
        for (std::string_view other : {"A", "M", "Z"})
            want.push_back({std::string(other), {other == name ? "only" : "x"}});
        EXPECT_EQ(fieldsOf(h), want) << name;
    }
}

// Request records are cleared and reused, so a cleared map keeps its first
// block for the next head; but not the blocks that a head of many names
// added, which a pooled record would otherwise hold for good.
TEST(HeaderMap, ClearKeepsTheStorageOfAFewNamesButNotOfMany) {
    for (int names : {8, 64, 600}) {
        HeaderMap h;
        auto fill = [&] {
            char name[16];
            for (int i = 0; i < names; ++i) {
                std::snprintf(name, sizeof name, "X-%03d", i);
                h.addOutside(name, "v");
            }
        };
        for (int round = 0; round < 2; ++round) {  // fills the block pool
            fill();
            h.clear();
        }
        const std::size_t before = test::allocationCount();
        fill();
        const std::size_t allocated = test::allocationCount() - before;
        if (names <= 64)
            EXPECT_EQ(allocated, 0u) << names;
        else
            EXPECT_GT(allocated, 0u) << names << " names: the large blocks were kept";
    }
}

// Copies are deep, and a moved-from map is empty and usable.
TEST(HeaderMap, CopiesAndMoves) {
    HeaderMap a;
    a.add("b", "1");
    a.add("a", "2");
    a.add("b", "3");
    HeaderMap b = a;
    b.add("b", "4");
    EXPECT_EQ(listOf(a.values("B")), (List{"1", "3"}));
    EXPECT_EQ(listOf(b.values("B")), (List{"1", "3", "4"}));
    HeaderMap c = std::move(b);
    EXPECT_TRUE(b.empty());
    b.add("z", "5");
    EXPECT_EQ(b.get("Z"), "5");
    EXPECT_EQ(fieldsOf(c).size(), 2u);
    c = a;
    EXPECT_EQ(listOf(c.values("B")), (List{"1", "3"}));
}

TEST(HeaderMap, OutsideValuesUseTheExactKeyAndMarkTheMap) {
    HeaderMap h;
    h.set("X-Own", "1");
    EXPECT_FALSE(h.holdsOutsideValue());
    h.addOutside("x-raw", "1");
    EXPECT_TRUE(h.holdsOutsideValue());
    EXPECT_TRUE(HeaderMap(h).holdsOutsideValue());  // a copy is screened alike
    h.del("X-Own");
    h.addOutside("x-raw", "2");
    EXPECT_EQ(fieldsOf(h).size(), 1u);
    EXPECT_EQ(fieldsOf(h), (Fields{{"x-raw", {"1", "2"}}}));
    EXPECT_FALSE(h.has("x-raw"));  // canonical lookups see X-Raw, not x-raw
    h.setOutside("x-raw", "3");
    EXPECT_EQ(fieldsOf(h), (Fields{{"x-raw", {"3"}}}));
    h.clear();
    EXPECT_TRUE(h.empty());
    EXPECT_FALSE(h.holdsOutsideValue());
}

// Values are views of the map's arena: they stay valid while the map grows,
// and one replaced or deleted stays readable until the map is cleared.
TEST(HeaderMap, ValuesStayWhereTheyAreWhileTheMapGrows) {
    HeaderMap h;
    h.add("Etag", "\"v1\"");
    const std::string_view etag = h.get("Etag");
    for (int i = 0; i < 2000; ++i)  // far past the first block
        h.add("X-" + std::to_string(i), std::string(40, 'v'));
    h.set("Content-Length", h.get("X-7"));  // a value of the map itself
    EXPECT_EQ(etag, "\"v1\"");
    EXPECT_EQ(h.get("Content-Length"), std::string(40, 'v'));
    h.set("Etag", etag);
    EXPECT_EQ(listOf(h.values("Etag")), (List{"\"v1\""}));
    EXPECT_EQ(fieldsOf(h).size(), 2002u);
}

}  // namespace
}  // namespace staticd
