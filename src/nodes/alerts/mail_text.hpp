#pragma once
// Internet message text for the e-mail alert node: single mailboxes read
// from inputs, RFC 2047 encoded words for header texts, and a plain-text
// message with the transfer encoding its body needs.
#include <ctime>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vantiro::nodes::alerts {

struct Mailbox {
    std::string display_name;  // may be empty
    std::string address;       // user@domain
};

// One mailbox: "user@domain" or "Name <user@domain>". Errors: "Invalid
// input" (control characters such as CR or LF, or a list of several),
// "Unbalanced angle bracket", "Missing domain or user", "Invalid email user",
// "Invalid email domain".
base::Result<Mailbox, std::string> parse_mailbox(std::string_view text);

// A header text as it is when it is short printable ASCII, else as UTF-8
// "B" encoded words folded onto continuation lines; never a bare CR or LF.
std::string encode_header_text(std::string_view text);

// The message with From, To, Subject, Date, MIME-Version, Content-Type
// "text/plain; charset=utf-8" and Content-Transfer-Encoding: 7bit for ASCII
// with lines of at most 76 characters, else base64. Lines end with CRLF.
std::string build_plain_message(const Mailbox& from, const Mailbox& to, std::string_view subject,
                                std::string_view body, std::time_t now);

}  // namespace vantiro::nodes::alerts
