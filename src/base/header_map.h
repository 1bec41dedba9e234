#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace staticd {

// Token characters of RFC 7230: letters, digits and !#$%&'*+-.^_`|~.
bool isTokenChar(unsigned char c);

// A name holding any non-token byte is returned unchanged; otherwise each
// ASCII letter is upper-cased at the start and after '-', lower-cased elsewhere.
std::string canonicalHeaderName(std::string_view name);

// Header name -> ordered list of values. Every operation canonicalises the
// name first. Iteration runs in byte-wise (unsigned) order of the names, which
// is the order header lines are written in.
class HeaderMap {
  public:
    using Values = std::vector<std::string>;
    using Storage = std::map<std::string, Values, std::less<>>;

    // Makes value the only one under name.
    void set(std::string_view name, std::string_view value);
    // Appends value to the list under name.
    void add(std::string_view name, std::string_view value);
    // First value under name, or the empty text.
    std::string_view get(std::string_view name) const;
    bool has(std::string_view name) const;
    // Removes name with all its values.
    void del(std::string_view name);
    // The value list under name, or nullptr.
    const Values* values(std::string_view name) const;
    Values* values(std::string_view name);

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
