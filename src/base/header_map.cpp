#include "base/header_map.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "base/kept_pieces.h"

namespace staticd {

namespace {

// Calls f with the canonical form of a name that needs changing, without
// allocating for the common short names. Out of line, and taking f by value, so
// that the usual lookup by a canonical name neither sets up a buffer nor stores f.
template <class F>
[[gnu::noinline]] auto withCanonicalCopy(std::string_view text, F f) {
    char buf[128];
    if (text.size() > sizeof buf) return f(std::string_view(canonicalHeaderName(text)));
    nameRun(text, buf);
    return f(std::string_view(buf, text.size()));
}

// Looks a name up under its canonical form.
template <class F>
auto withCanonical(HeaderName name, F&& f) {
    if (name.knownCanonical() || isCanonicalOrOdd(name.text())) return f(name.text());
    return withCanonicalCopy(name.text(), f);
}

template <class Word>
bool sameWord(const char* x, const char* y) {
    Word u, v;
    std::memcpy(&u, x, sizeof u);
    std::memcpy(&v, y, sizeof v);
    return u == v;
}

// The bytes of names of one length, compared inline a word at a time; the
// last word ends at the last byte, overlapping the one before.
bool sameBytes(const char* x, const char* y, std::size_t n) {
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8)
            if (!sameWord<std::uint64_t>(x + i, y + i)) return false;
        return sameWord<std::uint64_t>(x + n - 8, y + n - 8);
    }
    if (n >= 4)
        return sameWord<std::uint32_t>(x, y) && sameWord<std::uint32_t>(x + n - 4, y + n - 4);
    for (; n != 0; --n)
        if (*x++ != *y++) return false;
    return true;
}

// Header names mostly differ in their length, which is compared first.
bool sameName(const HeaderMap::Entry& e, std::string_view key) {
    return e.nameLength == key.size() && sameBytes(e.name, key.data(), key.size());
}

// Byte-wise order of unsigned bytes, as std::string compares. Header names
// mostly differ in their first byte, which is compared inline.
bool nameLess(const HeaderMap::Entry& a, const HeaderMap::Entry& b) {
    if (a.nameLength != 0 && b.nameLength != 0 && a.name[0] != b.name[0])
        return static_cast<unsigned char>(a.name[0]) < static_cast<unsigned char>(b.name[0]);
    return a.nameText() < b.nameText();
}

using Entry = HeaderMap::Entry;
using Block = HeaderMap::Block;

// A block of the small size is one kept piece of the worker; a larger one is
// given back at once.
Block* newBlock(std::size_t bytes) {
    return new (takeBuffer(bytes)) Block{nullptr, 0, bytes - sizeof(Block)};
}

void giveBlock(Block* b) noexcept {
    giveBuffer(b, b->capacity + sizeof *b);
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
    std::string out(name);
    if (!isCanonicalOrOdd(name)) nameRun(name, out.data());
    return out;
}

void HeaderMap::sortNow() const {
    // Stable either way: values under one name keep their order. The
    // insertion sort allocates nothing for the usual handful of names.
    if (count_ <= 16) {
        for (Entry* e = entries_ + 1; e < entries_ + count_; ++e)
            std::rotate(std::upper_bound(entries_, e, *e, nameLess), e, e + 1);
    } else {
        std::stable_sort(entries_, entries_ + count_, nameLess);
    }
    sorted_ = true;
}

// Names are found by comparing lengths first, which mostly differ, in any
// order of the entries.
const HeaderMap::Entry* HeaderMap::find(std::string_view key) const {
    const Entry* e = entries_;
    while (e != entries_ + count_ && !sameName(*e, key))
        ++e;
    return e;
}

char* HeaderMap::grow(std::size_t n) {
    if (first_ == nullptr) {
        first_ = last_ = newBlock(smallPieceBytes);
        first_->used = firstEntryBytes;
        entries_ = reinterpret_cast<Entry*>(first_->bytes());
        capacity_ = firstEntryCount;
        if (first_->capacity - first_->used >= n) return first_->bytes() + first_->used;
    }
    Block* b = newBlock(std::max(2 * (last_->capacity + sizeof(Block)), sizeof(Block) + open_ + n));
    if (open_ != 0) std::memcpy(b->bytes(), last_->bytes() + last_->used, open_);
    if (last_->used == 0) {
        // A block that held nothing but the open field goes at once, so a
        // long line is not kept twice. The first block never is one.
        Block* prev = first_;
        while (prev->next != last_)
            prev = prev->next;
        prev->next = b;
        giveBlock(last_);
    } else {
        last_->next = b;
    }
    last_ = b;
    return b->bytes() + open_;
}

// Called with the first block in place, before the bytes of the new entry
// count: a failure leaves the map as it was.
void HeaderMap::growEntries() {
    const std::uint32_t more = capacity_ * 2;
    auto* grown = static_cast<Entry*>(::operator new(more * sizeof(Entry)));
    std::memcpy(static_cast<void*>(grown), entries_, count_ * sizeof(Entry));
    if (capacity_ != firstEntryCount) ::operator delete(entries_);
    entries_ = grown;
    capacity_ = more;
}

void HeaderMap::put(std::string_view key, std::string_view value, bool replace) {
    char* p = reserve(key.size() + value.size());
    roomForEntry();
    std::memcpy(p, key.data(), key.size());
    std::memcpy(p + key.size(), value.data(), value.size());
    last_->used += key.size() + value.size();
    const Entry e{p, static_cast<std::uint32_t>(key.size()),
                  static_cast<std::uint32_t>(value.size())};
    // Entries that sort after the name move up one, which leaves the place
    // after the name's values; a set drops those, closing up the entries moved.
    sort();
    Entry* at = entries_ + count_;
    for (; at != entries_ && nameLess(e, at[-1]); --at)
        *at = at[-1];
    Entry* run = at;
    while (replace && run != entries_ && sameName(run[-1], key))
        --run;
    if (run != at) std::copy(at + 1, entries_ + count_ + 1, run + 1);
    *run = e;
    count_ = static_cast<std::uint32_t>(count_ + 1 - (at - run));
}

void HeaderMap::putOutside(std::string_view key, std::string_view value, bool replace) {
    outside_ = true;
    put(key, value, replace);
}

void HeaderMap::trim() noexcept {
    if (capacity_ != firstEntryCount) ::operator delete(entries_);
    entries_ = reinterpret_cast<Entry*>(first_->bytes());
    capacity_ = firstEntryCount;
    for (Block* b = first_->next; b != nullptr;)
        giveBlock(std::exchange(b, b->next));
    first_->next = nullptr;
    last_ = first_;
}

HeaderMap::~HeaderMap() {
    if (first_ == nullptr) return;
    trim();
    giveBlock(first_);
}

HeaderMap& HeaderMap::operator=(const HeaderMap& other) {
    if (this == &other) return *this;
    clear();
    other.forEach([&](std::string_view name, std::string_view value) { put(name, value, false); });
    outside_ = other.outside_;
    return *this;
}

void HeaderMap::swap(HeaderMap& other) noexcept {
    std::swap(entries_, other.entries_);
    std::swap(count_, other.count_);
    std::swap(capacity_, other.capacity_);
    std::swap(sorted_, other.sorted_);
    std::swap(outside_, other.outside_);
    std::swap(first_, other.first_);
    std::swap(last_, other.last_);
    std::swap(open_, other.open_);
}

void HeaderMap::set(HeaderName name, std::string_view value) {
    withCanonical(name, [this, value](std::string_view key) { put(key, value, true); });
}

void HeaderMap::add(HeaderName name, std::string_view value) {
    withCanonical(name, [this, value](std::string_view key) { put(key, value, false); });
}

std::string_view HeaderMap::get(HeaderName name) const {
    return withCanonical(name, [&](std::string_view key) {
        const Entry* e = find(key);
        return e == entries_ + count_ ? std::string_view() : e->valueText();
    });
}

void HeaderMap::del(HeaderName name) {
    const Values run = values(name);
    Entry* const at = const_cast<Entry*>(run.begin().at);
    std::copy(run.end().at, static_cast<const Entry*>(entries_ + count_), at);
    count_ -= static_cast<std::uint32_t>(run.size());
}

HeaderMap::Values HeaderMap::values(HeaderName name) const {
    return withCanonical(name, [&](std::string_view key) {
        sort();
        const Entry* const at = find(key);
        const Entry* runEnd = at;
        while (runEnd != entries_ + count_ && sameName(*runEnd, key))
            ++runEnd;
        return Values(at, runEnd);
    });
}

}  // namespace staticd
