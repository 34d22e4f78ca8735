#pragma once
// Value: the one dynamic value of the workflow engine (node inputs, outputs,
// configuration, workflow inputs), and ValueMap, the ordered map of them.
//
// Guarantees:
// - Copying a Value is a clone: String and Bytes payloads are shared (one
//   atomic increment), arrays and maps are copied element by element, so a
//   copy never observes later changes to the original and vice versa.
// - Moving is cheap and leaves the source Null.
// - compare() is a partial order: variants first (Null < Bool < Integer <
//   Float < String < Bytes < Array < Object, with no conversion between
//   them), then the payload; NaN is unordered, even against itself.
// - A built value may be read from several threads at once.
//
// Nesting has no limit of its own. Destruction, copying, comparison and the
// text form recurse into nested values; values read from JSON are at most 127
// levels deep, which keeps that recursion far from any stack limit.
#include <cassert>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/shared_text.hpp"
#include "core/value_memory.hpp"

namespace vantiro::core {

enum class ValueKind : std::uint8_t { Null, Bool, Integer, Float, String, Bytes, Array, Object };

class Value;
class ValueMap;
// Array storage comes from the payload allocator (see value_memory.hpp).
using ValueArray = std::vector<Value, ValueAllocator<Value>>;

namespace detail {
template <class T>
concept CharType = std::same_as<T, char> || std::same_as<T, wchar_t> || std::same_as<T, char8_t> ||
                   std::same_as<T, char16_t> || std::same_as<T, char32_t>;
// Integer types that convert to Integer without loss or surprise.
template <class T>
concept ValueInteger = std::integral<T> && !std::same_as<T, bool> && !CharType<T> &&
                       (std::signed_integral<T> || sizeof(T) < sizeof(std::int64_t));
}  // namespace detail

// Ordered map from text keys to values; keys unique and in ascending
// bytewise order.
//
// Entries are kept in one sorted run, held with its size and capacity in a
// single allocation (an empty map allocates nothing, and a map inside a Value
// costs that one allocation): lookups are binary searches, copies are one
// allocation plus the elements, and appending keys in ascending order is
// amortised constant. Inserting a key in the middle moves the later entries,
// so building a large map from unordered keys should go through the bulk
// constructor, which sorts once.
class ValueMap {
public:
    using Entry = std::pair<SharedText, Value>;
    using const_iterator = const Entry*;

    // Mutable iteration hands out the key read-only.
    struct EntryRef {
        const SharedText& first;
        Value& second;
    };
    class iterator {
    public:
        // The reference is a proxy, so this is an input iterator for the
        // standard algorithms even though it can be walked more than once.
        using iterator_category = std::input_iterator_tag;
        using difference_type = std::ptrdiff_t;
        using value_type = Entry;
        using reference = EntryRef;
        struct pointer {
            EntryRef ref;
            EntryRef* operator->() noexcept { return &ref; }
        };

        iterator() = default;
        explicit iterator(Entry* e) noexcept : e_(e) {}
        EntryRef operator*() const noexcept;
        pointer operator->() const noexcept { return {**this}; }
        iterator& operator++() noexcept;
        iterator operator++(int) noexcept {
            iterator old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(iterator a, iterator b) noexcept { return a.e_ == b.e_; }

    private:
        Entry* e_ = nullptr;
    };

    ValueMap() noexcept = default;
    ValueMap(const ValueMap& other);
    ValueMap(ValueMap&& other) noexcept : rep_(std::exchange(other.rep_, nullptr)) {}
    ValueMap& operator=(const ValueMap& other);
    ValueMap& operator=(ValueMap&& other) noexcept {
        if (this != &other) {
            if (rep_ != nullptr) release();
            rep_ = std::exchange(other.rep_, nullptr);
        }
        return *this;
    }
    // An empty map, as most inputs and outputs of a node are, goes without a
    // call.
    ~ValueMap() {
        if (rep_ != nullptr) release();
    }

    // Bulk build: sorts once; when a key occurs more than once the later
    // entry wins.
    explicit ValueMap(std::vector<Entry> entries);
    ValueMap(std::initializer_list<std::pair<std::string_view, Value>> entries);
    // The same bulk build from keys and values given side by side (of equal
    // length), which are moved from.
    static ValueMap from_columns(std::span<SharedText> keys, std::span<Value> values);

    // The same bulk build from entries given one at a time, made in place
    // (readers of documents add the members as they read them).
    class Builder;

    std::size_t size() const noexcept { return rep_ ? rep_->size : 0; }
    bool empty() const noexcept { return size() == 0; }
    void clear() noexcept;
    void reserve(std::size_t n);

    // Inserts or replaces; true when the key was new.
    bool insert_or_assign(SharedText key, Value value);
    // Allocates the key only when it is new.
    bool insert_or_assign(std::string_view key, Value value);

    const Value* find(std::string_view key) const noexcept;
    Value* find(std::string_view key) noexcept;
    bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
    // True when the key was present.
    bool erase(std::string_view key);

    const_iterator begin() const noexcept { return data(); }
    const_iterator end() const noexcept;
    const_iterator cbegin() const noexcept { return begin(); }
    const_iterator cend() const noexcept { return end(); }
    iterator begin() noexcept { return iterator(data()); }
    iterator end() noexcept;

    // Entries pairwise in key order: differing keys decide, then the values
    // (an unordered pair decides as unordered); then the shorter map is less.
    static std::partial_ordering compare(const ValueMap& a, const ValueMap& b) noexcept;
    friend bool operator==(const ValueMap& a, const ValueMap& b) noexcept {
        return compare(a, b) == std::partial_ordering::equivalent;
    }

    // {"k": 1, "l": "x"}; {} when empty.
    std::string to_text() const;
    void append_text(std::string& out) const;

private:
    // The header of the one allocation; `capacity` entries follow it, the
    // first `size` of them constructed.
    struct Rep {
        std::size_t size;
        std::size_t capacity;
    };

    // Defined below Value: the entries' type is complete only there.
    Entry* data() const noexcept;
    // A map with room for `capacity` entries and none yet.
    static Rep* allocate(std::size_t capacity);
    // Room for at least one more entry.
    void grow();
    // First entry whose key is not less than `key`.
    const Entry* lower_bound(std::string_view key) const noexcept;
    // Sorts the entries by key and keeps the last of equal keys.
    void sort_and_dedupe();
    // The same for entries known not to be strictly ascending.
    void sort_and_dedupe_unordered();
    // Puts a new entry at `at`, moving the later ones up.
    void insert_at(std::size_t at, SharedText key, Value value);
    // Destroys the entries and frees the block.
    void release() noexcept;

    Rep* rep_ = nullptr;
};

class ValueMap::Builder {
public:
    // Room for `expected` entries before the first growth.
    explicit Builder(std::size_t expected = 0) {
        if (expected > 0) m_.reserve(expected);
    }
    void add(SharedText key, Value value);
    // The map; the builder is empty after it.
    ValueMap finish();

    // Readers of many objects with the same keys in the same order (the
    // records of one array) sort the first one and take the order it gave
    // for the others, without comparing their keys.
    //
    // The most entries an order covers.
    static constexpr std::size_t kMaxOrdered = 16;
    // Adds without comparing the key with the one before: for a reader that
    // expects to finish with finish_in_order. A map finished with finish()
    // instead is then checked and sorted whole.
    void add_unchecked(SharedText key, Value value);
    std::size_t size() const noexcept { return m_.size(); }
    // The entries' order by key (order[k]: the index of the entry that goes
    // k-th; equal keys keep their order) for at most kMaxOrdered entries;
    // true when it is strictly ascending, with no two keys equal.
    bool key_order(std::uint8_t* order) const noexcept;
    // The map with the entries placed in `order`, one that key_order gave
    // for entries with the same keys in the same places (nullptr: in the
    // order added, when key_order gave the identity); the builder is empty
    // after it.
    ValueMap finish_in_order(const std::uint8_t* order) noexcept;

private:
    ValueMap m_;
    bool ascending_ = true;
    bool unchecked_ = false;
};

class Value {
public:
    constexpr Value() noexcept : kind_(ValueKind::Null) {}
    Value(bool b) noexcept : kind_(ValueKind::Bool) { p_.b = b; }
    template <detail::ValueInteger T>
    Value(T i) noexcept : kind_(ValueKind::Integer) {
        p_.i = static_cast<std::int64_t>(i);
    }
    Value(double f) noexcept : kind_(ValueKind::Float) { p_.f = f; }
    Value(SharedText s) noexcept : kind_(ValueKind::String) { new (&p_.s) SharedText(std::move(s)); }
    Value(std::string_view s) : Value(SharedText(s)) {}
    Value(const std::string& s) : Value(SharedText(s)) {}
    Value(const char* s) : Value(SharedText(s)) {}
    Value(SharedBytes b) noexcept : kind_(ValueKind::Bytes) { new (&p_.y) SharedBytes(std::move(b)); }
    Value(ValueArray a);
    Value(ValueMap m) noexcept : kind_(ValueKind::Object) { new (&p_.o) ValueMap(std::move(m)); }

    // Unsigned 64-bit integers may not fit; convert explicitly. Characters
    // and pointers other than C strings would silently become numbers or
    // booleans.
    template <class T>
        requires(std::unsigned_integral<T> && !std::same_as<T, bool> && !detail::CharType<T> &&
                 sizeof(T) >= sizeof(std::int64_t))
    Value(T) = delete;
    template <detail::CharType T>
    Value(T) = delete;
    template <class T>
    Value(const T*) = delete;
    Value(std::nullptr_t) = delete;

    static Value from_bytes(std::span<const std::uint8_t> bytes) { return Value(SharedBytes(bytes)); }

    Value(const Value& other) : kind_(other.kind_) {
        if (kind_ < ValueKind::String) copy_scalar(other);
        else copy_shared(other);
    }
    Value(Value&& other) noexcept : kind_(other.kind_) { steal(other); }
    Value& operator=(const Value& other) {
        if (this != &other) {
            Value copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    Value& operator=(Value&& other) noexcept {
        if (this != &other) {
            destroy();
            kind_ = other.kind_;
            steal(other);
        }
        return *this;
    }
    ~Value() { destroy(); }

    Value clone() const { return Value(*this); }

    ValueKind kind() const noexcept { return kind_; }
    bool is_null() const noexcept { return kind_ == ValueKind::Null; }
    bool is_bool() const noexcept { return kind_ == ValueKind::Bool; }
    bool is_int() const noexcept { return kind_ == ValueKind::Integer; }
    bool is_float() const noexcept { return kind_ == ValueKind::Float; }
    bool is_string() const noexcept { return kind_ == ValueKind::String; }
    bool is_bytes() const noexcept { return kind_ == ValueKind::Bytes; }
    bool is_array() const noexcept { return kind_ == ValueKind::Array; }
    bool is_object() const noexcept { return kind_ == ValueKind::Object; }

    // Accessors; the value must be of the matching kind (checked by assertion).
    bool as_bool() const noexcept;
    std::int64_t as_int() const noexcept;
    double as_float() const noexcept;
    std::string_view as_string() const noexcept { return string_text().view(); }
    const SharedText& string_text() const noexcept;
    std::span<const std::uint8_t> as_bytes() const noexcept { return bytes().span(); }
    const SharedBytes& bytes() const noexcept;
    const ValueArray& as_array() const noexcept;
    ValueArray& as_array() noexcept;
    const ValueMap& as_object() const noexcept;
    ValueMap& as_object() noexcept;

    // Type names used in messages: "null", "bool", "integer", "float",
    // "string", "bytes", "array", "object".
    static const char* kind_name(ValueKind kind) noexcept;
    std::string_view kind_name() const noexcept { return kind_name(kind_); }

    static std::partial_ordering compare(const Value& a, const Value& b) noexcept;
    // Equal exactly when compare() says equivalent (so NaN != NaN, 1 != 1.0).
    friend bool operator==(const Value& a, const Value& b) noexcept {
        return compare(a, b) == std::partial_ordering::equivalent;
    }

    // Display text: null, true, 42, 2.5, NaN, "text" (unescaped), <3 bytes>,
    // [1, 2], {"k": 1}.
    std::string to_text() const;
    void append_text(std::string& out) const;

    // The value at a dotted path ("items.0.name"): array segments are
    // unsigned decimal indexes (an optional leading "+"), object segments are
    // keys as written. Returns *this for the empty path and shared_null() when
    // nothing is there. Never allocates.
    const Value& resolve_path(std::string_view path) const noexcept;

    // One immutable Null for the whole process.
    static const Value& shared_null() noexcept;

private:
    union Payload {
        bool b;
        std::int64_t i;
        double f;
        SharedText s;
        SharedBytes y;
        ValueArray* a;  // owned, from the payload allocator
        ValueMap o;
        constexpr Payload() noexcept : i(0) {}
        ~Payload() {}
    };

    void copy_scalar(const Value& other) noexcept {
        switch (kind_) {
        case ValueKind::Bool: p_.b = other.p_.b; break;
        case ValueKind::Integer: p_.i = other.p_.i; break;
        case ValueKind::Float: p_.f = other.p_.f; break;
        default: break;
        }
    }
    void copy_shared(const Value& other);  // String and above
    // kind_ already set from other. Every payload is one word that owns
    // nothing by its address (a scalar, a handle or a pointer), so it moves
    // as its bytes; the source is left Null and so never releases it.
    void steal(Value& other) noexcept {
        std::memcpy(static_cast<void*>(&p_), static_cast<const void*>(&other.p_), sizeof(Payload));
        other.kind_ = ValueKind::Null;
    }
    void destroy() noexcept {
        if (kind_ >= ValueKind::String) destroy_shared();
    }
    void destroy_shared() noexcept;

    Payload p_;
    ValueKind kind_;
};

static_assert(sizeof(ValueMap) == sizeof(void*), "a map inside a Value is one pointer");
static_assert(sizeof(Value) == 16, "Value stays a tag plus one machine word");

// Stable sort by Value::compare: a goes before b only when compare(a, b) is
// less. Pairs that are unordered (NaN) count as not less, which keeps the
// result deterministic where a standard sort with this comparison would be
// undefined.
void stable_sort_values(std::span<Value> values);
void stable_sort_values(std::vector<Value>& values);
void stable_sort_values(ValueArray& values);

}  // namespace vantiro::core

// Accessors, inline because nodes call them in tight loops.

namespace vantiro::core {

inline bool Value::as_bool() const noexcept {
    assert(kind_ == ValueKind::Bool && "Value::as_bool on another kind");
    return p_.b;
}
inline std::int64_t Value::as_int() const noexcept {
    assert(kind_ == ValueKind::Integer && "Value::as_int on another kind");
    return p_.i;
}
inline double Value::as_float() const noexcept {
    assert(kind_ == ValueKind::Float && "Value::as_float on another kind");
    return p_.f;
}
inline const SharedText& Value::string_text() const noexcept {
    assert(kind_ == ValueKind::String && "Value::string_text on another kind");
    return p_.s;
}
inline const SharedBytes& Value::bytes() const noexcept {
    assert(kind_ == ValueKind::Bytes && "Value::bytes on another kind");
    return p_.y;
}
inline const ValueArray& Value::as_array() const noexcept {
    assert(kind_ == ValueKind::Array && "Value::as_array on another kind");
    return *p_.a;
}
inline ValueArray& Value::as_array() noexcept {
    assert(kind_ == ValueKind::Array && "Value::as_array on another kind");
    return *p_.a;
}
inline const ValueMap& Value::as_object() const noexcept {
    assert(kind_ == ValueKind::Object && "Value::as_object on another kind");
    return p_.o;
}
inline ValueMap& Value::as_object() noexcept {
    assert(kind_ == ValueKind::Object && "Value::as_object on another kind");
    return p_.o;
}

inline ValueMap::Entry* ValueMap::data() const noexcept {
    return rep_ ? std::launder(reinterpret_cast<Entry*>(rep_ + 1)) : nullptr;
}
inline ValueMap::const_iterator ValueMap::end() const noexcept { return data() + size(); }
inline ValueMap::iterator ValueMap::end() noexcept { return iterator(data() + size()); }
inline ValueMap::EntryRef ValueMap::iterator::operator*() const noexcept { return {e_->first, e_->second}; }
inline ValueMap::iterator& ValueMap::iterator::operator++() noexcept {
    ++e_;
    return *this;
}

inline void ValueMap::Builder::add(SharedText key, Value value) {
    const std::size_t n = m_.size();
    if (n == (m_.rep_ ? m_.rep_->capacity : 0)) m_.grow();
    Entry* e = m_.data();
    if (ascending_ && n > 0 && !(e[n - 1].first < key)) ascending_ = false;
    ::new (e + n) Entry(std::move(key), std::move(value));
    ++m_.rep_->size;
}

inline void ValueMap::Builder::add_unchecked(SharedText key, Value value) {
    const std::size_t n = m_.size();
    if (n == (m_.rep_ ? m_.rep_->capacity : 0)) m_.grow();
    ::new (m_.data() + n) Entry(std::move(key), std::move(value));
    ++m_.rep_->size;
    unchecked_ = true;
}

inline ValueMap ValueMap::Builder::finish() {
    if (unchecked_) {
        m_.sort_and_dedupe();
    } else if (!ascending_) {
        m_.sort_and_dedupe_unordered();
    }
    ascending_ = true;
    unchecked_ = false;
    return std::move(m_);
}

}  // namespace vantiro::core
