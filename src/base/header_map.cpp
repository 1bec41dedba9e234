#include "base/header_map.h"

#include <array>

namespace staticd {

namespace {

constexpr std::array<bool, 256> makeTokenTable() {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c)
        t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c)
        t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c)
        t[c] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~"))
        t[static_cast<unsigned char>(c)] = true;
    return t;
}
constexpr auto tokenTable = makeTokenTable();

// Writes the canonical form of name into out (same length) and reports
// whether it differs from name; out is unused when name holds a non-token byte.
bool canonicalInto(std::string_view name, char* out) {
    for (unsigned char c : name)
        if (!tokenTable[c]) return false;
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
template <class Map, class F>
auto withCanonical(std::string_view name, F&& f) {
    char stack[128];
    std::string heap;
    char* buf = stack;
    if (name.size() > sizeof stack) {
        heap.resize(name.size());
        buf = heap.data();
    }
    if (canonicalInto(name, buf)) return f(std::string_view(buf, name.size()));
    return f(name);
}

}  // namespace

bool isTokenChar(unsigned char c) {
    return tokenTable[c];
}

std::string canonicalHeaderName(std::string_view name) {
    std::string out(name);
    if (!canonicalInto(name, out.data())) out.assign(name);
    return out;
}

void HeaderMap::set(std::string_view name, std::string_view value) {
    withCanonical<Storage>(name, [&](std::string_view key) {
        auto it = map_.find(key);
        if (it == map_.end()) it = map_.emplace(std::string(key), Values{}).first;
        it->second.assign(1, std::string(value));
    });
}

void HeaderMap::add(std::string_view name, std::string_view value) {
    withCanonical<Storage>(name, [&](std::string_view key) { addRaw(key, value); });
}

void HeaderMap::addRaw(std::string_view key, std::string_view value) {
    auto it = map_.find(key);
    if (it == map_.end()) it = map_.emplace(std::string(key), Values{}).first;
    it->second.emplace_back(value);
}

void HeaderMap::setRaw(std::string key, std::string value) {
    map_[std::move(key)].assign(1, std::move(value));
}

std::string_view HeaderMap::get(std::string_view name) const {
    const Values* v = values(name);
    if (v == nullptr || v->empty()) return {};
    return v->front();
}

bool HeaderMap::has(std::string_view name) const {
    return values(name) != nullptr;
}

void HeaderMap::del(std::string_view name) {
    withCanonical<Storage>(name, [&](std::string_view key) {
        auto it = map_.find(key);
        if (it != map_.end()) map_.erase(it);
    });
}

const HeaderMap::Values* HeaderMap::values(std::string_view name) const {
    return withCanonical<Storage>(name, [&](std::string_view key) -> const Values* {
        auto it = map_.find(key);
        return it == map_.end() ? nullptr : &it->second;
    });
}

HeaderMap::Values* HeaderMap::values(std::string_view name) {
    return const_cast<Values*>(static_cast<const HeaderMap*>(this)->values(name));
}

}  // namespace staticd
