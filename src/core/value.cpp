/*
 * Does the work on Value that depends on owned payloads or recurses into nested values: copying,
 * destruction, comparison, display text and path lookup, plus a stable sort. The code branches on
 * kind_, which tells which union member is alive; the inline header code sends only String and
 * later kinds to copy_shared and destroy_shared. Arrays sit behind an owned pointer, made by
 * new_array and released by delete_array, while maps and text or byte handles live in the union
 * itself.
 */
#include "core/value.hpp"


#include "base/text/number_text.hpp"

namespace vantiro::core {

namespace {

// The array object itself lives beside its storage, in the payload allocator.
template <class... Args>
ValueArray* new_array(Args&&... args) {
    void* raw = detail::value_allocate(sizeof(ValueArray));
    try {
        return ::new (raw) ValueArray(std::forward<Args>(args)...);
    } catch (...) {
        // The constructor threw, so there is no array to destroy, only the raw block to give back.
        // Copying elements can throw midway, and the block would otherwise leak.
        detail::value_free(raw);
        throw;
    }
}

void delete_array(ValueArray* a) noexcept {
    // The destructor goes first: it releases the elements and their storage through fields kept in
    // the block that is freed next.
    a->~ValueArray();
    detail::value_free(a);
}

}  // namespace

// The argument's storage is taken over, not copied. If new_array throws, the constructor fails and
// no destructor runs on a Value whose kind is Array but whose pointer was never set.
Value::Value(ValueArray a) : kind_(ValueKind::Array) { p_.a = new_array(std::move(a)); }

// Called from the copy constructor with kind_ already set. No owning member is alive in the union
// yet, so handles are built with placement new; assigning would treat unset bytes as an existing
// handle.
void Value::copy_shared(const Value& other) {
    switch (kind_) {
    case ValueKind::String: new (&p_.s) SharedText(other.p_.s); break;
    case ValueKind::Bytes: new (&p_.y) SharedBytes(other.p_.y); break;
    // Deep copies: each element is copied by this same rule.
    case ValueKind::Array: p_.a = new_array(*other.p_.a); break;
    case ValueKind::Object: new (&p_.o) ValueMap(other.p_.o); break;
    default: break;
    }
}

void Value::destroy_shared() noexcept {
    switch (kind_) {
    case ValueKind::String: p_.s.~SharedText(); break;
    case ValueKind::Bytes: p_.y.~SharedBytes(); break;
    case ValueKind::Array: delete_array(p_.a); break;
    case ValueKind::Object: p_.o.~ValueMap(); break;
    default: break;
    }
    // A second destroy() now does nothing, so the payload is not released twice.
    kind_ = ValueKind::Null;
}

const char* Value::kind_name(ValueKind kind) noexcept {
    switch (kind) {
    case ValueKind::Null: return "null";
    case ValueKind::Bool: return "bool";
    case ValueKind::Integer: return "integer";
    case ValueKind::Float: return "float";
    case ValueKind::String: return "string";
    case ValueKind::Bytes: return "bytes";
    case ValueKind::Array: return "array";
    case ValueKind::Object: return "object";
    }
    // Reached only for a number outside the enumerators, such as one made by a cast.
    return "null";
}

std::partial_ordering Value::compare(const Value& a, const Value& b) noexcept {
    // Kinds rank by enumerator order, so Integer 5 is less than Float 1.0. Reordering ValueKind
    // would change sort results and break the header's tests against ValueKind::String.
    if (a.kind_ != b.kind_) {
        return a.kind_ < b.kind_ ? std::partial_ordering::less : std::partial_ordering::greater;
    }
    switch (a.kind_) {
    case ValueKind::Null: return std::partial_ordering::equivalent;
    case ValueKind::Bool: return a.p_.b <=> b.p_.b;
    case ValueKind::Integer: return a.p_.i <=> b.p_.i;
    // IEEE: NaN unordered, 0.0 equivalent to -0.0.
    case ValueKind::Float: return a.p_.f <=> b.p_.f;
    case ValueKind::String: return a.p_.s <=> b.p_.s;
    case ValueKind::Bytes: return a.p_.y <=> b.p_.y;
    case ValueKind::Array: {
        const ValueArray& x = *a.p_.a;
        const ValueArray& y = *b.p_.a;
        const std::size_t n = x.size() < y.size() ? x.size() : y.size();
        for (std::size_t i = 0; i < n; ++i) {
            const auto c = compare(x[i], y[i]);
            // The first pair that is not equivalent decides, unordered included: [1, NaN] against
            // [1, 2.0] is unordered at index 1.
            if (c != std::partial_ordering::equivalent) return c;
        }
        // With an equivalent common prefix the shorter array is less: [1, 2] comes before [1, 2,
        // 0].
        return x.size() <=> y.size();
    }
    case ValueKind::Object: return ValueMap::compare(a.p_.o, b.p_.o);
    }
    return std::partial_ordering::unordered;
}

std::string Value::to_text() const {
    std::string out;
    append_text(out);
    return out;
}

// Nested values append to the same string, so no temporary is built per level.
void Value::append_text(std::string& out) const {
    switch (kind_) {
    case ValueKind::Null: out += "null"; break;
    case ValueKind::Bool: out += p_.b ? "true" : "false"; break;
    case ValueKind::Integer: base::append_integer(out, p_.i); break;
    case ValueKind::Float: base::append_value_float_text(out, p_.f); break;
    case ValueKind::String:
        // Display form, not a literal: the text goes between quotes as is.
        out += '"';
        out += p_.s.view();
        out += '"';
        break;
    case ValueKind::Bytes:
        out += '<';
        base::append_integer(out, p_.y.size());
        out += " bytes>";
        break;
    case ValueKind::Array: {
        out += '[';
        bool first = true;
        for (const Value& v : *p_.a) {
            // The separator goes before each element but the first, so an empty array gives [] and
            // no comma trails.
            if (!first) out += ", ";
            first = false;
            v.append_text(out);
        }
        out += ']';
        break;
    }
    case ValueKind::Object: p_.o.append_text(out); break;
    }
}

namespace {

// An array index segment: an optional single "+", then one or more ASCII
// digits, fitting an unsigned 64-bit integer.
bool parse_index(std::string_view seg, std::uint64_t& out) noexcept {
    // Only one sign is dropped: "+" alone is then empty and "++5" fails at the second sign.
    if (!seg.empty() && seg.front() == '+') seg.remove_prefix(1);
    if (seg.empty()) return false;
    std::uint64_t v = 0;
    for (const char c : seg) {
        if (c < '0' || c > '9') return false;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying, so v * 10 + d cannot wrap. With v at 1844674407370955161, a
        // last digit 5 gives the maximum and passes, while 6 lowers the limit to
        // 1844674407370955160 and is refused.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

}  // namespace

// The result refers into this value or to the shared null, so it must not outlive a change to the
// part it points at. For "items.0.name" the loop looks up a key, then an index, then a key.
const Value& Value::resolve_path(std::string_view path) const noexcept {
    if (path.empty()) return *this;
    const Value* cur = this;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = path.find('.', start);
        const std::string_view seg =
            path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (cur->kind_ == ValueKind::Array) {
            std::uint64_t index = 0;
            if (!parse_index(seg, index) || index >= cur->p_.a->size()) return shared_null();
            cur = &(*cur->p_.a)[static_cast<std::size_t>(index)];
        } else if (cur->kind_ == ValueKind::Object) {
            // Dots always split the path, so a key that contains one cannot be reached.
            const Value* next = cur->p_.o.find(seg);
            if (!next) return shared_null();
            cur = next;
        } else {
            // A scalar, string, bytes or null has no children, yet a segment is still left to
            // resolve.
            return shared_null();
        }
        if (dot == std::string_view::npos) return *cur;
        // That empty segment is looked up as the empty key in an object and is no index in an
        // array.
        start = dot + 1;  // a trailing "." leaves one final empty segment
    }
}

namespace {

// Never destroyed, so references to it stay valid during static destruction.
union NeverDestroyedNull {
    Value value;
    constexpr NeverDestroyedNull() : value() {}
    ~NeverDestroyedNull() {}
};
// constinit demands compile-time initialisation, so the null is ready before any dynamic
// initialiser can ask for it.
constinit const NeverDestroyedNull k_shared_null;

// scratch must hold at least n / 2 values. The two recursive calls run one after the other and can
// share it.
void merge_sort(Value* first, std::size_t n, Value* scratch) {
    if (n < 2) return;
    if (n <= 16) {
        // Insertion sort for short runs: moves b before a only when b is
        // strictly less, so equal and unordered pairs keep their order.
        for (std::size_t i = 1; i < n; ++i) {
            Value v = std::move(first[i]);
            std::size_t j = i;
            while (j > 0 && Value::compare(v, first[j - 1]) == std::partial_ordering::less) {
                first[j] = std::move(first[j - 1]);
                --j;
            }
            first[j] = std::move(v);
        }
        return;
    }
    const std::size_t half = n / 2;
    merge_sort(first, half, scratch);
    merge_sort(first + half, n - half, scratch);
    for (std::size_t i = 0; i < half; ++i) scratch[i] = std::move(first[i]);
    // Only the left half was moved out. The write position equals l + (r - half), which never
    // passes r, so no unread right value is overwritten. Once the left side runs out, the
    // remaining right values are already in place.
    std::size_t l = 0, r = half, out = 0;
    while (l < half && r < n) {
        // Take from the right only when it is strictly less: stability.
        if (Value::compare(first[r], scratch[l]) == std::partial_ordering::less) {
            first[out++] = std::move(first[r++]);
        } else {
            first[out++] = std::move(scratch[l++]);
        }
    }
    while (l < half) first[out++] = std::move(scratch[l++]);
}

}  // namespace

const Value& Value::shared_null() noexcept { return k_shared_null.value; }

// The explicit span selects the span overload; passing the vector itself would call this function
// again.
void stable_sort_values(std::vector<Value>& values) { stable_sort_values(std::span<Value>(values)); }

void stable_sort_values(ValueArray& values) { stable_sort_values(std::span<Value>(values)); }

void stable_sort_values(std::span<Value> values) {
    if (values.size() < 2) return;
    // Half the length is enough, as a merge sets aside only the left half: 17 values need 8 slots.
    // Allocating before anything moves leaves the input untouched if memory runs out.
    std::vector<Value> scratch(values.size() / 2);
    merge_sort(values.data(), values.size(), scratch.data());
}

}  // namespace vantiro::core
