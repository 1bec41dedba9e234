#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "base/byte_set.h"

namespace staticd {

// A name holding any non-token byte is returned unchanged; otherwise each
// ASCII letter is upper-cased at the start and after '-', lower-cased elsewhere.
std::string canonicalHeaderName(std::string_view name);

// Per byte of a header name: 0 for a byte that is no token byte, else 1,
// plus 2 for an upper-case and 4 for a lower-case letter, plus 8 times the
// case that is wrong for the letter after it: lower after '-', else upper.
inline constexpr auto nameBytes = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c)
        if (tokenChars[c])
            t[c] = 1 | (c >= 'A' && c <= 'Z') << 1 | (c >= 'a' && c <= 'z') << 2 |
                   (c == '-' ? 32 : 16);
    return t;
}();

// The run of token bytes that text starts with, and whether each of its
// letters already has its canonical case: a name is judged in one pass, one
// table lookup a byte. Given out, it writes the run's canonical form there
// (out may be text itself).
struct NameRun {
    std::size_t length;
    bool canonical;
};
constexpr NameRun nameRun(std::string_view text, char* out = nullptr) {
    unsigned wrongCase = 4;  // a lower-case letter is wrong at the start
    unsigned wrong = 0;
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        const unsigned kind = nameBytes[static_cast<unsigned char>(text[i])];
        if (kind == 0) break;
        if (out != nullptr) out[i] = static_cast<char>(text[i] ^ ((kind & wrongCase) != 0) << 5);
        wrong |= kind & wrongCase;
        wrongCase = kind >> 3;
    }
    return {i, wrong == 0};
}

// Whether canonicalHeaderName returns name unchanged: it holds a non-token
// byte, or every letter already has its canonical case.
constexpr bool isCanonicalOrOdd(std::string_view name) {
    const NameRun run = nameRun(name);
    return run.length < name.size() || run.canonical;
}

// A header name as handed to HeaderMap: two words, passed in registers. A
// literal is inspected at compile time, so lookups by a fixed, already canonical
// name skip the per-call canonicalisation; other text is canonicalised at run time.
class HeaderName {
  public:
    template <std::size_t N>
    consteval HeaderName(const char (&literal)[N])
        : data_(literal), size_(N - 1), canonical_(isCanonicalOrOdd({literal, N - 1})) {}
    constexpr HeaderName(std::string_view text)
        : data_(text.data()), size_(static_cast<std::uint32_t>(text.size())) {}
    HeaderName(const std::string& text) : HeaderName(std::string_view(text)) {}

    constexpr std::string_view text() const { return {data_, size_}; }
    // True when canonicalHeaderName would return the text unchanged.
    constexpr bool knownCanonical() const { return canonical_; }

  private:
    const char* data_;
    std::uint32_t size_;  // as long as a map's names may be
    bool canonical_ = false;
};

// Header name -> ordered list of values. Every operation canonicalises the
// name first. The fields are walked in byte-wise (unsigned) order of the
// names, which is the order header lines are written in.
//
// A request or response holds a handful of names, so the map is a small
// array of (name, value) entries kept in that order, stably: the values of a
// name are one run of entries, in the order they were added. Only the fields
// of a parsed head are appended as they come, and sorted when the order is
// first needed. The bytes live in an arena, a chain of blocks that never move:
// a value read from the map stays where it is until the map is cleared, and
// deleting a name only drops its entries. Blocks of the usual size come from
// the worker's kept pieces, and the first one starts with room for the
// entries of a usual head, so the usual request allocates nothing. A request
// head's fields are written straight into the arena by the parser (openField
// and its kin), and their names canonicalised there.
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

    // The values of one name, in the order they were added. A change to the
    // map, or the sort of a parsed head's fields, moves the entries they are
    // read from.
    class Values {
      public:
        struct iterator {
            using value_type = std::string_view;
            using difference_type = std::ptrdiff_t;
            using iterator_category = std::forward_iterator_tag;
            const Entry* at = nullptr;
            std::string_view operator*() const { return at->valueText(); }
            iterator& operator++() {
                ++at;
                return *this;
            }
            iterator operator++(int) { return {at++}; }
            bool operator==(const iterator&) const = default;
        };

        Values() = default;
        Values(const Entry* at, const Entry* end) : at_(at), end_(end) {}
        iterator begin() const { return {at_}; }
        iterator end() const { return {end_}; }
        bool empty() const { return at_ == end_; }
        std::size_t size() const { return static_cast<std::size_t>(end_ - at_); }
        std::string_view front() const { return empty() ? std::string_view() : at_->valueText(); }

      private:
        const Entry* at_ = nullptr;
        const Entry* end_ = nullptr;
    };

    // Makes value the only one under name.
    void set(HeaderName name, std::string_view value);
    // Appends value to the list under name.
    void add(HeaderName name, std::string_view value);
    // First value under name, or the empty text.
    std::string_view get(HeaderName name) const;
    // A value of the map is never null, even when empty.
    bool has(HeaderName name) const { return get(name).data() != nullptr; }
    // Removes name with all its values.
    void del(HeaderName name);
    // The values under name; empty when it has none.
    Values values(HeaderName name) const;

    // A value from outside (the command line, a request's target) may hold CR,
    // LF or end blanks, as the server's own never do: it goes under an exact
    // key and marks the map, whose values are then all screened for the wire.
    void setOutside(std::string_view key, std::string_view value) { putOutside(key, value, true); }
    void addOutside(std::string_view key, std::string_view value) { putOutside(key, value, false); }
    bool holdsOutsideValue() const { return outside_; }

    // Every (name, value) in no particular order, but each name's values in
    // theirs: what a check of each field needs, without sorting them.
    template <class F>
    void forEach(F&& f) const {
        for (const Entry *e = entries_, *end = e + count_; e != end; ++e)
            f(e->nameText(), e->valueText());
    }
    // Every (name, value) in byte-wise order of the names, each name's values
    // in theirs: the order header lines are written in.
    template <class F>
    void forEachInOrder(F&& f) const {
        sort();
        forEach(f);
    }

    // The field a head parser is collecting, written straight into the
    // arena: it becomes an entry, or is dropped, before anything else is
    // added. Views of it last until the next append. The bytes appended may
    // be those of the open field itself or just beyond it, where a line cut
    // short was collected: they are moved, never copied over.
    void openField(std::string_view bytes) {
        open_ = 0;
        appendToField(bytes);
    }
    void appendToField(std::string_view bytes) {
        std::memmove(reserve(bytes.size()), bytes.data(), bytes.size());
        open_ += bytes.size();
    }
    std::string_view openFieldText() const {
        if (open_ == 0) return {};
        return {last_->bytes() + last_->used, open_};
    }
    // Keeps only the first length bytes open; those beyond stay as they are
    // until the next append.
    void cutField(std::size_t length) { open_ = length; }
    // Puts the open field's first length bytes, token bytes only, in
    // canonical form in place.
    void canonicalizeName(std::size_t length) {
        nameRun({last_->bytes() + last_->used, length}, last_->bytes() + last_->used);
    }
    // Makes the open field's first fieldLength bytes an entry, leaving the
    // rest open: the name is their first nameLength bytes, canonical or odd
    // as they are, the value what follows from valueStart on.
    void closeField(std::size_t nameLength, std::size_t valueStart, std::size_t fieldLength) {
        roomForEntry();
        char* p = last_->bytes() + last_->used;
        // The value moves next to the name, over the ':' and the spaces.
        const std::size_t valueLength = fieldLength - valueStart;
        std::memmove(p + nameLength, p + valueStart, valueLength);
        last_->used += fieldLength;
        open_ -= fieldLength;
        // Sorted when the order is first asked for: most heads' are never.
        sorted_ = false;
        entries_[count_++] = {p, static_cast<std::uint32_t>(nameLength),
                              static_cast<std::uint32_t>(valueLength)};
    }
    // Makes the open field bytes of the arena that are no entry's, such as a
    // request line, and returns them; they stay until the map is cleared.
    std::string_view keepField() {
        const std::string_view kept = openFieldText();
        if (open_ != 0) last_->used += open_;
        open_ = 0;
        return kept;
    }
    void dropField() { open_ = 0; }

    HeaderMap() = default;
    HeaderMap(const HeaderMap& other) { *this = other; }
    HeaderMap& operator=(const HeaderMap& other);
    // A move swaps: what the target held leaves with the source.
    HeaderMap(HeaderMap&& other) noexcept { swap(other); }
    HeaderMap& operator=(HeaderMap&& other) noexcept {
        swap(other);
        return *this;
    }
    ~HeaderMap();

    // Forgets every field. The first block stays for the next use; the rest
    // goes back to the worker at once.
    void clear() noexcept {
        if (first_ == nullptr) return;
        // The usual map is the first block alone, holding the entries too.
        if (first_ != last_ || capacity_ != firstEntryCount) trim();
        first_->used = firstEntryBytes;
        count_ = 0;
        open_ = 0;
        sorted_ = true;
        outside_ = false;
    }
    bool empty() const { return count_ == 0; }

    // The first block is one small piece of the worker and begins with room
    // for the entries of a usual head; a larger array is allocated alone.
    static constexpr std::uint32_t firstEntryCount = 64;
    static constexpr std::size_t firstEntryBytes = firstEntryCount * sizeof(Entry);

    struct Block {
        Block* next;
        std::size_t used;
        std::size_t capacity;
        char* bytes() { return reinterpret_cast<char*>(this + 1); }
    };

  private:
    // The sorted entries: a parsed head's fields are appended as they come,
    // and put in order when the order is first needed.
    void sort() const {
        if (!sorted_) sortNow();
    }
    void sortNow() const;
    // The first entry under key, or the end.
    const Entry* find(std::string_view key) const;
    // Room for n more bytes after the open field in the last block.
    char* reserve(std::size_t n) {
        if (last_ != nullptr && last_->capacity - last_->used - open_ >= n)
            return last_->bytes() + last_->used + open_;
        return grow(n);
    }
    // A new last block, to which the open field moves.
    char* grow(std::size_t n);
    void roomForEntry() {
        if (count_ == capacity_) growEntries();
    }
    void growEntries();
    // Puts value after the values of key, or in their place.
    void put(std::string_view key, std::string_view value, bool replace);
    void putOutside(std::string_view key, std::string_view value, bool replace);
    // Gives back a grown entry array and every block after the first.
    void trim() noexcept;
    void swap(HeaderMap& other) noexcept;

    // Mutable since reading the order may sort the entries.
    mutable Entry* entries_ = nullptr;
    std::uint32_t count_ = 0;
    std::uint32_t capacity_ = 0;
    mutable bool sorted_ = true;
    bool outside_ = false;
    Block* first_ = nullptr;
    Block* last_ = nullptr;
    std::size_t open_ = 0;  // bytes of the open field, after last_->used
};

using RequestHeaders = HeaderMap;
using ResponseHeaders = HeaderMap;

}  // namespace staticd
