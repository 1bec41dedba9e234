#pragma once

#include <expected>
#include <string>
#include <utility>

namespace staticd {

// A failure as a value: a message for logs or replies and, where the failure
// came from the system, its errno (0 otherwise).
struct Error {
    std::string message;
    int code = 0;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, int code = 0) {
    return std::unexpected<Error>(Error{std::move(message), code});
}

}  // namespace staticd
