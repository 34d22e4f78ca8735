/*
 * Keeps one function pointer in an atomic, shared by all callers. The policy is not cached: each
 * request calls the current source, so a replacement takes effect from the next call.
 */
#include "nodes/web/outbound_hook.hpp"

#include <atomic>

namespace vantiro::nodes::web {
namespace {

base::Result<base::http::AddressPolicy, std::string> nothing_listed() { return base::http::AddressPolicy{}; }

std::atomic<OutboundPolicySource> g_source{nothing_listed};

}  // namespace

void set_outbound_policy_source(OutboundPolicySource source) {
    g_source.store(source != nullptr ? source : nothing_listed, std::memory_order_release);
}

base::Result<base::http::AddressPolicy, std::string> web_outbound_policy() {
    return g_source.load(std::memory_order_acquire)();
}

}  // namespace vantiro::nodes::web
