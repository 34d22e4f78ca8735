#pragma once
// Non-cryptographic and cryptographic digests and identifiers.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantiro::base {

// Streaming SipHash-1-3 (one compression round, three finalisation rounds).
// Feeding bytes in pieces gives the same digest as feeding them at once.
class SipHasher13 {
public:
    explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);
    void write(std::span<const std::uint8_t> bytes);
    void write(std::string_view text);
    std::uint64_t finish() const;

private:
    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;   // pending bytes, little-endian
    std::size_t ntail_ = 0;    // how many bytes of tail_ are in use
    std::uint64_t length_ = 0; // total bytes written
};

// 64-bit FNV-1a (offset basis 0xcbf29ce484222325, prime 0x100000001b3).
std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes);
std::uint64_t fnv1a64(std::string_view text);

// Exactly 16 lower-case hex digits with leading zeros.
std::string hex16(std::uint64_t v);

// Unkeyed BLAKE2b (RFC 7693) with a digest of `digest_length` bytes (1 to
// 64; std::invalid_argument otherwise).
std::vector<std::uint8_t> blake2b(std::span<const std::uint8_t> bytes, std::size_t digest_length);

// Lower-case hexadecimal SHA-256 (64 characters).
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view text);
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);

// Fills `out` from the operating system's random source; throws
// std::system_error only if the OS source fails.
void os_random(std::span<std::uint8_t> out);

// BLAKE3 in its unkeyed hashing mode with the default 32-byte output.
class Blake3Hasher {
public:
    Blake3Hasher();
    ~Blake3Hasher();
    Blake3Hasher(const Blake3Hasher&) = delete;
    Blake3Hasher& operator=(const Blake3Hasher&) = delete;
    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view text);
    std::array<std::uint8_t, 32> finalize() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};
std::array<std::uint8_t, 32> blake3(std::span<const std::uint8_t> bytes);

// A 128-bit UUID.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};
    static Uuid v4();                                   // random, RFC 4122 version 4
    static bool parse(std::string_view text, Uuid& out); // hyphenated form, either case
    // Any of the four standard text forms, either case: 32 digits, hyphenated,
    // hyphenated in braces, hyphenated after "urn:uuid:". On failure `error`
    // (when given) receives what is wrong, e.g. "invalid length: found 3".
    static bool parse_any(std::string_view text, Uuid& out, std::string* error = nullptr);
    std::string to_string() const;                      // hyphenated lower case
    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace vantiro::base
