#pragma once
// A text that holds a secret (a client secret, a PKCE verifier, an access,
// refresh or ID token). Every buffer it ever used is overwritten with zeros
// before it goes back to the allocator: heap buffers through the wiping
// allocator (so a buffer given up when the text grows is wiped too), the
// inline buffer of short texts when the object is destroyed, cleared or
// moved from.
//
// The inner allocator is a parameter so that tests can see what reaches it.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/crypto/secret.hpp"

namespace vantiro::base::crypto {

// Wipes each buffer, then hands it to `Inner`.
template <class Inner = std::allocator<char>>
struct WipingAllocator : Inner {
    using value_type = typename std::allocator_traits<Inner>::value_type;
    template <class U>
    struct rebind {
        using other = WipingAllocator<typename std::allocator_traits<Inner>::template rebind_alloc<U>>;
    };

    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>& other) noexcept : Inner(static_cast<const U&>(other)) {}

    void deallocate(value_type* p, std::size_t n) noexcept {
        wipe(p, n * sizeof(value_type));
        Inner::deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>& other) const noexcept {
        return static_cast<const Inner&>(*this) == static_cast<const U&>(other);
    }
};

template <class Inner = std::allocator<char>>
class BasicSecretString {
public:
    using Text = std::basic_string<char, std::char_traits<char>, WipingAllocator<Inner>>;

    BasicSecretString() = default;
    explicit BasicSecretString(std::string_view text) : text_(text.data(), text.size()) {}
    BasicSecretString(const BasicSecretString& other) : text_(other.text_) {}
    BasicSecretString(BasicSecretString&& other) noexcept : text_(std::move(other.text_)) { other.clear(); }
    BasicSecretString& operator=(const BasicSecretString& other) {
        if (this != &other) {
            clear();
            text_ = other.text_;
        }
        return *this;
    }
    BasicSecretString& operator=(BasicSecretString&& other) noexcept {
        if (this != &other) {
            clear();
            text_ = std::move(other.text_);
            other.clear();
        }
        return *this;
    }
    ~BasicSecretString() { wipe(text_.data(), text_.capacity()); }

    std::string_view view() const noexcept { return text_; }
    std::size_t size() const noexcept { return text_.size(); }
    bool empty() const noexcept { return text_.empty(); }
    // Wipes the whole buffer (the unused tail too) and empties the text.
    void clear() noexcept {
        wipe(text_.data(), text_.capacity());
        text_.clear();
    }

    friend bool operator==(const BasicSecretString& a, const BasicSecretString& b) noexcept {
        return a.view() == b.view();
    }

private:
    Text text_;
};

using SecretString = BasicSecretString<>;

}  // namespace vantiro::base::crypto
