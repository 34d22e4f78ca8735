#pragma once
// SharedText and SharedBytes: immutable, atomically reference-counted
// payloads. Text of values, map keys and byte values is copied very often
// (every node execution copies its configuration and inputs), so a copy is one
// atomic increment and never an allocation. The header and the bytes live in
// one allocation; empty payloads allocate nothing.
//
// Thread safety: the payload never changes after construction, so any number
// of threads may read, copy and drop handles to the same payload at once. A
// single handle object is not itself synchronised (like std::shared_ptr).
#include <atomic>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vantiro::core {

namespace detail {

// Header of one shared payload; `size` bytes follow it, then a NUL byte so
// that text payloads can be handed to C interfaces.
struct SharedBlock {
    std::atomic<std::size_t> refs;
    std::size_t size;

    const char* data() const noexcept { return reinterpret_cast<const char*>(this + 1); }
};

// A new block holding a copy of `n` bytes at `data` with one reference, or
// nullptr when n is 0.
SharedBlock* make_shared_block(const void* data, std::size_t n);
void free_shared_block(SharedBlock* block) noexcept;

// The count of a block that lives as long as the process (an interned text,
// see SharedText::interned): handles neither count nor free it, so copying
// and dropping them costs no atomic operation. Set before the block is
// published and never changed, so a relaxed load sees it.
inline constexpr std::size_t kImmortalRefs = std::size_t{1} << (sizeof(std::size_t) * 8 - 2);

inline void retain(SharedBlock* block) noexcept {
    // Relaxed is enough for an increment: the caller already holds a
    // reference, so the block cannot go away concurrently.
    if (block && block->refs.load(std::memory_order_relaxed) < kImmortalRefs) {
        block->refs.fetch_add(1, std::memory_order_relaxed);
    }
}

inline void release(SharedBlock* block) noexcept {
    if (block == nullptr) return;
    // The sole owner frees without the atomic decrement: with one
    // reference, no other handle exists to copy it from concurrently.
    const std::size_t refs = block->refs.load(std::memory_order_acquire);
    if (refs >= kImmortalRefs) return;
    if (refs == 1 || block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) free_shared_block(block);
}

// The process's immortal block holding these `n` bytes (n > 0), made on
// first use, or nullptr once the interned texts reached their bound.
SharedBlock* intern_shared_block(const void* data, std::size_t n);

// Unsigned bytewise order, a proper prefix before the longer sequence.
// Short sequences (map keys, mostly) are compared in place, eight bytes at a
// time, without a call.
inline std::strong_ordering compare_bytes(const void* a, std::size_t na, const void* b,
                                          std::size_t nb) noexcept {
    const std::size_t n = na < nb ? na : nb;
    if (n > 32) {
        const int c = std::memcmp(a, b, n);
        if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
        return na <=> nb;
    }
    const auto* p = static_cast<const unsigned char*>(a);
    const auto* q = static_cast<const unsigned char*>(b);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, p + i, 8);
        std::memcpy(&y, q + i, 8);
        if (x != y) {
            // The first differing byte decides: compare as big-endian words.
            if constexpr (std::endian::native == std::endian::little) {
                x = __builtin_bswap64(x);
                y = __builtin_bswap64(y);
            }
            return x < y ? std::strong_ordering::less : std::strong_ordering::greater;
        }
    }
    for (; i < n; ++i) {
        if (p[i] != q[i]) return p[i] < q[i] ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return na <=> nb;
}

// The handle shared by SharedText and SharedBytes.
class SharedHandle {
public:
    constexpr SharedHandle() noexcept = default;
    SharedHandle(const void* data, std::size_t n) : block_(make_shared_block(data, n)) {}
    // Adopts a block whose reference (or immortality) the caller hands over.
    static SharedHandle adopt(SharedBlock* block) noexcept {
        SharedHandle h;
        h.block_ = block;
        return h;
    }
    SharedHandle(const SharedHandle& other) noexcept : block_(other.block_) { retain(block_); }
    SharedHandle(SharedHandle&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    SharedHandle& operator=(const SharedHandle& other) noexcept {
        retain(other.block_);
        release(block_);
        block_ = other.block_;
        return *this;
    }
    SharedHandle& operator=(SharedHandle&& other) noexcept {
        if (this != &other) {
            release(block_);
            block_ = std::exchange(other.block_, nullptr);
        }
        return *this;
    }
    ~SharedHandle() { release(block_); }

    const char* chars() const noexcept { return block_ ? block_->data() : ""; }
    std::size_t size() const noexcept { return block_ ? block_->size : 0; }
    // True when both handles refer to the same payload (both empty counts).
    bool same_payload(const SharedHandle& other) const noexcept { return block_ == other.block_; }

private:
    SharedBlock* block_ = nullptr;
};

}  // namespace detail

// Immutable UTF-8 text. The bytes are not validated here: whoever builds a
// SharedText from outside input is responsible for it being UTF-8.
class SharedText {
public:
    constexpr SharedText() noexcept = default;
    // Construction copies the text once; explicit so that the one allocation
    // is visible at the call site.
    explicit SharedText(std::string_view text) : h_(text.data(), text.size()) {}
    explicit SharedText(const std::string& text) : SharedText(std::string_view(text)) {}
    explicit SharedText(const char* text) : SharedText(std::string_view(text)) {}

    // The process's one payload of `text`, which is never freed, so that
    // copying and dropping handles to it costs no atomic operation: for
    // texts that recur without end (the object keys and short values that
    // readers keep in their caches). The interned texts of a process are
    // bounded (about a megabyte in all); past that, and for the empty text,
    // it gives an ordinary payload. Any thread may call it.
    static SharedText interned(std::string_view text);

    const char* data() const noexcept { return h_.chars(); }
    // NUL-terminated (the payload may itself contain NUL bytes).
    const char* c_str() const noexcept { return h_.chars(); }
    std::size_t size() const noexcept { return h_.size(); }
    bool empty() const noexcept { return h_.size() == 0; }
    std::string_view view() const noexcept { return {h_.chars(), h_.size()}; }
    operator std::string_view() const noexcept { return view(); }
    std::string str() const { return std::string(view()); }
    bool same_payload(const SharedText& other) const noexcept { return h_.same_payload(other.h_); }

    friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
        return a.h_.same_payload(b.h_) || a.view() == b.view();
    }
    friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.view() == b; }
    friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) noexcept {
        return detail::compare_bytes(a.data(), a.size(), b.data(), b.size());
    }
    friend std::strong_ordering operator<=>(const SharedText& a, std::string_view b) noexcept {
        return detail::compare_bytes(a.data(), a.size(), b.data(), b.size());
    }

private:
    explicit SharedText(detail::SharedHandle h) noexcept : h_(std::move(h)) {}

    detail::SharedHandle h_;
};

// Immutable bytes.
class SharedBytes {
public:
    constexpr SharedBytes() noexcept = default;
    explicit SharedBytes(std::span<const std::uint8_t> bytes) : h_(bytes.data(), bytes.size()) {}
    // The bytes of `raw`, taken as they are.
    static SharedBytes from_chars(std::string_view raw) {
        return SharedBytes(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    }

    const std::uint8_t* data() const noexcept {
        return reinterpret_cast<const std::uint8_t*>(h_.chars());
    }
    std::size_t size() const noexcept { return h_.size(); }
    bool empty() const noexcept { return h_.size() == 0; }
    std::span<const std::uint8_t> span() const noexcept { return {data(), size()}; }
    operator std::span<const std::uint8_t>() const noexcept { return span(); }
    // The bytes as a char view (for writers that take text buffers).
    std::string_view chars() const noexcept { return {h_.chars(), h_.size()}; }
    bool same_payload(const SharedBytes& other) const noexcept { return h_.same_payload(other.h_); }

    friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
        return a.h_.same_payload(b.h_) || a.chars() == b.chars();
    }
    friend std::strong_ordering operator<=>(const SharedBytes& a, const SharedBytes& b) noexcept {
        return detail::compare_bytes(a.data(), a.size(), b.data(), b.size());
    }

private:
    detail::SharedHandle h_;
};

}  // namespace vantiro::core

template <>
struct std::hash<vantiro::core::SharedText> {
    std::size_t operator()(const vantiro::core::SharedText& t) const noexcept {
        return std::hash<std::string_view>{}(t.view());
    }
};
