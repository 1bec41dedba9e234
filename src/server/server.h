#pragma once

#include <functional>
#include <string_view>

#include "base/result.h"

namespace staticd {

struct RequestHandler;

// Opens the listener on address (":PORT"), calls onListening while the
// calling thread is still the only one, then accepts on every worker and
// returns only with the error that ended accepting.
Error runServer(std::string_view address, RequestHandler& handler,
                const std::function<void()>& onListening);

}  // namespace staticd
