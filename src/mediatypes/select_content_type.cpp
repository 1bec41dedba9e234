#include "mediatypes/select_content_type.h"

#include "base/system_call.h"
#include "mediatypes/sniff_content_type.h"

namespace staticd {

constexpr HeaderName contentType = "Content-Type";

std::string_view fileExtension(std::string_view name) {
    std::size_t i = name.size();
    while (i > 0 && name[i - 1] != '.' && name[i - 1] != '/')
        --i;
    return i > 0 && name[i - 1] == '.' ? name.substr(i - 1) : std::string_view();
}

std::string_view selectContentType(ResponseHeaders& headers, std::string_view name, int fd,
                                   ExtensionTypeTable& table) {
    if (const auto values = headers.values(contentType); !values.empty()) return values.front();
    std::string_view type = table.lookup(fileExtension(name));
    if (type.empty()) {
        char buffer[sniffLength];
        type = sniffContentType(std::string_view(buffer, readFull(fd, buffer, sniffLength, 0)));
    }
    // Table entries and sniffed types are never freed, so the view outlives
    // the header it was copied into. The name holds no value, as seen above:
    // adding is setting.
    headers.add(contentType, type);
    return type;
}

}  // namespace staticd
