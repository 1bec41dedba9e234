#include "base/header_map.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "base/kept_pieces.h"

namespace staticd {

namespace {

// Writes the canonical form of name into out (same length) and reports
// whether it differs from name; out is unused when name holds a non-token byte.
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

// Looks a name up under its canonical form without allocating for the
// common short names.
template <class F>
auto withCanonical(HeaderName name, F&& f) {
    if (name.knownCanonical()) return f(name.text());
    std::string_view text = name.text();
    char stack[128];
    std::string heap;
    char* buf = stack;
    if (text.size() > sizeof stack) {
        heap.resize(text.size());
        buf = heap.data();
    }
    if (canonicalInto(text, buf)) return f(std::string_view(buf, text.size()));
    return f(text);
}

}  // namespace

bool isTokenChar(unsigned char c) {
    return tokenChars[c];
}

namespace {

// Fields and field arrays given back by clear() and destruction, kept for
// reuse on this thread under the one rule of kept pieces.
thread_local KeptPieces<std::unique_ptr<HeaderField>> keptFields;
thread_local KeptPieces<std::vector<HeaderField*>> keptArrays;

std::size_t bytesOf(const HeaderField& f) {
    std::size_t bytes = sizeof f + f.name.capacity() + f.values.capacity() * sizeof(std::string);
    for (const std::string& v : f.values)
        bytes += v.capacity();
    return bytes;
}

std::size_t bytesOf(const std::vector<HeaderField*>& array) {
    return array.capacity() * sizeof(HeaderField*);
}

HeaderField* takeField() {
    if (std::unique_ptr<HeaderField> f = keptFields.take()) return f.release();
    return new HeaderField;
}

void giveField(HeaderField* f) noexcept {
    std::unique_ptr<HeaderField> field(f);
    keptFields.keep(field, bytesOf(*f));
}

// A field named key with value as its only value; a kept field keeps the
// capacity of its strings.
HeaderField* newField(std::string_view key, std::string_view value) {
    HeaderField* f = takeField();
    try {
        f->name.assign(key);
        f->values.resize(1);
        f->values.front().assign(value);
    } catch (...) {
        giveField(f);
        throw;
    }
    return f;
}

void giveArray(std::vector<HeaderField*>& array) noexcept {
    if (array.capacity() != 0) keptArrays.keep(array, bytesOf(array));
}

void reserveFromPool(std::vector<HeaderField*>& array) {
    if (array.capacity() != 0) return;
    array = keptArrays.take();
    if (array.capacity() == 0) array.reserve(8);
}

bool nameLess(const HeaderField* a, const HeaderField* b) {
    return HeaderMap::NameOrder{}(a->name, b->name);
}

}  // namespace

HeaderMap::HeaderMap(const HeaderMap& other) {
    *this = other;
}

HeaderMap& HeaderMap::operator=(const HeaderMap& other) {
    if (this == &other) return *this;
    clear();
    other.settle();
    for (const HeaderField* f : other.fields_) {
        HeaderField* copy = newField(f->name, {});
        insertAt(fields_.size(), copy);
        ++sorted_;
        copy->values = f->values;
    }
    return *this;
}

HeaderMap::HeaderMap(HeaderMap&& other) noexcept
    : fields_(std::move(other.fields_)), sorted_(std::exchange(other.sorted_, 0)) {
    other.fields_.clear();
}

HeaderMap& HeaderMap::operator=(HeaderMap&& other) noexcept {
    if (this != &other) {
        clear();
        fields_.swap(other.fields_);
        std::swap(sorted_, other.sorted_);
    }
    return *this;
}

HeaderMap::~HeaderMap() {
    clear();
    giveArray(fields_);
}

void HeaderMap::clear() {
    for (HeaderField* f : fields_)
        giveField(f);
    // A map that is cleared for reuse keeps its array, unless a head of many
    // names made it large: pooled request records would hold it for good.
    if (bytesOf(fields_) > smallPieceBytes)
        std::vector<HeaderField*>().swap(fields_);
    else
        fields_.clear();
    sorted_ = 0;
}

void HeaderMap::merge() const {
    auto first = fields_.begin();
    auto last = fields_.end();
    // Stable either way: values under one name keep their arrival order.
    if (fields_.size() - sorted_ <= 16) {
        for (auto it = first + static_cast<std::ptrdiff_t>(sorted_); it != last; ++it)
            std::rotate(std::upper_bound(first, it, *it, nameLess), it, it + 1);
    } else {
        std::stable_sort(first, last, nameLess);
    }
    // Equal names are neighbours now: the first of each run takes the values.
    std::size_t kept = 0;
    std::size_t i = 0;
    try {
        for (; i < fields_.size(); ++i) {
            HeaderField* f = fields_[i];
            if (kept > 0 && fields_[kept - 1]->name == f->name) {
                Values& into = fields_[kept - 1]->values;
                into.reserve(into.size() + f->values.size());  // the only step that throws
                for (std::string& v : f->values)
                    into.push_back(std::move(v));
                giveField(f);
                continue;
            }
            fields_[kept++] = f;
        }
    } catch (...) {
        // Out of memory halfway: drop the slots already merged away, so that
        // every pointer left is held once; the next lookup merges the rest.
        fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(kept),
                      fields_.begin() + static_cast<std::ptrdiff_t>(i));
        sorted_ = 0;
        throw;
    }
    fields_.resize(kept);
    sorted_ = kept;
}

std::size_t HeaderMap::lowerBound(std::string_view key) const {
    std::size_t lo = 0, hi = fields_.size();
    NameOrder less;
    while (lo < hi) {
        std::size_t mid = (lo + hi) / 2;
        if (less(fields_[mid]->name, key))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

HeaderField* HeaderMap::find(std::string_view key) const {
    settle();
    // A few names are fastest tested for equality, which the lengths mostly
    // settle at once.
    if (fields_.size() <= 8) {
        for (HeaderField* f : fields_)
            if (std::string_view(f->name) == key) return f;
        return nullptr;
    }
    std::size_t i = lowerBound(key);
    return i < fields_.size() && fields_[i]->name == key ? fields_[i] : nullptr;
}

void HeaderMap::insertAt(std::size_t i, HeaderField* f) {
    try {
        reserveFromPool(fields_);
        fields_.insert(fields_.begin() + static_cast<std::ptrdiff_t>(i), f);
    } catch (...) {
        giveField(f);
        throw;
    }
}

// Adding keeps the order without a search when names come in order, or the
// same name again; anything else waits for the next merge.
void HeaderMap::append(std::string_view key, std::string_view value) {
    const bool settled = sorted_ == fields_.size();
    if (settled && !fields_.empty() && fields_.back()->name == key) {
        fields_.back()->values.emplace_back(value);
        return;
    }
    const bool inOrder = settled && (fields_.empty() || NameOrder{}(fields_.back()->name, key));
    insertAt(fields_.size(), newField(key, value));
    if (inOrder) ++sorted_;
}

std::string canonicalHeaderName(std::string_view name) {
    std::string out(name);
    if (!canonicalInto(name, out.data())) out.assign(name);
    return out;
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
    settle();
    std::size_t i = lowerBound(key);
    if (i < fields_.size() && fields_[i]->name == key) {
        fields_[i]->values.resize(1);
        fields_[i]->values.front().assign(value);
        return;
    }
    insertAt(i, newField(key, value));
    ++sorted_;
}

std::string_view HeaderMap::get(HeaderName name) const {
    const Values* v = values(name);
    if (v == nullptr || v->empty()) return {};
    return v->front();
}

bool HeaderMap::has(HeaderName name) const {
    return values(name) != nullptr;
}

void HeaderMap::del(HeaderName name) {
    withCanonical(name, [&](std::string_view key) {
        settle();
        std::size_t i = lowerBound(key);
        if (i == fields_.size() || fields_[i]->name != key) return;
        giveField(fields_[i]);
        fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(i));
        --sorted_;
    });
}

const HeaderMap::Values* HeaderMap::values(HeaderName name) const {
    return withCanonical(name, [&](std::string_view key) -> const Values* {
        HeaderField* f = find(key);
        return f == nullptr ? nullptr : &f->values;
    });
}

HeaderMap::Values* HeaderMap::values(HeaderName name) {
    return const_cast<Values*>(static_cast<const HeaderMap*>(this)->values(name));
}

}  // namespace staticd
