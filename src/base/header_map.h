#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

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
//
// A request or response holds a handful of names, so the map is a small
// array of (name, value) entries in the order they were added, searched by
// comparing lengths first; the byte-wise order is made (a stable sort of the
// array, which keeps the values of a name in order) only when the fields are
// iterated. The bytes live in an arena, a chain of blocks that never move:
// a value read from the map stays where it is until the map is cleared, and
// deleting a name only drops its entries. The first block and a small array
// are kept from request to request, so the usual request allocates nothing.
// A request head's fields are written straight into the arena by the parser
// (openField and its kin), and their names canonicalised there.
class HeaderMap {
  public:
    // A name and, right after it in the arena, its value.
    struct Entry {
        const char* name;
        std::uint32_t nameLength;
        std::uint32_t valueLength;
        std::string_view nameText() const { return {name, nameLength}; }
        std::string_view valueText() const { return {name + nameLength, valueLength}; }
    };

    // The values of one name, in the order they were added: the entries of
    // [at, end) with that name.
    class Values {
      public:
        class iterator {
          public:
            using value_type = std::string_view;
            using difference_type = std::ptrdiff_t;
            using iterator_category = std::forward_iterator_tag;
            iterator() = default;
            iterator(const Entry* at, const Entry* end) : at_(at), end_(end) {}
            std::string_view operator*() const { return at_->valueText(); }
            iterator& operator++();
            iterator operator++(int) {
                iterator old = *this;
                ++*this;
                return old;
            }
            bool operator==(const iterator& o) const { return at_ == o.at_; }

          private:
            const Entry* at_ = nullptr;
            const Entry* end_ = nullptr;
        };

        Values() = default;
        Values(const Entry* at, const Entry* end) : at_(at), end_(end) {}
        iterator begin() const { return {at_, end_}; }
        iterator end() const { return {end_, end_}; }
        bool empty() const { return at_ == end_; }
        std::string_view front() const { return empty() ? std::string_view() : at_->valueText(); }
        std::size_t size() const;

      private:
        const Entry* at_ = nullptr;
        const Entry* end_ = nullptr;
    };

    // One name with its values, as iteration hands it out.
    struct Field {
        std::string_view name;
        Values values;
    };

    class const_iterator {
      public:
        using value_type = Field;
        using difference_type = std::ptrdiff_t;
        const_iterator() = default;
        const_iterator(const Entry* at, const Entry* end) : at_(at), end_(end) { load(); }
        const Field& operator*() const { return field_; }
        const Field* operator->() const { return &field_; }
        const_iterator& operator++() {
            at_ = runEnd_;
            load();
            return *this;
        }
        bool operator==(const const_iterator& o) const { return at_ == o.at_; }

      private:
        void load();
        const Entry* at_ = nullptr;
        const Entry* runEnd_ = nullptr;
        const Entry* end_ = nullptr;
        Field field_;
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
    // The values under name; empty when it has none.
    Values values(HeaderName name) const;
    // The values under each of names, all canonical, found in one pass:
    // out[i] for names[i].
    void valuesOf(std::span<const std::string_view> names, Values* out) const;

    // Raw access by an exact (already canonical or deliberately odd) key.
    void setRaw(std::string_view name, std::string_view value);
    void addRaw(std::string_view name, std::string_view value);

    // Every (name, value) in no particular order, but each name's values in
    // theirs: what a check of each field needs, without sorting them.
    template <class F>
    void forEach(F&& f) const {
        for (const Entry* e = entries_; e != entries_ + count_; ++e)
            f(e->nameText(), e->valueText());
    }
    // Every (name, value) in byte-wise order of the names, each name's values
    // in theirs: the order header lines are written in.
    template <class F>
    void forEachInOrder(F&& f) const {
        sortByName();
        forEach(f);
    }

    // The field a head parser is collecting, written straight into the
    // arena: it becomes an entry, or is dropped, before anything else is
    // added. Views of it last until the next append. The bytes appended may
    // be those of the open field itself or just beyond it, where a line cut
    // short was collected: they are moved, never copied over.
    void openField(std::string_view bytes);
    void appendToField(std::string_view bytes);
    std::string_view openFieldText() const;
    // Keeps only the first length bytes open; those beyond stay as they are
    // until the next append.
    void cutField(std::size_t length) { open_ = length; }
    // Makes the open field's first fieldLength bytes an entry, leaving the
    // rest open: the name is their first nameLength bytes, canonicalised in
    // place, the value what follows from valueStart on.
    void closeField(std::size_t nameLength, std::size_t valueStart, std::size_t fieldLength);
    // Makes the open field bytes of the arena that are no entry's, such as a
    // request line, and returns them; they stay until the map is cleared.
    std::string_view keepField();
    void dropField() { open_ = 0; }

    HeaderMap() = default;
    HeaderMap(const HeaderMap& other);
    HeaderMap& operator=(const HeaderMap& other);
    HeaderMap(HeaderMap&& other) noexcept;
    HeaderMap& operator=(HeaderMap&& other) noexcept;
    ~HeaderMap();

    // Forgets every field, keeping the small storage for the next use.
    void clear() {
        if (first_ == nullptr) return;
        if (first_ == last_ && entries_ == firstEntries()) {
            first_->used = firstEntryBytes;
            count_ = 0;
            open_ = 0;
            sorted_ = true;
        } else {
            release(true);
        }
    }
    bool empty() const { return count_ == 0; }
    // The number of names.
    std::size_t size() const;
    const_iterator begin() const;
    const_iterator end() const;

    // The first block begins with room for the entries of a usual head.
    static constexpr std::uint32_t firstEntryCount = 24;
    static constexpr std::size_t firstEntryBytes = firstEntryCount * sizeof(Entry);

    struct Block {
        Block* next;
        std::size_t used;
        std::size_t capacity;
        char* bytes() { return reinterpret_cast<char*>(this + 1); }
    };

  private:
    void sortByName() const;
    const Entry* find(std::string_view key) const;
    // Room for n more bytes after the open field in the last block.
    char* reserve(std::size_t n) {
        if (last_ != nullptr && last_->capacity - last_->used - open_ >= n)
            return last_->bytes() + last_->used + open_;
        return grow(n);
    }
    // A new last block, to which the open field moves.
    char* grow(std::size_t n);
    void roomForEntry();
    void push(const Entry& e);
    void append(std::string_view key, std::string_view value);
    void kill(std::string_view key);
    void release(bool keepSmall) noexcept;
    Entry* firstEntries() const { return reinterpret_cast<Entry*>(first_->bytes()); }

    // Entries in the order added until sorted_; mutable since iterating sorts.
    mutable Entry* entries_ = nullptr;
    std::uint32_t count_ = 0;
    std::uint32_t capacity_ = 0;
    mutable bool sorted_ = true;
    Block* first_ = nullptr;
    Block* last_ = nullptr;
    std::size_t open_ = 0;  // bytes of the open field, after last_->used
};

using RequestHeaders = HeaderMap;
using ResponseHeaders = HeaderMap;

}  // namespace staticd
