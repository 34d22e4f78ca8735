#pragma once
// Percent-encoding of one URL component (a path segment, a query value): the
// unreserved characters of RFC 3986 (A-Z a-z 0-9 - . _ ~) are copied, every
// other byte is written "%XX" with upper-case hex digits, so the result can
// never add a segment, a parameter or a fragment.
#include <string>
#include <string_view>

namespace vantiro::base::http {

std::string percent_encode_component(std::string_view text);

}  // namespace vantiro::base::http
