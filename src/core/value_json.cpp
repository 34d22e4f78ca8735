#include "core/value_json.hpp"

#include "base/exit_safe_thread_local.hpp"

#include <cmath>
#include <cstring>
#include <memory>
#include <iterator>
#include <span>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/any_reader.hpp"
#include "base/json/writer.hpp"
#include "base/text/encoding.hpp"
#include "base/text/number_text.hpp"

namespace vantiro::core {

using base::unexpected;
using base::json::JResult;
using base::json::Number;
using base::json::Reader;

void write_value_json(std::string& out, const Value& v) {
    switch (v.kind()) {
        case ValueKind::Null: out += "null"; return;
        case ValueKind::Bool: out += v.as_bool() ? "true" : "false"; return;
        case ValueKind::Integer: fmt::format_to(std::back_inserter(out), "{}", v.as_int()); return;
        case ValueKind::Float: {
            double d = v.as_float();
            if (!std::isfinite(d)) {
                out += "null";
            } else {
                base::append_json_float(out, d);
            }
            return;
        }
        case ValueKind::String: base::json::write_string(out, v.as_string()); return;
        case ValueKind::Bytes:
            out += '"';
            base::append_base64(out, v.as_bytes());
            out += '"';
            return;
        case ValueKind::Array: {
            out += '[';
            bool first = true;
            for (const auto& item : v.as_array()) {
                if (!first) out += ',';
                first = false;
                write_value_json(out, item);
            }
            out += ']';
            return;
        }
        case ValueKind::Object: write_value_map_json(out, v.as_object()); return;
    }
}

void write_value_map_json(std::string& out, const ValueMap& m) {
    out += '{';
    bool first = true;
    for (const auto& entry : m) {
        if (!first) out += ',';
        first = false;
        base::json::write_string(out, std::string_view(entry.first));
        out += ':';
        write_value_json(out, entry.second);
    }
    out += '}';
}

namespace {

Value value_of_number(const Number& n) {
    switch (n.kind) {
        case Number::Kind::U64:
            if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return Value(static_cast<std::int64_t>(n.u));
            }
            return Value(static_cast<double>(n.u));
        case Number::Kind::I64: return Value(n.i);
        case Number::Kind::F64: return Value(n.f);
    }
    return Value();
}

// Object keys, and many short texts (kinds, names, flags), repeat across the
// records of one document and across documents; sharing one text per
// distinct short text saves an allocation per occurrence. Direct-mapped and
// per thread, so memory stays bounded whatever the documents hold. A key is
// kept from its second sighting on: keys seen once (identifiers used as keys)
// neither evict the recurring ones nor cost a visit to the text they would
// replace. Each slot keeps the key's first and last eight bytes, so a
// mismatch, and for a key of up to 16 bytes a match too, is found without
// touching the kept text.
class TextCache {
public:
    SharedText get(std::string_view key) {
        const std::size_t n = key.size();
        if (n > kMaxBytes) return SharedText(key);
        const Words w = words(key);
        const std::uint64_t h = ((w.head * 0x9E3779B97F4A7C15ull) ^ ((w.tail + n) * 0xC2B2AE3D27D4EB4Full));
        Slot& slot = slots_[h >> (64 - kSlotBits)];
        // Up to 16 bytes the two words are the whole key, so a hit needs no
        // visit to the kept text.
        if (slot.size == n && slot.head == w.head && slot.tail == w.tail &&
            (n <= 16 || std::memcmp(slot.kept.data(), key.data(), n) == 0)) {
            return slot.kept;
        }
        const auto seen = static_cast<std::uint32_t>(h >> 16) | 1;  // never 0, the empty mark
        if (slot.seen != seen) {
            slot.seen = seen;
            return SharedText(key);
        }
        slot.kept = SharedText(key);
        slot.size = static_cast<std::uint32_t>(n);
        slot.head = w.head;
        slot.tail = w.tail;
        return slot.kept;
    }

private:
    static constexpr std::size_t kMaxBytes = 64;
    static constexpr int kSlotBits = 10;

    struct Words {
        std::uint64_t head = 0;
        std::uint64_t tail = 0;
    };
    // Two words that, with the length, tell apart every two texts of up to
    // 16 bytes: overlapping loads within the text, never past its end.
    static Words words(std::string_view key) {
        const char* p = key.data();
        const std::size_t n = key.size();
        Words w;
        if (n >= 8) {
            std::memcpy(&w.head, p, 8);
            std::memcpy(&w.tail, p + n - 8, 8);
        } else if (n >= 4) {
            std::uint32_t lo, hi;
            std::memcpy(&lo, p, 4);
            std::memcpy(&hi, p + n - 4, 4);
            w.head = lo | (std::uint64_t{hi} << 32);
        } else if (n > 0) {
            w.head = std::uint64_t{static_cast<unsigned char>(p[0])} |
                     std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 |
                     std::uint64_t{static_cast<unsigned char>(p[n - 1])} << 16;
        }
        return w;
    }

    // Half a cache line.
    struct Slot {
        std::uint64_t head = 0;
        std::uint64_t tail = 0;
        std::uint32_t seen = 0;                  // 32 bits of the last miss's hash
        std::uint32_t size = ~std::uint32_t{0};  // none kept
        SharedText kept;
    };
    static_assert(sizeof(Slot) == 32);

    Slot slots_[std::size_t{1} << kSlotBits];
};

// Builds Values for the shared any-value reader.
struct ValueBuilder {
    using Node = Value;
    using Key = SharedText;
    using Object = ValueMap;

    TextCache& keys;
    TextCache& texts;

    void null(std::vector<Value>& out) { out.emplace_back(); }
    void boolean(std::vector<Value>& out, bool b) { out.emplace_back(b); }
    void number(std::vector<Value>& out, const Number& n) {
        switch (n.kind) {
            case Number::Kind::U64:
                if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    out.emplace_back(static_cast<std::int64_t>(n.u));
                } else {
                    out.emplace_back(static_cast<double>(n.u));
                }
                return;
            case Number::Kind::I64: out.emplace_back(n.i); return;
            case Number::Kind::F64: out.emplace_back(n.f); return;
        }
    }
    void string(std::vector<Value>& out, std::string_view s) { out.emplace_back(texts.get(s)); }
    SharedText key(std::string_view k) { return keys.get(k); }
    Value array(std::span<Value> items) {
        return Value(ValueArray(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())));
    }
    ValueMap members(std::span<SharedText> names, std::span<Value> values) {
        return ValueMap::from_columns(names, values);
    }
    Value object(ValueMap m) { return Value(std::move(m)); }
};

// Keys and string values apart, so that neither displaces the other.
struct ThreadCaches {
    TextCache keys;
    TextCache texts;
};

// Runs `read` with a builder over the calling thread's caches; after they
// were destroyed (a read from a thread_local destructor at the thread's
// exit), over caches of its own.
template <class Read>
auto with_value_builder(Read read) {
    if (ThreadCaches* caches = base::exit_safe_thread_local<ThreadCaches>()) {
        ValueBuilder b{caches->keys, caches->texts};
        return read(b);
    }
    auto own = std::make_unique<ThreadCaches>();
    ValueBuilder b{own->keys, own->texts};
    return read(b);
}

}  // namespace

JResult<Value> read_value_json(Reader& r) {
    return with_value_builder([&](ValueBuilder& b) { return base::json::read_any(r, b); });
}

JResult<ValueMap> read_value_map_json(Reader& r) {
    return with_value_builder([&](ValueBuilder& b) { return base::json::read_any_object(r, b, "a map"); });
}

Value value_from_json_value(const base::json::JsonValue& v) {
    using K = base::json::JsonValue::Kind;
    switch (v.kind()) {
        case K::Null: return Value();
        case K::Bool: return Value(v.as_bool());
        case K::Number: return value_of_number(v.as_number());
        case K::String: return Value(SharedText(v.as_string()));
        case K::Array: {
            ValueArray items;
            items.reserve(v.as_array().size());
            for (const auto& item : v.as_array()) items.push_back(value_from_json_value(item));
            return Value(std::move(items));
        }
        case K::Object: return Value(*value_map_from_json_value(v));
    }
    return Value();
}

JResult<ValueMap> value_map_from_json_value(const base::json::JsonValue& v) {
    if (v.kind() != base::json::JsonValue::Kind::Object) {
        return unexpected(base::json::invalid_type(v.unexpected(), "a map"));
    }
    std::vector<std::pair<SharedText, Value>> entries;
    entries.reserve(v.as_object().size());
    for (const auto& [k, item] : v.as_object()) entries.emplace_back(SharedText(k), value_from_json_value(item));
    return ValueMap(std::move(entries));
}

}  // namespace vantiro::core
