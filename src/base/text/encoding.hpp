#pragma once
// Byte encodings: base64 (standard alphabet, padded) and lower-case hex.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantiro::base {

void append_base64(std::string& out, std::span<const std::uint8_t> bytes);
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Strict: standard alphabet, padding required, no whitespace. nullopt on error.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

void append_hex_lower(std::string& out, std::span<const std::uint8_t> bytes);
// Writes the 2 * bytes.size() hex digits at `out`; returns the end.
char* write_hex_lower(char* out, std::span<const std::uint8_t> bytes) noexcept;
std::string hex_lower(std::span<const std::uint8_t> bytes);
// The hyphenated form of a UUID's 16 bytes: 8-4-4-4-12 lower-case hex digits.
void append_uuid_text(std::string& out, std::span<const std::uint8_t, 16> bytes);

// Byte view of a text, for the hashing and encoding helpers.
inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace vantiro::base
