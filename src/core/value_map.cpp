#include <algorithm>

#include "core/value.hpp"

namespace vantiro::core {

namespace {

bool key_less(const ValueMap::Entry& a, const ValueMap::Entry& b) noexcept { return a.first < b.first; }

}  // namespace

ValueMap::ValueMap(std::vector<Entry> entries) : entries_(std::move(entries)) {
    // Input that is already strictly ascending (our own JSON writer's order)
    // needs neither sorting nor deduplication.
    const auto strictly_ascending =
        std::adjacent_find(entries_.begin(), entries_.end(),
                           [](const Entry& a, const Entry& b) { return !(a.first < b.first); });
    if (strictly_ascending == entries_.end()) return;

    // Stable, so that equal keys stay in input order and the last one wins.
    // The maps of records are small: an insertion sort in place spares them
    // the merge sort's buffer.
    if (entries_.size() <= 16) {
        for (auto i = entries_.begin() + 1; i != entries_.end(); ++i) {
            if (!key_less(*i, *(i - 1))) continue;
            Entry moving = std::move(*i);
            auto j = i;
            do {
                *j = std::move(*(j - 1));
                --j;
            } while (j != entries_.begin() && key_less(moving, *(j - 1)));
            *j = std::move(moving);
        }
    } else {
        std::stable_sort(entries_.begin(), entries_.end(), key_less);
    }
    std::size_t w = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (w > 0 && entries_[w - 1].first == entries_[i].first) {
            entries_[w - 1].second = std::move(entries_[i].second);
        } else {
            if (w != i) entries_[w] = std::move(entries_[i]);
            ++w;
        }
    }
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(w), entries_.end());
}

ValueMap::ValueMap(std::initializer_list<std::pair<std::string_view, Value>> entries)
    : ValueMap([&] {
          std::vector<Entry> v;
          v.reserve(entries.size());
          for (const auto& [k, val] : entries) v.emplace_back(SharedText(k), val);
          return v;
      }()) {}

std::vector<ValueMap::Entry>::const_iterator ValueMap::lower_bound(std::string_view key) const noexcept {
    return std::lower_bound(entries_.begin(), entries_.end(), key,
                            [](const Entry& e, std::string_view k) { return e.first < k; });
}

bool ValueMap::insert_or_assign(SharedText key, Value value) {
    // Keys arriving in ascending order append without a search.
    if (entries_.empty() || entries_.back().first < key) {
        entries_.emplace_back(std::move(key), std::move(value));
        return true;
    }
    const auto it = entries_.begin() + (lower_bound(key.view()) - entries_.cbegin());
    if (it != entries_.end() && it->first == key) {
        it->second = std::move(value);
        return false;
    }
    entries_.emplace(it, std::move(key), std::move(value));
    return true;
}

bool ValueMap::insert_or_assign(std::string_view key, Value value) {
    if (entries_.empty() || entries_.back().first < key) {
        entries_.emplace_back(SharedText(key), std::move(value));
        return true;
    }
    const auto it = entries_.begin() + (lower_bound(key) - entries_.cbegin());
    if (it != entries_.end() && it->first == key) {
        it->second = std::move(value);
        return false;
    }
    entries_.emplace(it, SharedText(key), std::move(value));
    return true;
}

const Value* ValueMap::find(std::string_view key) const noexcept {
    const auto it = lower_bound(key);
    if (it == entries_.end() || !(it->first == key)) return nullptr;
    return &it->second;
}

Value* ValueMap::find(std::string_view key) noexcept {
    return const_cast<Value*>(std::as_const(*this).find(key));
}

bool ValueMap::erase(std::string_view key) {
    const auto it = lower_bound(key);
    if (it == entries_.end() || !(it->first == key)) return false;
    entries_.erase(it);
    return true;
}

std::partial_ordering ValueMap::compare(const ValueMap& a, const ValueMap& b) noexcept {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Entry& x = a.entries_[i];
        const Entry& y = b.entries_[i];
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

void ValueMap::append_text(std::string& out) const {
    out += '{';
    bool first = true;
    for (const Entry& e : entries_) {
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
