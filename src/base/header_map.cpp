#include "base/header_map.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "base/kept_pieces.h"

namespace staticd {

namespace {

// Writes the canonical form of name into out (same length, which may be
// name itself) and reports whether it differs; out is unused when name holds
// a non-token byte.
bool canonicalInto(std::string_view name, char* out) {
    // Most names arrive canonical already: one read-only pass settles that.
    if (isCanonicalOrOdd(name)) return false;
    bool upper = true;
    bool changed = false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        char d = c;
        if (upper && c >= 'a' && c <= 'z') d = static_cast<char>(c - 32);
        if (!upper && c >= 'A' && c <= 'Z') d = static_cast<char>(c + 32);
        out[i] = d;
        changed |= d != c;
        upper = c == '-';
    }
    return changed;
}

// Calls f with the canonical form of a name that needs changing, without
// allocating for the common short names. Out of line, so that the usual
// lookup by a canonical name sets up no buffer.
template <class F>
[[gnu::noinline]] auto withCanonicalCopy(std::string_view text, F& f) {
    char stack[128];
    std::string heap;
    char* buf = stack;
    if (text.size() > sizeof stack) {
        heap.resize(text.size());
        buf = heap.data();
    }
    canonicalInto(text, buf);
    return f(std::string_view(buf, text.size()));
}

// Looks a name up under its canonical form.
template <class F>
auto withCanonical(HeaderName name, F&& f) {
    if (name.knownCanonical() || isCanonicalOrOdd(name.text())) return f(name.text());
    return withCanonicalCopy(name.text(), f);
}

// The bytes of names of one length, compared inline eight at a time.
bool sameBytes(const char* x, const char* y, std::size_t n) {
    for (; n >= 8; n -= 8, x += 8, y += 8) {
        std::uint64_t u, v;
        std::memcpy(&u, x, 8);
        std::memcpy(&v, y, 8);
        if (u != v) return false;
    }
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

// The first block is one kept piece of the worker, and starts with room for
// the entries of a usual head; a larger array or a further block is given
// back as soon as the map is cleared.
constexpr std::size_t firstBlockBytes = smallPieceBytes;

struct FreeBlock {
    void operator()(Block* b) const noexcept { ::operator delete(b); }
};
using BlockPtr = std::unique_ptr<Block, FreeBlock>;
thread_local KeptPieces<BlockPtr> keptBlocks;

Block* newBlock(std::size_t bytes) {
    Block* b = nullptr;
    if (bytes == firstBlockBytes) b = keptBlocks.take().release();
    if (b == nullptr) b = static_cast<Block*>(::operator new(bytes));
    b->next = nullptr;
    b->used = 0;
    b->capacity = bytes - sizeof(Block);
    return b;
}

void giveBlock(Block* b) noexcept {
    BlockPtr block(b);
    if (b->capacity + sizeof *b == firstBlockBytes) keptBlocks.keep(block, firstBlockBytes);
}

}  // namespace

bool isTokenChar(unsigned char c) {
    return tokenChars[c];
}

std::string canonicalHeaderName(std::string_view name) {
    std::string out(name);
    if (!canonicalInto(name, out.data())) out.assign(name);
    return out;
}

HeaderMap::Values::iterator& HeaderMap::Values::iterator::operator++() {
    const Entry* e = at_;
    while (++at_ != end_ && !sameName(*at_, e->nameText())) {
    }
    return *this;
}

std::size_t HeaderMap::Values::size() const {
    return static_cast<std::size_t>(std::distance(begin(), end()));
}

void HeaderMap::const_iterator::load() {
    if (at_ == end_) {
        at_ = nullptr;
        return;
    }
    // Sorted: the values of a name are the entries that follow it.
    runEnd_ = at_ + 1;
    while (runEnd_ != end_ && sameName(*runEnd_, at_->nameText()))
        ++runEnd_;
    field_.name = at_->nameText();
    field_.values = Values(at_, runEnd_);
}

const HeaderMap::Entry* HeaderMap::find(std::string_view key) const {
    for (const Entry* e = entries_; e != entries_ + count_; ++e)
        if (sameName(*e, key)) return e;
    return nullptr;
}

char* HeaderMap::grow(std::size_t n) {
    const bool first = first_ == nullptr;
    std::size_t bytes = firstBlockBytes;
    if (!first) bytes = std::max(bytes, 2 * (last_->capacity + sizeof(Block)));
    bytes = std::max(bytes, sizeof(Block) + (first ? firstEntryBytes : 0) + open_ + n);
    Block* b = newBlock(bytes);
    if (first) {
        b->used = firstEntryBytes;
        first_ = last_ = b;
        entries_ = firstEntries();
        capacity_ = firstEntryCount;
        return b->bytes() + b->used;
    }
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
void HeaderMap::roomForEntry() {
    if (count_ != capacity_) return;
    const std::uint32_t more = capacity_ * 2;
    auto* grown = static_cast<Entry*>(::operator new(more * sizeof(Entry)));
    std::memcpy(static_cast<void*>(grown), entries_, count_ * sizeof(Entry));
    if (entries_ != firstEntries()) ::operator delete(entries_);
    entries_ = grown;
    capacity_ = more;
}

void HeaderMap::push(const Entry& e) {
    entries_[count_++] = e;
    if (count_ > 1 && sorted_) sorted_ = !nameLess(e, entries_[count_ - 2]);
}

void HeaderMap::append(std::string_view key, std::string_view value) {
    char* p = reserve(key.size() + value.size());
    roomForEntry();
    std::memcpy(p, key.data(), key.size());
    std::memcpy(p + key.size(), value.data(), value.size());
    last_->used += key.size() + value.size();
    push({p, static_cast<std::uint32_t>(key.size()), static_cast<std::uint32_t>(value.size())});
}

void HeaderMap::openField(std::string_view bytes) {
    open_ = 0;
    appendToField(bytes);
}

void HeaderMap::appendToField(std::string_view bytes) {
    std::memmove(reserve(bytes.size()), bytes.data(), bytes.size());
    open_ += bytes.size();
}

std::string_view HeaderMap::keepField() {
    if (open_ == 0) return {};
    const std::string_view kept(last_->bytes() + last_->used, open_);
    last_->used += open_;
    open_ = 0;
    return kept;
}

std::string_view HeaderMap::openFieldText() const {
    if (open_ == 0) return {};
    return {last_->bytes() + last_->used, open_};
}

void HeaderMap::closeField(std::size_t nameLength, std::size_t valueStart,
                           std::size_t fieldLength) {
    roomForEntry();
    char* p = last_->bytes() + last_->used;
    canonicalInto({p, nameLength}, p);
    // The value moves next to the name, over the ':' and the spaces.
    const std::size_t valueLength = fieldLength - valueStart;
    std::memmove(p + nameLength, p + valueStart, valueLength);
    last_->used += fieldLength;
    open_ -= fieldLength;
    push({p, static_cast<std::uint32_t>(nameLength), static_cast<std::uint32_t>(valueLength)});
}

void HeaderMap::kill(std::string_view key) {
    Entry* const end = entries_ + count_;
    Entry* out = const_cast<Entry*>(find(key));
    if (out == nullptr) return;
    for (Entry* e = out + 1; e != end; ++e)
        if (!sameName(*e, key)) *out++ = *e;
    count_ = static_cast<std::uint32_t>(out - entries_);
}

void HeaderMap::release(bool keepSmall) noexcept {
    Block* b = first_;
    if (b != nullptr && entries_ != firstEntries() &&
        (!keepSmall || capacity_ * sizeof(Entry) > smallPieceBytes)) {
        ::operator delete(entries_);
        entries_ = firstEntries();
        capacity_ = firstEntryCount;
    }
    if (keepSmall && b != nullptr && b->capacity + sizeof *b == firstBlockBytes) {
        b = b->next;
        first_->next = nullptr;
        first_->used = firstEntryBytes;
        last_ = first_;
    } else {
        if (b != nullptr && entries_ != firstEntries()) ::operator delete(entries_);
        entries_ = nullptr;
        capacity_ = 0;
        first_ = last_ = nullptr;
    }
    while (b != nullptr) {
        Block* next = b->next;
        giveBlock(b);
        b = next;
    }
    count_ = 0;
    open_ = 0;
    sorted_ = true;
}

HeaderMap::HeaderMap(const HeaderMap& other) {
    *this = other;
}

HeaderMap& HeaderMap::operator=(const HeaderMap& other) {
    if (this == &other) return *this;
    clear();
    other.forEach([&](std::string_view name, std::string_view value) { append(name, value); });
    return *this;
}

HeaderMap::HeaderMap(HeaderMap&& other) noexcept {
    *this = std::move(other);
}

HeaderMap& HeaderMap::operator=(HeaderMap&& other) noexcept {
    if (this != &other) {
        release(false);
        std::swap(entries_, other.entries_);
        std::swap(count_, other.count_);
        std::swap(capacity_, other.capacity_);
        std::swap(sorted_, other.sorted_);
        std::swap(first_, other.first_);
        std::swap(last_, other.last_);
        std::swap(open_, other.open_);
    }
    return *this;
}

HeaderMap::~HeaderMap() {
    release(false);
}

HeaderMap::const_iterator HeaderMap::begin() const {
    sortByName();
    return {entries_, entries_ + count_};
}

void HeaderMap::sortByName() const {
    if (!sorted_) {
        // Stable either way: values under one name keep their order.
        if (count_ <= 16) {
            for (std::uint32_t i = 1; i < count_; ++i) {
                const Entry x = entries_[i];
                std::uint32_t j = i;
                for (; j > 0 && nameLess(x, entries_[j - 1]); --j)
                    entries_[j] = entries_[j - 1];
                entries_[j] = x;
            }
        } else {
            std::stable_sort(entries_, entries_ + count_, nameLess);
        }
        sorted_ = true;
    }
}

HeaderMap::const_iterator HeaderMap::end() const {
    return {};
}

std::size_t HeaderMap::size() const {
    std::size_t names = 0;
    for (auto it = begin(); it != end(); ++it)
        ++names;
    return names;
}

void HeaderMap::set(HeaderName name, std::string_view value) {
    withCanonical(name, [&](std::string_view key) { setRaw(key, value); });
}

void HeaderMap::add(HeaderName name, std::string_view value) {
    withCanonical(name, [&](std::string_view key) { append(key, value); });
}

void HeaderMap::addRaw(std::string_view key, std::string_view value) {
    append(key, value);
}

void HeaderMap::setRaw(std::string_view key, std::string_view value) {
    kill(key);
    append(key, value);
}

std::string_view HeaderMap::get(HeaderName name) const {
    return withCanonical(name, [&](std::string_view key) {
        const Entry* e = find(key);
        return e == nullptr ? std::string_view() : e->valueText();
    });
}

bool HeaderMap::has(HeaderName name) const {
    return withCanonical(name, [&](std::string_view key) { return find(key) != nullptr; });
}

void HeaderMap::del(HeaderName name) {
    withCanonical(name, [&](std::string_view key) { kill(key); });
}

void HeaderMap::valuesOf(std::span<const std::string_view> names, Values* out) const {
    std::fill_n(out, names.size(), Values());
    for (const Entry* e = entries_; e != entries_ + count_; ++e) {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (out[i].empty() && sameName(*e, names[i])) out[i] = Values(e, entries_ + count_);
    }
}

HeaderMap::Values HeaderMap::values(HeaderName name) const {
    return withCanonical(name, [&](std::string_view key) {
        const Entry* e = find(key);
        return e == nullptr ? Values() : Values(e, entries_ + count_);
    });
}

}  // namespace staticd
