/*
 * Formats a numeric status by scanning a small constant table of codes and phrases; the number
 * itself is printed from the argument in both outcomes.
 */
#include "base/http/status_text.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vantiro::base::http {

std::string status_text(long status) {
    // Codes are unique here, so the order of the rows does not affect the result. A code without a
    // row, such as 418, falls through the loop and gives "418".
    static constexpr std::pair<long, std::string_view> kReasons[] = {
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"},
        {301, "Moved Permanently"}, {302, "Found"}, {304, "Not Modified"}, {307, "Temporary Redirect"},
        {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {408, "Request Timeout"},
        {409, "Conflict"}, {413, "Payload Too Large"}, {415, "Unsupported Media Type"},
        {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
    for (const auto& [code, reason] : kReasons) {
        if (code == status) return fmt::format("{} {}", status, reason);
    }
    return fmt::format("{}", status);
}

}  // namespace vantiro::base::http
