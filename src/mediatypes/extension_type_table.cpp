#include "mediatypes/extension_type_table.h"

#include <fcntl.h>
#include <unistd.h>

#include "mediatypes/lower_case_extension.h"
#include "mediatypes/media_type.h"
#include "mediatypes/type_file_reader.h"

namespace staticd {

namespace {

// The table every process starts from; keys are lower case.
constexpr std::pair<std::string_view, std::string_view> builtinExtensionTypes[] = {
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpg", "image/jpeg"},
    {".js", "application/x-javascript"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".xml", "text/xml; charset=utf-8"},
};

}  // namespace

ExtensionTypeTable::ExtensionTypeTable(const std::vector<std::string>& typeFiles) {
    for (auto [extension, type] : builtinExtensionTypes)
        store(extension, type);
    ++loadCount_;
    for (const std::string& path : typeFiles) {
        auto read = loadTypeFile(path);
        if (!read) {
            // A damaged file ends the loading; what was registered stays.
            loadFailure_ = read.error();
            return;
        }
    }
}

std::string_view ExtensionTypeTable::lookup(std::string_view extension) const {
    if (auto it = exact_.find(extension); it != exact_.end() && !it->second.empty())
        return it->second;
    // Extensions up to this size are lower-cased on the stack.
    constexpr std::size_t stackExtension = 128;
    char buffer[lowerCaseCapacity(stackExtension)];
    std::string longer;
    const std::string_view lowered =
        extension.size() <= stackExtension
            ? std::string_view(buffer, lowerExtensionInto(extension, buffer))
            : std::string_view(longer = lowerExtension(extension));
    const auto it = lower_.find(lowered);
    return it == lower_.end() ? std::string_view() : std::string_view(it->second);
}

void ExtensionTypeTable::store(std::string_view extension, std::string_view type) {
    exact_.insert_or_assign(std::string(extension), std::string(type));
    lower_.insert_or_assign(lowerExtension(extension), std::string(type));
}

Result<void> ExtensionTypeTable::loadTypeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    TypeFileEntry entry;
    auto done = readTypeFileLines(fd, [&](std::string_view line) {
        splitTypeFileLine(line, entry);
        // One type serves every extension of its line, so it is parsed once;
        // a line that registers nothing has an empty type, which never parses.
        auto stored = storedMediaType(entry.type);
        if (!stored) return;
        for (std::string_view field : entry.extensions)
            store("." + std::string(field), *stored);
    });
    ::close(fd);
    return done;
}

ExtensionTypeTable& processExtensionTypeTable() {
    // Made, and so loaded, at the first lookup, which concurrent ones wait
    // for. Never destroyed: workers may look types up during static destructors.
    // The system's type files, in the order read: a later file's entries
    // replace an earlier one's.
    static ExtensionTypeTable* table = new ExtensionTypeTable(
        {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types"});
    return *table;
}

std::string_view lookupExtensionType(std::string_view extension) {
    return processExtensionTypeTable().lookup(extension);
}

}  // namespace staticd
