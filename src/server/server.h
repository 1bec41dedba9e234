#pragma once

#include <string_view>

#include "base/result.h"

namespace staticd {

struct RequestHandler;

// Opens the listener on address (":PORT"), accepts on every worker and
// returns only with the error that ended accepting.
Error runServer(std::string_view address, RequestHandler& handler);

}  // namespace staticd
