/*
 * Checks the table that maps file extensions to media types, starting from built-in entries and
 * adding those read from type files. The files are read once, on the first lookup, so each test
 * must have them written before then. A lookup tries the extension as spelled and then in lower
 * case. Further tests cover read failures, long extensions, allocation, concurrent first use and
 * the table shared by the process.
 */
#include "mediatypes/extension_type_table.h"

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mediatypes/type_file_reader.h"
#include "support/temp_dir.h"
#include "unit/allocation_hooks.h"

namespace staticd {
namespace {

struct Lookup {
    std::string_view extension;
    std::string_view type;
};

// All files of a row are loaded into one table before its lookups, so entries from different files
// can replace each other.
struct TableCase {
    std::string_view name;
    std::vector<std::string> files;  // contents, read in this order
    std::vector<Lookup> lookups;
};

// The index in each name keeps the files apart. The paths come back in the order of the contents,
// which matters because later files win.
std::vector<std::string> writeFiles(const test::TempDir& dir,
                                    const std::vector<std::string>& files) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < files.size(); ++i)
        paths.push_back(dir.write("types" + std::to_string(i), files[i]));
    return paths;
}

// One byte over the limit. It must stay above the table below, which copies it during start-up:
// objects in one file are initialised in order of definition, so further down it would be read
// before it was built.
const std::string overLongLine(maxTypeFileLine + 1, 'x');

// An entry is stored as spelled and in lower case. "PNG" thus sets ".PNG" and the lower-case
// ".png"; ".Png" misses the exact map and finds the new type, while ".png" still hits its built-in
// exact entry. Types starting with lower-case "text/" gain a charset unless they carry one, and
// adding it also normalises them: "text/html;level=1" becomes "text/html; level=1; charset=utf-8".
// "TEXT/plain" does not start that way and stays as written.
const TableCase tableCases[] = {
    {"built-in types without files",
     {},
     {
         {".html", "text/html; charset=utf-8"},
         {".HTML", "text/html; charset=utf-8"},
         {".Js", "application/x-javascript"},
         {".svg", "image/svg+xml"},
         {".txt", ""},
         {"", ""},
         {"html", ""},
         {".", ""},
     }},
    {"text types gain a charset",
     {"text/plain txt\nTEXT/plain foo\ntext/X-Foo xf\n"
      "text/html;charset=iso-8859-1 l1\ntext/html;level=1 lv\n"},
     {
         {".txt", "text/plain; charset=utf-8"},
         {".foo", "TEXT/plain"},
         {".xf", "text/x-foo; charset=utf-8"},
         {".l1", "text/html;charset=iso-8859-1"},
         {".lv", "text/html; level=1; charset=utf-8"},
     }},
    {"file entries replace built-in ones",
     {"application/javascript js\nimage/X-PNG PNG\n"},
     {
         {".js", "application/javascript"},
         {".JS", "application/javascript"},
         // ".png" keeps its built-in entry in the exact-case map.
         {".png", "image/png"},
         {".PNG", "image/X-PNG"},
         {".Png", "image/X-PNG"},
     }},
    {"comments and short lines",
     {"image/x-foo foo # bar baz\n# image/x-c cc\nimage/x-single\n"
      "  #image/x-d dd\nimage/x-e e#f\n\n"},
     {
         {".foo", "image/x-foo"},
         {".bar", ""},
         {".baz", ""},
         {".cc", ""},
         {".dd", ""},
         {".e#f", "image/x-e"},
         {".e", ""},
     }},
    {"line endings and white space",
     {"image/x-a\ta1  a2\r\nimage/x-b b1\rb2\n"
      "image/x-c\xC2\xA0"
      "c1\xE3\x80\x80"
      "c2\v\fc3\n"
      "image/x-z z1\xE2\x80\x8Bz2\nimage/x-last last"},
     {
         {".a1", "image/x-a"},
         {".a2", "image/x-a"},
         {".b1", "image/x-b"},
         {".b2", "image/x-b"},
         {".c1", "image/x-c"},
         {".c2", "image/x-c"},
         {".c3", "image/x-c"},
         {".z1\xE2\x80\x8Bz2", "image/x-z"},
         {".last", "image/x-last"},
     }},
    {"a type that does not parse drops its line",
     {"image/ bad1 bad2\nimage/x-y/z bad3\n"
      "text/plain;charset bad4\nimage/x-ok ok\n"},
     {
         {".bad1", ""},
         {".bad2", ""},
         {".bad3", ""},
         {".bad4", ""},
         {".ok", "image/x-ok"},
     }},
    {"exact case first, then lower case",
     {"image/x-up UP\nimage/x-low up\nimage/x-mixed Mi\n"},
     {
         {".UP", "image/x-up"},
         {".up", "image/x-low"},
         {".Up", "image/x-low"},
         {".Mi", "image/x-mixed"},
         {".mi", "image/x-mixed"},
         {".MI", "image/x-mixed"},
     }},
    {"Unicode extensions lower-case by character",
     {"image/x-greek ΣΑ\nimage/x-cyr дом\n"},
     {
         {".ΣΑ", "image/x-greek"},
         {".σα", "image/x-greek"},
         {".Σα", "image/x-greek"},
         {".ДОМ", "image/x-cyr"},
         {".Дом", "image/x-cyr"},
         {".ДОМA", ""},
     }},
    {"malformed UTF-8 keeps its bytes",
     {"image/x-bad A\xFF\n"},
     {
         {".A\xFF", "image/x-bad"},
         {".a\xFF", "image/x-bad"},
         {".a\xEF\xBF\xBD", ""},
     }},
    {"later lines and files win",
     {"image/one same first\nimage/two same\n", "", "image/three same\n"},
     {
         {".same", "image/three"},
         {".first", "image/one"},
     }},
    {"an over-long line ends the loading",
     {"image/x-before before\n" + overLongLine + "\nimage/x-after after\n", "image/x-next next\n"},
     {
         {".before", "image/x-before"},
         {".after", ""},
         {".next", ""},
     }},
};

TEST(ExtensionTypeTable, TypeFiles) {
    for (const TableCase& c : tableCases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        ExtensionTypeTable table(writeFiles(dir, c.files));
        for (const Lookup& l : c.lookups)
            EXPECT_EQ(table.lookup(l.extension), l.type) << ::testing::PrintToString(l.extension);
        // However many lookups the row made, the files were read once.
        EXPECT_EQ(table.loadCount(), 1);
    }
}

TEST(ExtensionTypeTable, MissingFilesAreSkippedAndFailuresRecorded) {
    test::TempDir dir;
    // The missing file comes first, to show that the one after it is still read and that no
    // failure is recorded.
    ExtensionTypeTable skipping({dir.join("missing"), dir.write("b", "image/x-b b\n")});
    EXPECT_EQ(skipping.lookup(".b"), "image/x-b");
    EXPECT_FALSE(skipping.loadFailure().has_value());

    // A directory opens but cannot be read: the loading stops there.
    ExtensionTypeTable failing(
        {dir.write("a", "image/x-a a\n"), dir.join(""), dir.write("c", "image/x-c c\n")});
    // Entries read before the failure stay in use, but the good file after the directory is never
    // reached.
    EXPECT_EQ(failing.lookup(".a"), "image/x-a");
    EXPECT_EQ(failing.lookup(".c"), "");
    ASSERT_TRUE(failing.loadFailure().has_value());
    EXPECT_EQ(failing.loadFailure()->code, EISDIR);
}

TEST(ExtensionTypeTable, LongExtensionsLeaveTheStackBuffer) {
    test::TempDir dir;
    // The last letter takes two bytes in UTF-8 and its lower-case form three, so the lowered text
    // is longer than the input and a buffer sized from the input would be too small.
    const std::string field = std::string(300, 'X') + "Ⱥ";
    ExtensionTypeTable table({dir.write("t", "image/x-long " + field + "\n")});
    EXPECT_EQ(table.lookup("." + field), "image/x-long");
    EXPECT_EQ(table.lookup("." + std::string(300, 'x') + "ⱥ"), "image/x-long");
    // Neither spelling stored in the table, so this one is found only by lowering the last letter.
    EXPECT_EQ(table.lookup("." + std::string(300, 'x') + "Ⱥ"), "image/x-long");
}

TEST(ExtensionTypeTable, LookupsAllocateNothing) {
    test::TempDir dir;
    ExtensionTypeTable table({dir.write("t", "image/x-up UP\nimage/x-greek ΣΑ\n")});
    // Triggers the loading, which does allocate, before the counting starts.
    table.lookup(".html");
    // 128 bytes is the longest extension lowered on the stack.
    const std::string longest = "." + std::string(127, 'Q');
    const std::string_view extensions[] = {".html", ".HTML", ".UP", ".up", ".σα",      ".Σα",
                                           ".none", ".NONE", ".ÀÉ", "",    "\xFF\xFE", longest};
    // Nothing but the lookups may run between the two counts, so their results are dropped and the
    // test macros wait until after the loop.
    std::size_t before = test::allocationCount();
    for (std::string_view extension : extensions)
        (void)table.lookup(extension);
    EXPECT_EQ(test::allocationCount(), before);
}

TEST(ExtensionTypeTable, ConcurrentFirstLookupsLoadOnceAndSeeTheWholeTable) {
    // Large enough that the loading is still running when most threads arrive.
    std::string content;
    for (int i = 0; i < 20000; ++i)
        content += "image/x-n" + std::to_string(i) + " e" + std::to_string(i) + "\n";
    content += "image/x-last last\n";
    test::TempDir dir;
    ExtensionTypeTable table({dir.write("types", content)});

    constexpr int threads = 16;
    // Holds every thread until all have arrived. Without it the first could finish the loading
    // before the others start, and the race would go untested.
    std::latch start(threads);
    // Sized in advance so that each thread writes its own element and no lock is needed.
    std::vector<std::string> seen(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            start.arrive_and_wait();
            // ".LAST" comes from the final line of the file, so a thread that saw a half-filled
            // table would miss it. Its capitals also force the lower-case step.
            seen[t] = std::string(table.lookup(".LAST")) + "|" + std::string(table.lookup(".e777"));
        });
    // The results may be read only after the joins, which make the threads' writes visible here.
    for (std::thread& t : pool)
        t.join();
    for (const std::string& s : seen)
        EXPECT_EQ(s, "image/x-last|image/x-n777");
    // Sixteen first lookups at once must still cause a single load.
    EXPECT_EQ(table.loadCount(), 1);
}

TEST(ExtensionTypeTable, ProcessTableServesTheBuiltInsAtLeast) {
    // The system files may refine the built-ins but keep these mapped.
    EXPECT_NE(lookupExtensionType(".html"), "");
    EXPECT_EQ(lookupExtensionType(""), "");
    // Both calls must give the same object, not an equal copy.
    EXPECT_EQ(&processExtensionTypeTable(), &processExtensionTypeTable());
    // Relies on a lookup above having loaded the table; the count stays at 1 even if other code in
    // the process used it earlier.
    EXPECT_EQ(processExtensionTypeTable().loadCount(), 1);
}

}  // namespace
}  // namespace staticd
