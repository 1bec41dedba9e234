#pragma once

#include <cstddef>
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

// One name of a HeaderMap with its values in the order they were added.
struct HeaderField {
    std::string name;
    std::vector<std::string> values;
};

// Header name -> ordered list of values. Every operation canonicalises the
// name first. Iteration runs in byte-wise (unsigned) order of the names, which
// is the order header lines are written in.
//
// The fields are a sorted array of pointers, searched by equality when there
// are a few and by halving when there are more: a request or response holds
// a handful of names, and an array beats a tree at that size. Fields and
// arrays come from per-thread pools, so a request that sets the same few
// headers as the last one allocates nothing. A field's address is stable;
// its values stay where they are until the field is deleted.
class HeaderMap {
  public:
    // Byte-wise order of unsigned bytes, as std::string compares. Header
    // names mostly differ in their first byte, which is compared inline.
    struct NameOrder {
        bool operator()(std::string_view a, std::string_view b) const {
            if (!a.empty() && !b.empty() && a[0] != b[0])
                return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
            return a < b;
        }
    };
    using Values = std::vector<std::string>;

    class const_iterator {
      public:
        using value_type = HeaderField;
        using difference_type = std::ptrdiff_t;
        const_iterator() = default;
        explicit const_iterator(HeaderField* const* p) : p_(p) {}
        const HeaderField& operator*() const { return **p_; }
        const HeaderField* operator->() const { return *p_; }
        const_iterator& operator++() {
            ++p_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator old = *this;
            ++p_;
            return old;
        }
        bool operator==(const const_iterator&) const = default;

      private:
        HeaderField* const* p_ = nullptr;
    };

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
    void setRaw(std::string_view name, std::string_view value);
    void addRaw(std::string_view name, std::string_view value);

    HeaderMap() = default;
    HeaderMap(const HeaderMap& other);
    HeaderMap& operator=(const HeaderMap& other);
    HeaderMap(HeaderMap&& other) noexcept;
    HeaderMap& operator=(HeaderMap&& other) noexcept;
    ~HeaderMap();

    void clear();
    bool empty() const { return fields_.empty(); }
    // The number of names.
    std::size_t size() const {
        settle();
        return fields_.size();
    }
    const_iterator begin() const {
        settle();
        return const_iterator(fields_.data());
    }
    const_iterator end() const {
        settle();
        return const_iterator(fields_.data() + fields_.size());
    }

  private:
    // fields_[0, sorted_) are in name order with distinct names. A value
    // added under a name that does not sort last waits behind them, in
    // arrival order, until the next lookup merges it in: a head of many
    // names costs one sort, not a shift per name.
    void settle() const {
        if (sorted_ != fields_.size()) merge();
    }
    void merge() const;
    // The settled index of the first field not ordered before key.
    std::size_t lowerBound(std::string_view key) const;
    HeaderField* find(std::string_view key) const;
    // Puts f, which the map owns from then on, at index i.
    void insertAt(std::size_t i, HeaderField* f);
    void append(std::string_view key, std::string_view value);

    mutable std::vector<HeaderField*> fields_;
    mutable std::size_t sorted_ = 0;
};

using RequestHeaders = HeaderMap;
using ResponseHeaders = HeaderMap;

}  // namespace staticd
