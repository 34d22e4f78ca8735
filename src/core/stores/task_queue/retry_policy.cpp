/*
 * Decides whether a failed attempt is retried and how long to wait first, and converts the policy
 * to and from JSON. The limit and the error filter must both agree to a retry; the delay is worked
 * out separately from the attempt number.
 */
#include "core/stores/task_queue/retry_policy.hpp"

#include <algorithm>

namespace vantiro::core {

base::Duration Backoff::delay_for_attempt(std::uint32_t attempt) const {
    if (attempt == 0) return {};
    using U = unsigned __int128;
    return std::visit(
        [attempt](const auto& b) -> base::Duration {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, backoff::Fixed>) {
                return b.delay;
            } else if constexpr (std::is_same_v<B, backoff::Linear>) {
                // The product is taken in 128 bits and capped afterwards.
                const U product = b.increment.total_nanos() * U{attempt};
                return base::Duration::from_nanos(std::min(product, b.cap.total_nanos()));
            } else {
                // Attempt 1 waits the base, and each later one doubles it: base 1 s at attempt 4
                // shifts by 3, giving 8 s, or 5 s under a 5 s cap. The shift stops at 31, as
                // shifting by the type's width is undefined.
                const unsigned shift = std::min<std::uint32_t>(attempt - 1, 31);
                const U product = b.base.total_nanos() << shift;
                return base::Duration::from_nanos(std::min(product, b.cap.total_nanos()));
            }
        },
        value);
}

bool RetryFilter::matches(std::string_view error) const {
    if (std::holds_alternative<retry_filter::Any>(value)) return true;
    if (std::holds_alternative<retry_filter::Never>(value)) return false;
    return error.find(std::get<retry_filter::OnSubstring>(value).needle) != std::string_view::npos;
}

std::string RetryPolicy::serialize() const { return base::json::to_json(*this); }

base::Result<RetryPolicy, std::string> RetryPolicy::deserialize(std::string_view text) {
    auto policy = base::json::from_json<RetryPolicy>(text);
    if (!policy) return base::unexpected(policy.error().to_string());
    return std::move(*policy);
}

bool RetryPolicy::allows_retry(std::uint32_t attempt, std::string_view error) const {
    // With max_retries 2, failures of attempts 1 and 2 may be retried and attempt 3 is final.
    return attempt <= max_retries && retry_on.matches(error);
}

}  // namespace vantiro::core
