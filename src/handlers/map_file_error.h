#pragma once

#include <string_view>

#include "base/result.h"

namespace staticd {

struct FileErrorReply {
    std::string_view message;
    int status;
};

// The reply for a failed lookup: ENOENT is 404, EACCES and EPERM are 403,
// everything else (a NUL in the name included) is 500.
FileErrorReply mapFileError(const Error& error);

}  // namespace staticd
