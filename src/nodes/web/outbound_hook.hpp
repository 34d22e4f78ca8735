#pragma once
// Which addresses the scraping and WebSocket nodes may connect to. Both judge
// the address they actually connect to (after resolution, and after every
// redirect of a fetch) by the policy this returns: private, loopback,
// link-local and reserved addresses are refused unless the policy lists them.
//
// The policy comes from one replaceable source so that the node library's
// allow-list setting can be plugged in; until then (and by default) nothing
// is listed.
#include <string>

#include "base/http/http_client.hpp"
#include "base/result.hpp"

namespace vantiro::nodes::web {

using OutboundPolicySource = base::Result<base::http::AddressPolicy, std::string> (*)();

// Replaces the source (null restores the default); thread-safe.
void set_outbound_policy_source(OutboundPolicySource source);

// The policy of the current source; an error text when the setting behind it
// cannot be read.
base::Result<base::http::AddressPolicy, std::string> web_outbound_policy();

}  // namespace vantiro::nodes::web
