/*
 * Picks the reply for a failed lookup from the error's code alone.
 */
#include "handlers/map_file_error.h"

#include <cerrno>

namespace staticd {

// Messages are string literals, so the returned view outlives error.
FileErrorReply mapFileError(const Error& error) {
    switch (error.code) {
        case ENOENT:
            return {"404 page not found", 404};
        case EACCES:
        case EPERM:
            return {"403 Forbidden", 403};
        default:
            return {"500 Internal Server Error", 500};
    }
}

}  // namespace staticd
