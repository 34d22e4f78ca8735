// BLAKE3 (unkeyed hashing mode, 32-byte output), a portable implementation:
// 1 KiB chunks compressed block by block, chunk chaining values merged into
// a binary tree through a stack, the root compressed with the ROOT flag.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/hash/hash.hpp"

namespace vantiro::base {
namespace {

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                               0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<std::size_t, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// These bits go into the last state word and keep chunk blocks, parent nodes and the root apart,
// even when their input words are the same.
constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;

constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void g(Words16& s, std::size_t a, std::size_t b, std::size_t c, std::size_t d, std::uint32_t mx,
              std::uint32_t my) {
    s[a] = s[a] + s[b] + mx;
    s[d] = rotr(s[d] ^ s[a], 16);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 12);
    s[a] = s[a] + s[b] + my;
    s[d] = rotr(s[d] ^ s[a], 8);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 7);
}

inline void round_fn(Words16& s, const Words16& m) {
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
}

// The 64-bit counter enters the state low word first. The first eight words of the result are the
// next chaining value or, with kRoot set, the digest.
Words16 compress(const Words8& cv, const Words16& block, std::uint64_t counter, std::uint32_t block_len,
                 std::uint32_t flags) {
    Words16 s = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                 kIv[0], kIv[1], kIv[2], kIv[3],
                 static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32), block_len, flags};
    Words16 m = block;
    for (int r = 0; r < 7; ++r) {
        round_fn(s, m);
        if (r == 6) break;
        Words16 permuted;
        for (std::size_t i = 0; i < 16; ++i) permuted[i] = m[kPermutation[i]];
        m = permuted;
    }
    for (std::size_t i = 0; i < 8; ++i) {
        s[i] ^= s[i + 8];
        // Has to follow the line above, which needs s[i + 8] before cv is mixed into it.
        s[i + 8] ^= cv[i];
    }
    return s;
}

Words8 first8(const Words16& w) { return {w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]}; }

// len must not exceed kBlockLen. A short block is padded with zeros; its real length reaches
// compress separately, so a text and the same text with a zero byte appended still hash
// differently.
Words16 load_block(const std::uint8_t* bytes, std::size_t len) {
    std::array<std::uint8_t, kBlockLen> padded{};
    std::memcpy(padded.data(), bytes, len);
    Words16 w;
    for (std::size_t i = 0; i < 16; ++i) {
        const std::uint8_t* p = padded.data() + 4 * i;
        w[i] = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
    }
    return w;
}

// The state of the chunk being filled.
struct ChunkState {
    Words8 cv = kIv;
    std::uint64_t counter = 0;
    std::array<std::uint8_t, kBlockLen> block{};
    std::size_t block_len = 0;
    std::size_t blocks_compressed = 0;

    std::size_t len() const { return kBlockLen * blocks_compressed + block_len; }
    std::uint32_t start_flag() const { return blocks_compressed == 0 ? kChunkStart : 0; }

    void update(const std::uint8_t* in, std::size_t n) {
        while (n > 0) {
            // A full block waits until more input arrives, because the last block of a chunk needs
            // kChunkEnd and perhaps kRoot. After exactly 64 bytes block_len is 64 and
            // blocks_compressed is still 0.
            if (block_len == kBlockLen) {
                cv = first8(compress(cv, load_block(block.data(), kBlockLen), counter, kBlockLen, start_flag()));
                ++blocks_compressed;
                // The old bytes stay in block, but load_block copies just block_len of them, so
                // they do not reach the hash.
                block_len = 0;
            }
            const std::size_t take = std::min(kBlockLen - block_len, n);
            std::memcpy(block.data() + block_len, in, take);
            block_len += take;
            in += take;
            n -= take;
        }
    }

    // The last block's inputs; compressed by the caller with or without ROOT.
    struct Output {
        Words8 cv;
        Words16 block;
        std::uint64_t counter;
        std::uint32_t block_len;
        std::uint32_t flags;
    };
    Output output() const {
        return {cv, load_block(block.data(), block_len), counter, static_cast<std::uint32_t>(block_len),
                start_flag() | kChunkEnd};
    }
};

Words8 chaining_value(const ChunkState::Output& o) {
    return first8(compress(o.cv, o.block, o.counter, o.block_len, o.flags));
}

// The two child values, left first, fill one whole block. The chaining input is the plain IV and
// the counter is 0 wherever the node sits in the tree.
ChunkState::Output parent_output(const Words8& left, const Words8& right) {
    Words16 block;
    std::copy(left.begin(), left.end(), block.begin());
    std::copy(right.begin(), right.end(), block.begin() + 8);
    return {kIv, block, 0, static_cast<std::uint32_t>(kBlockLen), kParent};
}

}  // namespace

struct Blake3Hasher::State {
    ChunkState chunk;
    std::array<Words8, 54> stack{};  // enough for 2^54 chunks
    std::size_t stack_len = 0;

    // The stack holds one value for each set bit in the number of chunks added, with the largest
    // subtree at the bottom. total_chunks includes this chunk and must not be 0, or the loop finds
    // no set bit to stop at. Adding chunk 4 (binary 100) merges twice: chunk 3 with chunk 4, then
    // the pair 1-2 with that result, which leaves one entry.
    void add_chunk_cv(Words8 cv, std::uint64_t total_chunks) {
        // Merge as many completed subtrees as the trailing zero bits of the
        // chunk count say are complete.
        while ((total_chunks & 1) == 0) {
            cv = chaining_value(parent_output(stack[--stack_len], cv));
            total_chunks >>= 1;
        }
        stack[stack_len++] = cv;
    }
};

Blake3Hasher::Blake3Hasher() : state_(std::make_unique<State>()) {}
Blake3Hasher::~Blake3Hasher() = default;

void Blake3Hasher::update(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* in = bytes.data();
    std::size_t n = bytes.size();
    State& s = *state_;
    while (n > 0) {
        // A full chunk stays open until more input comes, since it may turn out to be the whole
        // message and then needs kRoot. After 1024 bytes the stack is still empty; byte 1025 sends
        // the first chunk there.
        if (s.chunk.len() == kChunkLen) {
            const Words8 cv = chaining_value(s.chunk.output());
            const std::uint64_t total = s.chunk.counter + 1;
            s.add_chunk_cv(cv, total);
            s.chunk = ChunkState{};
            // The counter enters each compression of the chunk, so equal chunks at different
            // positions get different chaining values.
            s.chunk.counter = total;
        }
        const std::size_t take = std::min(kChunkLen - s.chunk.len(), n);
        s.chunk.update(in, take);
        in += take;
        n -= take;
    }
}

void Blake3Hasher::update(std::string_view text) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Works on copies and leaves the state as it is, so more input may follow and a later call covers
// it too.
std::array<std::uint8_t, 32> Blake3Hasher::finalize() const {
    const State& s = *state_;
    ChunkState::Output out = s.chunk.output();
    // The open chunk is the rightmost leaf, so it is joined with the stack from the top down. Each
    // step compresses the former node without kRoot and leaves the new one uncompressed for the
    // final call below. With three chunks the stack holds the pair 1-2, and the root is the parent
    // of that pair and chunk 3.
    for (std::size_t i = s.stack_len; i > 0; --i) out = parent_output(s.stack[i - 1], chaining_value(out));
    const Words16 words = compress(out.cv, out.block, out.counter, out.block_len, out.flags | kRoot);
    std::array<std::uint8_t, 32> digest;
    for (std::size_t i = 0; i < 8; ++i) {
        digest[4 * i] = static_cast<std::uint8_t>(words[i]);
        digest[4 * i + 1] = static_cast<std::uint8_t>(words[i] >> 8);
        digest[4 * i + 2] = static_cast<std::uint8_t>(words[i] >> 16);
        digest[4 * i + 3] = static_cast<std::uint8_t>(words[i] >> 24);
    }
    return digest;
}

std::array<std::uint8_t, 32> blake3(std::span<const std::uint8_t> bytes) {
    Blake3Hasher h;
    h.update(bytes);
    return h.finalize();
}

}  // namespace vantiro::base
