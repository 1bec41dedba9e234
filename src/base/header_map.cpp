#include "base/header_map.h"

#include <vector>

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

// Map nodes released by clear(), del() or destruction, kept for reuse on
// this thread.
// A map destroyed after its thread's pool (a static one, at exit) frees its
// nodes instead; the flag is trivially destructible, so it can still be read.
thread_local bool nodePoolGone = false;
struct NodePool : std::vector<HeaderMap::Storage::node_type> {
    ~NodePool() { nodePoolGone = true; }
};
thread_local NodePool nodePool;
constexpr std::size_t pooledNodesAtMost = 4096;

bool poolHasRoom() {
    return !nodePoolGone && nodePool.size() < pooledNodesAtMost;
}

// Only small nodes are kept: a node that carried a long value would keep
// its memory in the pool.
bool worthPooling(const HeaderMap::Storage::node_type& node) {
    std::size_t bytes = node.key().capacity();
    for (const std::string& v : node.mapped())
        bytes += v.capacity();
    return bytes <= 1024 && node.mapped().capacity() <= 8;
}

void pool(HeaderMap::Storage::node_type node) {
    if (poolHasRoom() && worthPooling(node)) nodePool.push_back(std::move(node));
}

void releaseNodes(HeaderMap::Storage& map) {
    while (!map.empty() && poolHasRoom())
        pool(map.extract(map.begin()));
    map.clear();
}

}  // namespace

HeaderMap::HeaderMap(const HeaderMap& other) {
    *this = other;
}

HeaderMap& HeaderMap::operator=(const HeaderMap& other) {
    if (this == &other) return *this;
    clear();
    bool created;
    for (const auto& [key, values] : other.map_)
        slot(key, created) = values;
    return *this;
}

HeaderMap::~HeaderMap() {
    releaseNodes(map_);
}

void HeaderMap::clear() {
    releaseNodes(map_);
}

// The value list under an exact key, created (from a pooled node when one is
// free) if missing. A reused list still holds its old strings, so that the
// caller's first value can reuse one's capacity; callers size the list.
HeaderMap::Values& HeaderMap::slot(std::string_view key, bool& created) {
    auto it = map_.find(key);
    created = it == map_.end();
    if (!created) return it->second;
    if (!nodePoolGone && !nodePool.empty()) {
        Storage::node_type node = std::move(nodePool.back());
        nodePool.pop_back();
        node.key().assign(key);
        return map_.insert(std::move(node)).position->second;
    }
    return map_.emplace(std::string(key), Values{}).first->second;
}

std::string canonicalHeaderName(std::string_view name) {
    std::string out(name);
    if (!canonicalInto(name, out.data())) out.assign(name);
    return out;
}

void HeaderMap::set(HeaderName name, std::string_view value) {
    withCanonical(name, [&](std::string_view key) {
        bool created;
        Values& v = slot(key, created);
        v.resize(1);
        v.front().assign(value);
    });
}

void HeaderMap::add(HeaderName name, std::string_view value) {
    withCanonical(name, [&](std::string_view key) { addRaw(key, value); });
}

void HeaderMap::addRaw(std::string_view key, std::string_view value) {
    bool created;
    Values& v = slot(key, created);
    if (!created) {
        v.emplace_back(value);
        return;
    }
    v.resize(1);
    v.front().assign(value);
}

void HeaderMap::setRaw(std::string key, std::string value) {
    bool created;
    Values& v = slot(key, created);
    v.resize(1);
    v.front() = std::move(value);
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
        auto it = map_.find(key);
        if (it != map_.end()) pool(map_.extract(it));
    });
}

const HeaderMap::Values* HeaderMap::values(HeaderName name) const {
    return withCanonical(name, [&](std::string_view key) -> const Values* {
        auto it = map_.find(key);
        return it == map_.end() ? nullptr : &it->second;
    });
}

HeaderMap::Values* HeaderMap::values(HeaderName name) {
    return const_cast<Values*>(static_cast<const HeaderMap*>(this)->values(name));
}

}  // namespace staticd
