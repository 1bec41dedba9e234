// Entry point: the command line, the handler chain and the hand-over to the
// listener, which then runs for the life of the process.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/logger.h"
#include "base/system_call.h"
#include "base/text.h"
#include "handlers/append_header_handler.h"
#include "handlers/router.h"
#include "handlers/static_file_handler.h"
#include "mediatypes/extension_type_table.h"
#include "runtime/confinement.h"
#include "server/listener.h"
#include "server/server.h"

namespace staticd {

namespace {

// The settings: written once while the command line is read, read-only after.
int64_t portPtr = 8043;
std::string path = "/srv/http";
std::string headerFlag;

constexpr int usageExitStatus = 2;
constexpr int serverExitStatus = 1;

// The flags in byte-wise order of their names, each with its argument name
// (the back-quoted part of a help text, or the kind of its value) and its
// help line with the default it starts from, unless that is zero or empty.
constexpr std::string_view flagUsage =
    "  -appendHeader HeaderName:Value\n"
    "    \tHTTP response header, specified as HeaderName:Value that should be added to all "
    "responses.\n"
    "  -p int\n"
    "    \tThe listening port (default 8043)\n"
    "  -static string\n"
    "    \tThe path for the static files (default \"/srv/http\")\n";

// Stops at the first positional argument or after "--"; what follows is
// ignored. False on failure, with the line that precedes the usage in error,
// and on a request for help, with error empty.
bool parseFlags(std::span<char* const> args, std::string& error) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') return true;
        std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
        if (name.empty()) return true;
        if (name[0] == '-' || name[0] == '=') {
            error = "bad flag syntax: " + std::string(arg);
            return false;
        }
        std::optional<std::string_view> value;
        if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        std::string* text = name == "static"         ? &path
                            : name == "appendHeader" ? &headerFlag
                                                     : nullptr;
        if (text == nullptr && name != "p") {
            if (name != "help" && name != "h")
                error = "flag provided but not defined: -" + std::string(name);
            return false;
        }
        if (!value) {
            if (i + 1 == args.size()) {
                error = "flag needs an argument: -" + std::string(name);
                return false;
            }
            value = args[++i];
        }
        if (text != nullptr) {
            *text = *value;
            continue;
        }
        auto n = parseInt64(*value, 0);
        if (!n) {
            error = "invalid value " + quote(*value) + " for flag -p: parseInt: parsing " +
                    quote(*value) + ": " + std::string(intErrorText(n.error()));
            return false;
        }
        portPtr = *n;
    }
    return true;
}

// Splits "Name:Value" at its first colon; nothing is trimmed or checked.
std::pair<std::string, std::string> parseHeaderFlag(std::string_view setting) {
    auto colon = setting.find(':');
    if (colon == std::string_view::npos) return {std::string(setting), {}};
    return {std::string(setting.substr(0, colon)), std::string(setting.substr(colon + 1))};
}

}  // namespace

int run(int argc, char** argv) {
    probeNetwork();
    std::string flagError;
    if (!parseFlags(std::span(argv + 1, argc > 0 ? argc - 1 : 0), flagError)) {
        // Without an argument vector there is no invocation name to show.
        std::string usage = "Usage of ";
        usage += argc > 0 && argv[0] != nullptr ? argv[0] : "staticd";
        usage += ":\n";
        usage += flagUsage;
        writeFull(2, flagError.empty() ? usage : flagError + "\n" + usage);
        return usageExitStatus;
    }

    std::string address = ":" + toDecimal(portPtr);

    // The chain lives until the process ends; nothing is torn down.
    static StaticFileHandler fileServer(path);
    RequestHandler* handler = &fileServer;
    static std::optional<AppendHeaderHandler> appendHeaderHandler;
    if (!headerFlag.empty()) {
        auto [header, headerValue] = parseHeaderFlag(headerFlag);
        if (header.empty() || headerValue.empty()) {
            logLine("appendHeader misconfigured; ignoring.");
        } else {
            handler =
                &appendHeaderHandler.emplace(std::move(header), std::move(headerValue), fileServer);
        }
    }
    static Router router(*handler);

    // The type files are read before the process confines itself, so no
    // request ever waits for them (reading would stay allowed anyway).
    lookupExtensionType(".html");

    logLine("Listening at 0.0.0.0" + address + "...");
    Error error = runServer(address, router, [] { confineProcess(); });
    logLine(error.message);
    // Open connections are cut; worker threads are not wound down.
    std::_Exit(serverExitStatus);
}

}  // namespace staticd

int main(int argc, char** argv) {
    return staticd::run(argc, argv);
}
