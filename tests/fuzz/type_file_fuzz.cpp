// Type-file reader: arbitrary file contents go through the line reader, the
// field splitter, the media-type parser and the extension table.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mediatypes/extension_type_table.h"
#include "mediatypes/lower_case_extension.h"
#include "mediatypes/media_type.h"
#include "mediatypes/type_file_reader.h"

using namespace staticd;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    int fd = ::memfd_create("types", MFD_CLOEXEC);
    if (fd < 0) return 0;
    for (std::size_t done = 0; done < size;) {
        ssize_t n = ::write(fd, input.data() + done, size - done);
        if (n <= 0) {
            ::close(fd);
            return 0;
        }
        done += static_cast<std::size_t>(n);
    }

    ExtensionTypeTable table({"/proc/self/fd/" + std::to_string(fd)});
    (void)table.lookup(".");
    check(table.loadCount() == 1);
    bool complete = !table.loadFailure().has_value();

    // Every extension of a line whose type parses must be found afterwards,
    // under its own spelling and under its lower-case form.
    ::lseek(fd, 0, SEEK_SET);
    TypeFileEntry entry;
    std::string extension;
    auto read = readTypeFileLines(fd, [&](std::string_view line) {
        check(line.size() <= maxTypeFileLine);
        splitTypeFileLine(line, entry);
        if (entry.type.empty()) return;
        auto stored = storedMediaType(entry.type);
        if (stored) check(!stored->empty());
        for (std::string_view field : entry.extensions) {
            check(!field.empty() && field[0] != '#');
            extension.assign(1, '.');
            extension += field;
            std::string lower = lowerExtension(extension);
            check(lower.size() <= lowerCaseCapacity(extension.size()));
            check(lowerExtension(lower) == lower);
            if (stored && complete) {
                check(!table.lookup(extension).empty());
                check(!table.lookup(lower).empty());
            }
        }
    });
    check(read.has_value() == complete);
    ::close(fd);

    // The whole input as one type text and one extension.
    auto parts = parseMediaType(input);
    if (parts) check(!parts->type.empty());
    std::string lower = lowerExtension(input);
    check(lower.size() <= lowerCaseCapacity(size));
    (void)table.lookup(input);
    return 0;
}
