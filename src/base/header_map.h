#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_set.h"

namespace staticd {

// Token characters of RFC 7230: letters, digits and !#$%&'*+-.^_`|~.
bool isTokenChar(unsigned char c);

// A name holding any non-token byte is returned unchanged; otherwise each
// ASCII letter is upper-cased at the start and after '-', lower-cased elsewhere.
std::string canonicalHeaderName(std::string_view name);

// Whether canonicalHeaderName returns name unchanged: it holds a non-token
// byte, or every letter already has its canonical case.
constexpr bool isCanonicalOrOdd(std::string_view name) {
    bool upper = true;
    bool canonical = true;
    for (char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (!tokenChars[c]) return true;
        if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) canonical = false;
        upper = c == '-';
    }
    return canonical;
}

// A header name as handed to HeaderMap. A string literal is inspected at
// compile time, so the common lookups by a fixed, already canonical name skip
// the per-call canonicalisation; any other text is canonicalised at run time.
class HeaderName {
  public:
    template <std::size_t N>
    consteval HeaderName(const char (&literal)[N])
        : text_(literal, N - 1), canonical_(isCanonicalOrOdd(text_)) {}
    constexpr HeaderName(std::string_view text) : text_(text) {}
    HeaderName(const std::string& text) : text_(text) {}

    constexpr std::string_view text() const { return text_; }
    // True when canonicalHeaderName would return the text unchanged.
    constexpr bool knownCanonical() const { return canonical_; }

  private:
    std::string_view text_;
    bool canonical_ = false;
};

// Header name -> ordered list of values. Every operation canonicalises the
// name first. Iteration runs in byte-wise (unsigned) order of the names, which
// is the order header lines are written in.
class HeaderMap {
  public:
    // Byte-wise order of unsigned bytes, as std::string compares. Header
    // names mostly differ in their first byte, which is compared inline.
    struct NameOrder {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const {
            if (!a.empty() && !b.empty() && a[0] != b[0])
                return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
            return a < b;
        }
    };
    using Values = std::vector<std::string>;
    using Storage = std::map<std::string, Values, NameOrder>;

    // Makes value the only one under name.
    void set(HeaderName name, std::string_view value);
    // Appends value to the list under name.
    void add(HeaderName name, std::string_view value);
    // First value under name, or the empty text.
    std::string_view get(HeaderName name) const;
    bool has(HeaderName name) const;
    // Removes name with all its values.
    void del(HeaderName name);
    // The value list under name, or nullptr.
    const Values* values(HeaderName name) const;
    Values* values(HeaderName name);

    // Raw access by an exact (already canonical or deliberately odd) key.
    void setRaw(std::string name, std::string value);
    void addRaw(std::string_view name, std::string_view value);

    HeaderMap() = default;
    HeaderMap(const HeaderMap& other);
    HeaderMap& operator=(const HeaderMap& other);
    HeaderMap(HeaderMap&&) noexcept = default;
    HeaderMap& operator=(HeaderMap&&) noexcept = default;
    ~HeaderMap();

    // Nodes and their strings go back to a per-thread pool, so a request
    // that sets the same few headers as the last one allocates nothing.
    void clear();
    bool empty() const { return map_.empty(); }
    std::size_t size() const { return map_.size(); }
    Storage::const_iterator begin() const { return map_.begin(); }
    Storage::const_iterator end() const { return map_.end(); }

  private:
    Values& slot(std::string_view key, bool& created);

    Storage map_;
};

using RequestHeaders = HeaderMap;
using ResponseHeaders = HeaderMap;

}  // namespace staticd
