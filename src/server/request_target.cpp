#include "server/request_target.h"

#include "base/byte_set.h"
#include "base/escape.h"
#include "base/text.h"

#include <algorithm>
#include <charconv>

namespace staticd {

namespace {

constexpr ByteSet schemeBytes = alphanumericPlus("+-.");

// The value of the escape at text[i] ('%' already seen), or -1 when two hex
// digits do not follow.
int escapeAt(std::string_view text, std::size_t i) {
    unsigned value = 0;
    const char* digits = text.data() + i + 1;
    if (text.size() - i < 3 || std::from_chars(digits, digits + 2, value, 16).ptr != digits + 2)
        return -1;
    return static_cast<int>(value);
}

// The runs between escapes are appended whole.
bool appendDecoded(std::string& out, std::string_view text) {
    for (;;) {
        const auto pct = text.find('%');
        out.append(text.substr(0, pct));
        if (pct == std::string_view::npos) return true;
        const int v = escapeAt(text, pct);
        if (v < 0) return false;
        out += static_cast<char>(v);
        text.remove_prefix(pct + 3);
    }
}

// Checks and decodes one stretch of a host. Outside a zone identifier an
// escape may only encode a non-ASCII byte or be "%25"; inside one it may also
// encode any host byte or a space.
bool appendHostPart(std::string& out, std::string_view text, bool zone) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        int c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            c = escapeAt(text, i);
            i += 2;
            if (c < 0 || (c < 0x80 && c != '%' && !(zone && (c == ' ' || hostSafe[c]))))
                return false;
        } else if (c < 0x80 && !hostSafe[c]) {
            return false;
        }
        out += static_cast<char>(c);
    }
    return true;
}

bool appendHost(std::string& out, std::string_view host) {
    if (!host.starts_with('[')) return appendHostPart(out, host, false);
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    // After the brackets only a port: ':' and decimal digits.
    auto port = host.substr(close + 1);
    if (!port.empty() &&
        (port[0] != ':' || port.find_first_not_of("0123456789", 1) != std::string_view::npos))
        return false;
    const auto zone = std::min(host.substr(0, close).find("%25"), close);
    return appendHostPart(out, host.substr(0, zone), false) &&
           appendHostPart(out, host.substr(zone, close - zone), true) &&
           appendHostPart(out, host.substr(close), false);
}

bool parseAuthority(std::string_view authority, RequestUrl& out) {
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        auto info = authority.substr(0, at);
        auto& user = out.user.emplace();
        auto colon = info.find(':');
        if (!appendDecoded(user.name, info.substr(0, colon))) return false;
        if (colon != std::string_view::npos) {
            user.password.emplace();
            if (!appendDecoded(*user.password, info.substr(colon + 1))) return false;
        }
        authority.remove_prefix(at + 1);
    }
    return appendHost(out.host, authority);
}

// rest: the target after its scheme and ':' (or, for CONNECT, after the
// implied "http://").
bool parseRest(std::string_view rest, bool hasScheme, bool impliedSlashes, RequestUrl& out) {
    // Most targets hold only bytes that stand for themselves up to the query
    // ('?' is not one): the path has no escape to decode, and re-encodes to
    // what was received.
    const std::size_t plain = spanOf(rest, urlPathSafe);
    const auto question = rest.find('?', plain);
    const bool plainPath = plain == std::min(question, rest.size());
    if (question != std::string_view::npos && question == rest.size() - 1) {
        out.loneQuestionMark = true;
        rest.remove_suffix(1);
    } else if (question != std::string_view::npos) {
        out.rawQuery.assign(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }

    if (impliedSlashes || (hasScheme && rest.starts_with("//"))) {
        if (!impliedSlashes) rest.remove_prefix(2);
        auto slash = rest.find('/');
        if (!parseAuthority(rest.substr(0, slash), out)) return false;
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    } else if (!rest.starts_with('/')) {
        if (!hasScheme) return false;
        out.opaque.assign(rest);
        return true;
    }

    if (plainPath) {
        out.path.assign(rest);
        return true;
    }
    if (!appendDecoded(out.path, rest)) return false;
    if (!isPercentEncodingOf(rest, out.path, urlPathSafe)) out.rawPath.assign(rest);
    return true;
}

}  // namespace

bool parseRequestTarget(std::string_view target, RequestUrl& out, bool connect) {
    if (connect && !target.starts_with('/')) return parseRest(target, true, true, out);
    if (target.empty()) return false;
    if (target == "*") {
        out.path = "*";
        return true;
    }
    // An origin-form target, the usual one, has no scheme to scan for.
    const std::size_t end = target[0] == '/' ? 0 : spanOf(target, schemeBytes);
    if (end == target.size() || target[end] != ':') return parseRest(target, false, false, out);
    // A scheme begins with a letter; without one the target is a path that
    // does not begin with '/'.
    const char first = asciiLowerChar(target[0]);
    if (first < 'a' || first > 'z') return false;
    out.scheme = asciiLower(target.substr(0, end));
    return parseRest(target.substr(end + 1), true, false, out);
}

}  // namespace staticd
