// 128-bit UUIDs: random version 4, hyphenated text form.
#include <fmt/format.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "base/hash/hash.hpp"

#include "base/text/encoding.hpp"

namespace vantiro::base {
namespace {

// Byte offsets of the hyphens in "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
constexpr bool is_hyphen_pos(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Random bytes for ids, drawn from the OS source a block at a time: ids are
// made once per workflow run and more, and a system call for each costs far
// more than the id. The bytes are the OS source's own, only fetched ahead, so
// ids stay as unpredictable as before; keys and other secrets keep drawing
// straight from os_random.
//
// A forked child inherits the forking thread's block, and drawing from it
// would repeat the ids the parent makes next; every fork moves the child to a
// new generation, and a block from an older generation is thrown away.
std::atomic<std::uint64_t> g_fork_generation{0};

void on_fork_child() noexcept { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct IdBytes {
    static constexpr std::size_t kBlock = 1024;  // 64 ids per system call
    std::uint8_t bytes[kBlock]{};
    std::size_t used = kBlock;
    std::uint64_t generation = 0;
};

// The block lives on the heap: a kilobyte in every thread's static block
// would make each thread of the process pay for it, and push the module's
// thread-locals further past the loader's spare room.
thread_local std::unique_ptr<IdBytes> t_id_bytes;

void draw_id_bytes(std::span<std::uint8_t, 16> out) {
    static const bool registered = [] {
        // Without the handler a child could repeat its parent's ids: refuse
        // to buffer at all rather than risk it.
        return ::pthread_atfork(nullptr, nullptr, on_fork_child) == 0;
    }();
    if (!registered) {
        os_random(out);
        return;
    }
    if (!t_id_bytes) t_id_bytes = std::make_unique<IdBytes>();
    IdBytes& r = *t_id_bytes;
    const std::uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
    if (r.used + out.size() > IdBytes::kBlock || r.generation != generation) {
        os_random(r.bytes);
        r.used = 0;
        r.generation = generation;
    }
    std::memcpy(out.data(), r.bytes + r.used, out.size());
    // Handed out once only; the copy left behind is wiped.
    std::memset(r.bytes + r.used, 0, out.size());
    r.used += out.size();
}

}  // namespace

Uuid Uuid::v4() {
    Uuid u;
    draw_id_bytes(u.bytes);
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);  // version 4
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return u;
}

bool Uuid::parse(std::string_view text, Uuid& out) {
    if (text.size() != 36) return false;
    Uuid u;
    std::size_t b = 0;
    for (std::size_t i = 0; i < 36;) {
        if (is_hyphen_pos(i)) {
            if (text[i] != '-') return false;
            ++i;
            continue;
        }
        const int hi = hex_value(text[i]);
        const int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        u.bytes[b++] = static_cast<std::uint8_t>((hi << 4) | lo);
        i += 2;
    }
    out = u;
    return true;
}

bool Uuid::parse_any(std::string_view text, Uuid& out, std::string* error) {
    const auto fail = [&](std::string message) {
        if (error != nullptr) *error = std::move(message);
        return false;
    };
    // Positions in messages count characters of the whole text from 1.
    std::size_t offset = 0;
    std::string_view body = text;
    if (body.size() >= 9 && body.substr(0, 9) == "urn:uuid:") {
        body.remove_prefix(9);
        offset = 9;
    } else if (!body.empty() && body.front() == '{') {
        if (body.back() != '}') return fail(fmt::format("invalid length: found {}", text.size()));
        body = body.substr(1, body.size() - 2);
        offset = 1;
    }
    const auto bad_char = [&](std::size_t at) {
        const unsigned char c = static_cast<unsigned char>(body[at]);
        std::string shown(1, static_cast<char>(c));
        if (c >= 0x80) {
            // Show the whole UTF-8 sequence that starts here.
            std::size_t n = 1;
            while (at + n < body.size() && (static_cast<unsigned char>(body[at + n]) & 0xC0) == 0x80) ++n;
            shown = std::string(body.substr(at, n));
        }
        return fail(fmt::format("invalid character: found `{}` at {}", shown, offset + at + 1));
    };
    if (body.find('-') == std::string_view::npos) {
        if (body.size() != 32) {
            for (std::size_t i = 0; i < body.size(); ++i)
                if (hex_value(body[i]) < 0) return bad_char(i);
            return fail(fmt::format("invalid length: found {}", text.size()));
        }
        Uuid u;
        for (std::size_t i = 0; i < 32; i += 2) {
            if (hex_value(body[i]) < 0) return bad_char(i);
            if (hex_value(body[i + 1]) < 0) return bad_char(i + 1);
            u.bytes[i / 2] = static_cast<std::uint8_t>((hex_value(body[i]) << 4) | hex_value(body[i + 1]));
        }
        out = u;
        return true;
    }
    // Hyphenated: five groups of 8, 4, 4, 4 and 12 digits.
    static constexpr std::size_t kGroupLength[] = {8, 4, 4, 4, 12};
    std::size_t groups = 1;
    for (char c : body) groups += c == '-' ? 1 : 0;
    if (groups != 5) return fail(fmt::format("invalid group count: expected 5, found {}", groups));
    std::size_t start = 0;
    std::string digits;
    for (std::size_t g = 0; g < 5; ++g) {
        const std::size_t end = g < 4 ? body.find('-', start) : body.size();
        for (std::size_t i = start; i < end; ++i)
            if (hex_value(body[i]) < 0) return bad_char(i);
        if (end - start != kGroupLength[g])
            return fail(fmt::format("invalid group length in group {}: expected {}, found {}", g, kGroupLength[g],
                                    end - start));
        digits.append(body.substr(start, end - start));
        start = end + 1;
    }
    Uuid u;
    for (std::size_t i = 0; i < 32; i += 2)
        u.bytes[i / 2] = static_cast<std::uint8_t>((hex_value(digits[i]) << 4) | hex_value(digits[i + 1]));
    out = u;
    return true;
}

std::string Uuid::to_string() const {
    std::string s;
    s.reserve(36);
    append_uuid_text(s, bytes);
    return s;
}

}  // namespace vantiro::base
