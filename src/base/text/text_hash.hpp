#pragma once
// TextHash: the hash of texts for unordered containers keyed by std::string
// and searched by std::string_view without a copy (pair it with
// std::equal_to<>).
#include <cstddef>
#include <functional>
#include <string_view>

namespace vantiro::base {

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

}  // namespace vantiro::base
