#pragma once
// ErrorSource: an underlying error kept as the cause of another error, apart
// from that error's own text. Callers that walk a chain of causes read each
// link's display text and its own cause; callers that inspect a cause can
// dynamic_cast to ErrorSourceOf<E>.
#include <concepts>
#include <memory>
#include <string>
#include <utility>

namespace vantiro::core {

class ErrorSource {
public:
    virtual ~ErrorSource() = default;
    // Display text of this error alone (not of its causes).
    virtual std::string to_string() const = 0;
    // The next error in the chain, if any.
    virtual const ErrorSource* source() const noexcept { return nullptr; }
};

// Any error type with `std::string to_string() const` as a cause.
template <class E>
class ErrorSourceOf final : public ErrorSource {
public:
    explicit ErrorSourceOf(E error) : error_(std::move(error)) {}
    const E& error() const noexcept { return error_; }
    std::string to_string() const override { return error_.to_string(); }
    const ErrorSource* source() const noexcept override {
        if constexpr (requires(const E& e) {
                          { e.source() } -> std::convertible_to<const ErrorSource*>;
                      }) {
            return error_.source();
        } else {
            return nullptr;
        }
    }

private:
    E error_;
};

// A cause known only by its text (an operating-system error message, a
// failed task's report).
class TextErrorSource final : public ErrorSource {
public:
    explicit TextErrorSource(std::string text, std::shared_ptr<const ErrorSource> source = nullptr)
        : text_(std::move(text)), source_(std::move(source)) {}
    std::string to_string() const override { return text_; }
    const ErrorSource* source() const noexcept override { return source_.get(); }

private:
    std::string text_;
    std::shared_ptr<const ErrorSource> source_;
};

inline std::shared_ptr<const ErrorSource> error_source_from_text(std::string text) {
    return std::make_shared<const TextErrorSource>(std::move(text));
}

template <class E>
std::shared_ptr<const ErrorSource> error_source_from(E error) {
    return std::make_shared<const ErrorSourceOf<E>>(std::move(error));
}

}  // namespace vantiro::core
