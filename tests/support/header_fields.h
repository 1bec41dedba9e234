#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/header_map.h"

namespace staticd::test {

// A map's fields as a head carries them: each name once, in the order they
// are written, with its values in theirs.
using Fields = std::vector<std::pair<std::string, std::vector<std::string>>>;

inline Fields fieldsOf(const HeaderMap& h) {
    Fields out;
    h.forEachInOrder([&](std::string_view name, std::string_view value) {
        if (out.empty() || out.back().first != name)
            out.emplace_back(name, Fields::value_type::second_type{});
        out.back().second.emplace_back(value);
    });
    return out;
}

}  // namespace staticd::test
