// Entry point: the command line, the handler chain and the hand-over to the
// listener, which then runs for the life of the process.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "base/text.h"
#include "handlers/append_header_handler.h"
#include "handlers/dispatch.h"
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

// Exactly one of integer and text points at the flag's value.
struct Flag {
    std::string_view name;
    std::string_view help;
    std::string defaultText;
    int64_t* integer = nullptr;
    std::string* text = nullptr;
};

class FlagSet {
  public:
    explicit FlagSet(std::string invocationName) : name_(std::move(invocationName)) {}

    void addInteger(int64_t& value, std::string_view name, int64_t def, std::string_view help) {
        value = def;
        flags_.push_back({name, help, toDecimal(def), &value, nullptr});
    }
    void addText(std::string& value, std::string_view name, std::string def,
                 std::string_view help) {
        value = def;
        flags_.push_back({name, help, std::move(def), nullptr, &value});
    }

    // Stops at the first positional argument or after "--"; what follows is
    // ignored. False on failure, with the line that precedes the usage in
    // error(), and on a request for help, with error() empty.
    bool parse(std::span<const std::string_view> args) {
        for (std::size_t i = 0; i < args.size(); ++i) {
            std::string_view arg = args[i];
            if (arg.size() < 2 || arg[0] != '-') return true;
            std::size_t dashes = 1;
            if (arg[1] == '-') {
                if (arg.size() == 2) return true;
                dashes = 2;
            }
            std::string_view name = arg.substr(dashes);
            if (name[0] == '-' || name[0] == '=') {
                error_ = "bad flag syntax: " + std::string(arg);
                return false;
            }
            std::optional<std::string_view> value;
            if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
            }
            auto flag = std::ranges::find(flags_, name, &Flag::name);
            if (flag == flags_.end()) {
                if (name == "help" || name == "h") return false;
                error_ = "flag provided but not defined: -" + std::string(name);
                return false;
            }
            if (!value) {
                if (i + 1 == args.size()) {
                    error_ = "flag needs an argument: -" + std::string(name);
                    return false;
                }
                value = args[++i];
            }
            if (!set(*flag, *value)) return false;
        }
        return true;
    }

    const std::string& error() const { return error_; }

    std::string usage() const {
        std::vector<Flag> sorted = flags_;
        std::ranges::sort(sorted, {}, &Flag::name);
        std::string out = "Usage of " + name_ + ":\n";
        for (const Flag& f : sorted) {
            auto [argName, help] = unquoteHelp(f);
            out += "  -";
            out += f.name;
            if (!argName.empty()) out += " " + argName;
            out += "\n    \t" + help;
            if (f.integer && f.defaultText != "0")
                out += " (default " + f.defaultText + ")";
            else if (f.text && !f.defaultText.empty())
                out += " (default " + quote(f.defaultText) + ")";
            out += '\n';
        }
        return out;
    }

  private:
    bool set(Flag& flag, std::string_view value) {
        if (flag.text) {
            *flag.text = std::string(value);
            return true;
        }
        auto n = parseInt64(value, 0);
        if (!n) {
            error_ = "invalid value " + quote(value) + " for flag -" + std::string(flag.name) +
                     ": parseInt: parsing " + quote(value) + ": " +
                     std::string(intErrorText(n.error()));
            return false;
        }
        *flag.integer = *n;
        return true;
    }

    // The argument name is the first back-quoted text of the help, which is
    // shown without its back quotes; else the name of the value's kind.
    static std::pair<std::string, std::string> unquoteHelp(const Flag& f) {
        std::string help(f.help);
        auto open = help.find('`');
        if (open != std::string::npos) {
            auto close = help.find('`', open + 1);
            if (close != std::string::npos) {
                std::string argName = help.substr(open + 1, close - open - 1);
                help.erase(close, 1);
                help.erase(open, 1);
                return {argName, help};
            }
        }
        return {f.integer ? "int" : "string", help};
    }

    std::string name_;
    std::vector<Flag> flags_;
    std::string error_;
};

void writeStderr(std::string_view text) {
    while (!text.empty()) {
        ssize_t w = ::write(2, text.data(), text.size());
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(w));
    }
}

// Splits "Name:Value" at its first colon; nothing is trimmed or checked.
std::pair<std::string, std::string> parseHeaderFlag(std::string_view setting) {
    auto colon = setting.find(':');
    if (colon == std::string_view::npos) return {std::string(setting), {}};
    return {std::string(setting.substr(0, colon)), std::string(setting.substr(colon + 1))};
}

}  // namespace

int run(int argc, char** argv) {
    // Without an argument vector there is no invocation name to show and no
    // flag to read: the defaults apply.
    FlagSet flags(argc > 0 && argv[0] != nullptr ? argv[0] : "staticd");
    flags.addInteger(portPtr, "p", 8043, "The listening port");
    flags.addText(path, "static", "/srv/http", "The path for the static files");
    flags.addText(headerFlag, "appendHeader", "",
                  "HTTP response header, specified as `HeaderName:Value` that should be added "
                  "to all responses.");
    probeNetwork();

    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    if (!flags.parse(args)) {
        writeStderr(flags.error().empty() ? flags.usage() : flags.error() + "\n" + flags.usage());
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
    static Router router;
    router.registerRoute("/", *handler);
    static RequestDispatcher dispatcher(router);

    // The type files are read before the process confines itself, so no
    // request ever waits for them (reading would stay allowed anyway).
    lookupExtensionType(".html");

    logLine("Listening at 0.0.0.0" + address + "...");
    Error error = runServer(address, dispatcher, [] { confineProcess(); });
    logLine(error.message);
    // Open connections are cut; worker threads are not wound down.
    std::_Exit(serverExitStatus);
}

}  // namespace staticd

int main(int argc, char** argv) {
    return staticd::run(argc, argv);
}
