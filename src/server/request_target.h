#pragma once

#include <string_view>

#include "server/http_request.h"

namespace staticd {

// Parses a request-target (origin, absolute or asterisk form) into out, which
// is clear (as a cleared request's url is). For a CONNECT, a target that does
// not begin with '/' is the authority form ("host:port"): parsed as if
// "http://" stood before it, with the scheme left empty. False when the
// target is not acceptable; out is then partly filled and must not be used.
[[nodiscard]] bool parseRequestTarget(std::string_view target, RequestUrl& out,
                                      bool connect = false);

}  // namespace staticd
