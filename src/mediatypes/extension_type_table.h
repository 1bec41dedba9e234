#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace staticd {

// Extension -> media type, as an exact-case map and a lower-case map. Both
// start as the built-in table, and the type files are read into them when the
// table is made. After that the table never changes, so lookups read it
// without a lock or a guard.
class ExtensionTypeTable {
  public:
    // A table over the type files given, read here in that order.
    explicit ExtensionTypeTable(const std::vector<std::string>& typeFiles);
    ExtensionTypeTable(const ExtensionTypeTable&) = delete;
    ExtensionTypeTable& operator=(const ExtensionTypeTable&) = delete;

    // The type registered for extension (dot included), or the empty text.
    // The exact-case map wins; otherwise the lower-cased extension is looked up
    // in the lower-case map. The view lives as long as the table. At most two
    // hash probes; allocates nothing for extensions of up to 128 bytes.
    std::string_view lookup(std::string_view extension) const;

    // How often the type files were loaded (once, when the table was made),
    // and the failure that cut the loading short, if any.
    int loadCount() const { return loadCount_; }
    const std::optional<Error>& loadFailure() const { return loadFailure_; }

  private:
    struct StringHash {
        using is_transparent = void;
        // FNV-1a, several times cheaper than the general hash on a few bytes;
        // the keys come from the type files, so a request lengthens no chain.
        std::size_t operator()(std::string_view s) const noexcept {
            std::size_t h = 14695981039346656037u;
            for (unsigned char c : s)
                h = (h ^ c) * 1099511628211u;
            return h;
        }
    };
    using TypeMap = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;

    // Registers every entry of one type file (a file that cannot be opened has
    // none); fails when a read failed or a line was too long, after
    // registering the lines before it.
    Result<void> loadTypeFile(const std::string& path);
    void store(std::string_view extension, std::string_view type);

    TypeMap exact_;
    TypeMap lower_;
    int loadCount_ = 0;
    std::optional<Error> loadFailure_;
};

// The process-wide table over the system's type files.
ExtensionTypeTable& processExtensionTypeTable();

// processExtensionTypeTable().lookup(extension).
std::string_view lookupExtensionType(std::string_view extension);

}  // namespace staticd
