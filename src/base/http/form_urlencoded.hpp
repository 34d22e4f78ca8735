#pragma once
// The application/x-www-form-urlencoded serializer of the WHATWG URL
// standard: pairs written "name=value" and joined by "&"; ASCII letters,
// digits, "*", "-", "." and "_" are copied, a space becomes "+", and every
// other byte is written "%XX" with upper-case hex digits.
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vantiro::base::http {

using FormPair = std::pair<std::string_view, std::string_view>;

// Appends one encoded name or value.
void append_form_component(std::string& out, std::string_view text);
// Appends the pairs, each after "&" unless `out` is empty at that point.
void append_form_pairs(std::string& out, std::span<const FormPair> pairs);

}  // namespace vantiro::base::http
