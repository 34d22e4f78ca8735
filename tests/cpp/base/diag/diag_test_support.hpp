#pragma once
// A value that counts how often it is built and how often it is formatted, to
// show that dropped events evaluate and format nothing.
#include <fmt/format.h>

#include <atomic>
#include <string_view>

struct Probe {
    static inline std::atomic<int> evaluated{0};
    static inline std::atomic<int> formatted{0};
    static void reset() {
        evaluated = 0;
        formatted = 0;
    }
};

inline Probe make_probe() {
    ++Probe::evaluated;
    return Probe{};
}

template <>
struct fmt::formatter<Probe> : fmt::formatter<std::string_view> {
    auto format(const Probe&, fmt::format_context& ctx) const {
        ++Probe::formatted;
        return fmt::formatter<std::string_view>::format("probe", ctx);
    }
};
