/*
 * Stores a map as one heap block, a header with size and capacity followed directly by the
 * entries, sorted by key with no key twice, so lookup is a binary search. A map that never held
 * anything may have no block at all, so rep_ can be null. Bulk construction fills the block first
 * and then sorts and merges it, while single insertions find their position and shift the tail.
 * Where a key repeats in bulk input, the last value wins. The header's size decides which slots
 * get destroyed, so it must match the constructed entries whenever a map is released.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "core/value.hpp"

namespace vantiro::core {

namespace {

bool key_less(const ValueMap::Entry& a, const ValueMap::Entry& b) noexcept { return a.first < b.first; }

}  // namespace

ValueMap::Rep* ValueMap::allocate(std::size_t capacity) {
    // Entries start right behind the header, so its size must be a multiple of their alignment.
    static_assert(alignof(Entry) <= alignof(Rep) && sizeof(Rep) % alignof(Entry) == 0);
    void* raw = detail::value_allocate(sizeof(Rep) + capacity * sizeof(Entry));
    // No entry is constructed yet: the caller builds them and raises the size.
    return ::new (raw) Rep{0, capacity};
}

ValueMap::ValueMap(const ValueMap& other) {
    const std::size_t n = other.size();
    if (n == 0) return;
    rep_ = allocate(n);
    const Entry* from = other.data();
    Entry* to = data();
    try {
        // The size is both loop counter and tally of finished copies, so the handler below
        // destroys exactly those if a copy throws.
        for (; rep_->size < n; ++rep_->size) ::new (to + rep_->size) Entry(from[rep_->size]);
    } catch (...) {
        std::destroy_n(to, rep_->size);
        // A constructor that throws gets no destructor call, so the block has to be freed here.
        detail::value_free(rep_);
        throw;
    }
}

ValueMap& ValueMap::operator=(const ValueMap& other) {
    if (this != &other) {
        // The copy is made first, so if it throws this map keeps its old contents.
        ValueMap copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// Needs a block, as rep_ is read unchecked, and leaves rep_ pointing at freed memory: the caller
// must replace or abandon it.
void ValueMap::release() noexcept {
    std::destroy_n(data(), rep_->size);
    detail::value_free(rep_);
}

void ValueMap::clear() noexcept {
    if (rep_ == nullptr) return;
    std::destroy_n(data(), rep_->size);
    // The block and its capacity stay for reuse.
    rep_->size = 0;
}

void ValueMap::reserve(std::size_t n) {
    // n is the total number of entries wanted, not the number to add; a smaller n never shrinks
    // the block.
    if (n <= (rep_ ? rep_->capacity : 0)) return;
    Rep* bigger = allocate(n);
    if (rep_ != nullptr) {
        // Entries move without throwing: a key handle and a value.
        Entry* from = data();
        Entry* to = std::launder(reinterpret_cast<Entry*>(bigger + 1));
        std::uninitialized_move_n(from, rep_->size, to);
        bigger->size = rep_->size;
        // Moved-from entries are still objects and need their destructors before the block goes.
        std::destroy_n(from, rep_->size);
        detail::value_free(rep_);
    }
    rep_ = bigger;
}

void ValueMap::grow() {
    const std::size_t capacity = rep_ ? rep_->capacity : 0;
    if (size() < capacity) return;
    // Capacity runs 0, 4, 8, 16; a full copy with capacity 5 goes to 10.
    reserve(capacity < 4 ? 4 : capacity * 2);
}

// The caller must pass the position that keeps keys ascending, at most the current size. Slot n is
// raw memory and is constructed, while the others are assigned. With n = 3 and at = 1, entry 2 is
// constructed in slot 3, entry 1 moves to slot 2 and the new one lands in slot 1.
void ValueMap::insert_at(std::size_t at, SharedText key, Value value) {
    grow();
    // Read after grow, which may have moved the entries to another block.
    Entry* e = data();
    const std::size_t n = rep_->size;
    if (at == n) {
        ::new (e + n) Entry(std::move(key), std::move(value));
    } else {
        ::new (e + n) Entry(std::move(e[n - 1]));
        std::move_backward(e + at, e + n - 1, e + n);
        e[at] = Entry(std::move(key), std::move(value));
    }
    ++rep_->size;
}

// Moves keys and values out of the caller's spans; values must be at least as long as keys.
ValueMap ValueMap::from_columns(std::span<SharedText> keys, std::span<Value> values) {
    ValueMap m;
    const std::size_t n = keys.size();
    if (n == 0) return m;
    m.rep_ = allocate(n);
    Entry* e = m.data();
    // Counts the strictly ascending prefix: keys a, c, b stop it at 2, and reaching n means
    // nothing needs sorting.
    std::size_t i = 1;
    while (i < n && keys[i - 1] < keys[i]) ++i;
    if (i == n || n > 16) {
        static_assert(std::is_nothrow_move_constructible_v<Entry>, "the count is set once, after the moves");
        for (std::size_t k = 0; k < n; ++k) ::new (e + k) Entry(std::move(keys[k]), std::move(values[k]));
        m.rep_->size = n;
        if (i != n) m.sort_and_dedupe();
        return m;
    }
    // A small record out of order: sort the positions (stably, so that of
    // equal keys the later comes later) and build the entries once, in
    // order, the later of equal keys replacing the value.
    std::uint8_t order[16];
    for (std::size_t k = 0; k < n; ++k) order[k] = static_cast<std::uint8_t>(k);
    for (std::size_t k = 1; k < n; ++k) {
        const std::uint8_t moving = order[k];
        std::size_t j = k;
        // The strict comparison keeps equal keys in input order: b, a, b gives the order 1, 0, 2,
        // and the value at position 2 then replaces the one from position 0.
        for (; j > 0 && keys[moving] < keys[order[j - 1]]; --j) order[j] = order[j - 1];
        order[j] = moving;
    }
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t at = order[k];
        std::size_t& size = m.rep_->size;
        if (size > 0 && e[size - 1].first == keys[at]) {
            e[size - 1].second = std::move(values[at]);
        } else {
            ::new (e + size) Entry(std::move(keys[at]), std::move(values[at]));
            ++size;
        }
    }
    return m;
}

// Fills order with entry indexes by ascending key, moving no entry: keys c, a, b give 1, 2, 0.
// True means all keys differ; with more than kMaxOrdered entries it returns false and leaves order
// unwritten.
bool ValueMap::Builder::key_order(std::uint8_t* order) const noexcept {
    const std::size_t n = m_.size();
    if (n > kMaxOrdered) return false;
    const Entry* e = m_.data();
    for (std::size_t k = 0; k < n; ++k) order[k] = static_cast<std::uint8_t>(k);
    // Insertion sort of the indexes: stable, and for keys already in order
    // one comparison each.
    bool strict = true;
    for (std::size_t k = 1; k < n; ++k) {
        const std::uint8_t moving = order[k];
        std::size_t j = k;
        for (; j > 0; --j) {
            const auto c = e[moving].first <=> e[order[j - 1]].first;
            if (c > 0) break;
            if (c == 0) {
                strict = false;
                break;
            }
            order[j] = order[j - 1];
        }
        order[j] = moving;
    }
    return strict;
}

// A null order leaves the entries where they stand. Otherwise there may be at most kMaxOrdered
// entries, the room in the local buffer.
ValueMap ValueMap::Builder::finish_in_order(const std::uint8_t* order) noexcept {
    const std::size_t n = m_.size();
    if (order != nullptr && n > 1) {
        // Entries relocate as their bytes (see sort_and_dedupe_unordered).
        // Entry by entry, each a copy of known size that stays inline.
        alignas(Entry) unsigned char moved[kMaxOrdered * sizeof(Entry)];
        auto* e = reinterpret_cast<unsigned char*>(m_.data());
        for (std::size_t k = 0; k < n; ++k) std::memcpy(moved + k * sizeof(Entry), e + k * sizeof(Entry), sizeof(Entry));
        for (std::size_t k = 0; k < n; ++k) {
            // Each index must occur exactly once, or two slots would hold the same handles and
            // another entry would be lost.
            std::memcpy(e + k * sizeof(Entry), moved + std::size_t{order[k]} * sizeof(Entry), sizeof(Entry));
        }
    }
    ascending_ = true;
    unchecked_ = false;
    return std::move(m_);
}

ValueMap::ValueMap(std::vector<Entry> entries) {
    const std::size_t n = entries.size();
    if (n == 0) return;
    rep_ = allocate(n);
    std::uninitialized_move_n(entries.begin(), n, data());
    // Must precede the sort, which takes its range from the size.
    rep_->size = n;
    sort_and_dedupe();
}

void ValueMap::sort_and_dedupe() {
    Entry* const first = data();
    Entry* const last = first + size();
    // Input that is already strictly ascending (our own JSON writer's order)
    // needs neither sorting nor deduplication.
    const Entry* strictly_ascending =
        std::adjacent_find(first, last, [](const Entry& a, const Entry& b) { return !(a.first < b.first); });
    // The pointer marks the first entry not less than its successor, so equal neighbours also go
    // on to the merge.
    if (strictly_ascending == last) return;
    sort_and_dedupe_unordered();
}

// Needs at least one entry, since the insertion sort starts at the second.
void ValueMap::sort_and_dedupe_unordered() {
    Entry* const first = data();
    Entry* const last = first + size();
    // Stable, so that equal keys stay in input order and the last one wins.
    // The maps of records are small: an insertion sort in place spares them
    // the merge sort's buffer.
    if (last - first <= 16) {
        for (Entry* i = first + 1; i != last; ++i) {
            if (!key_less(*i, *(i - 1))) continue;
            Entry* j = i - 1;
            while (j != first && key_less(*i, *(j - 1))) --j;
            // A key handle and a value own nothing by their address (see
            // Value::steal): entries relocate as their bytes.
            alignas(Entry) unsigned char moving[sizeof(Entry)];
            std::memcpy(moving, static_cast<const void*>(i), sizeof(Entry));
            // The ranges overlap, hence memmove. For keys 1, 3, 5, 2 the last entry goes to slot 1
            // and two entries shift up.
            std::memmove(static_cast<void*>(j + 1), static_cast<const void*>(j),
                         static_cast<std::size_t>(i - j) * sizeof(Entry));
            std::memcpy(static_cast<void*>(j), moving, sizeof(Entry));
        }
    } else {
        std::stable_sort(first, last, key_less);
    }
    // w counts the entries kept. Keys a, a, b with values 1, 2, 3 end as a:2, b:3, and slot 2 is
    // destroyed.
    std::size_t w = 0;
    const std::size_t n = size();
    for (std::size_t i = 0; i < n; ++i) {
        if (w > 0 && first[w - 1].first == first[i].first) {
            first[w - 1].second = std::move(first[i].second);
        } else {
            if (w != i) first[w] = std::move(first[i]);
            ++w;
        }
    }
    std::destroy(first + w, last);
    rep_->size = w;
}

ValueMap::ValueMap(std::initializer_list<std::pair<std::string_view, Value>> entries)
    : ValueMap([&] {
          std::vector<Entry> v;
          v.reserve(entries.size());
          for (const auto& [k, val] : entries) v.emplace_back(SharedText(k), val);
          return v;
      }()) {}

// Gives the first entry whose key is not less than the one sought, or the end, so callers must
// still test for equality.
const ValueMap::Entry* ValueMap::lower_bound(std::string_view key) const noexcept {
    return std::lower_bound(begin(), end(), key, [](const Entry& e, std::string_view k) { return e.first < k; });
}

bool ValueMap::insert_or_assign(SharedText key, Value value) {
    // Keys arriving in ascending order append without a search.
    const std::size_t n = size();
    if (n == 0 || data()[n - 1].first < key) {
        insert_at(n, std::move(key), std::move(value));
        return true;
    }
    // An index rather than a pointer, because insert_at may reallocate.
    const std::size_t at = static_cast<std::size_t>(lower_bound(key.view()) - data());
    if (at != n && data()[at].first == key) {
        data()[at].second = std::move(value);
        return false;
    }
    insert_at(at, std::move(key), std::move(value));
    return true;
}

// Makes the shared text only when the key is new; replacing a value keeps the stored key.
bool ValueMap::insert_or_assign(std::string_view key, Value value) {
    const std::size_t n = size();
    if (n == 0 || data()[n - 1].first < key) {
        insert_at(n, SharedText(key), std::move(value));
        return true;
    }
    const std::size_t at = static_cast<std::size_t>(lower_bound(key) - data());
    if (at != n && data()[at].first == key) {
        data()[at].second = std::move(value);
        return false;
    }
    insert_at(at, SharedText(key), std::move(value));
    return true;
}

const Value* ValueMap::find(std::string_view key) const noexcept {
    const Entry* it = lower_bound(key);
    if (it == end() || !(it->first == key)) return nullptr;
    // Points into the block, so an insertion or erasure can invalidate it.
    return &it->second;
}

Value* ValueMap::find(std::string_view key) noexcept {
    return const_cast<Value*>(std::as_const(*this).find(key));
}

bool ValueMap::erase(std::string_view key) {
    const Entry* found = lower_bound(key);
    if (found == std::as_const(*this).end() || !(found->first == key)) return false;
    Entry* e = data();
    const std::size_t n = rep_->size;
    // Closes the gap: erasing entry 1 of 4 moves entries 2 and 3 down, and the leftover last slot
    // is destroyed.
    std::move(e + (found - e) + 1, e + n, e + (found - e));
    std::destroy_at(e + n - 1);
    --rep_->size;
    return true;
}

// The first differing key or value decides, and an unordered value pair is returned at once. If
// one map is a prefix of the other, the shorter is less.
std::partial_ordering ValueMap::compare(const ValueMap& a, const ValueMap& b) noexcept {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Entry& x = a.data()[i];
        const Entry& y = b.data()[i];
        const auto kc = x.first <=> y.first;
        if (kc != 0) return kc;
        const auto vc = Value::compare(x.second, y.second);
        if (vc != std::partial_ordering::equivalent) return vc;
    }
    return a.size() <=> b.size();
}

std::string ValueMap::to_text() const {
    std::string out;
    append_text(out);
    return out;
}

// Appends to the caller's string, so nested values can write into the same buffer; an empty map
// gives {}.
void ValueMap::append_text(std::string& out) const {
    out += '{';
    bool first = true;
    for (const Entry& e : *this) {
        if (!first) out += ", ";
        first = false;
        out += '"';
        out += e.first.view();
        out += "\": ";
        e.second.append_text(out);
    }
    out += '}';
}

}  // namespace vantiro::core
