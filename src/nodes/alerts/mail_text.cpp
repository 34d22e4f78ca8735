/*
 * Turns the text of one mailbox into a checked name and address, and turns two mailboxes, a
 * subject and a body into a finished message string. Parsing refuses control characters before it
 * looks at structure, then checks user and domain byte by byte. Building encodes header texts that
 * are not short printable ASCII, and brings the body to CRLF line ends before it picks the
 * transfer encoding, because that choice depends on the final line lengths. The functions share no
 * state. The builder copies addresses as given, so checking them is the parser's job.
 */
#include "nodes/alerts/mail_text.hpp"

#include <algorithm>

#include "base/text/encoding.hpp"

namespace vantiro::nodes::alerts {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool atext(unsigned char c) {
    if (c >= 0x80) return true;  // internationalised local parts
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // A dot passes here because this test sees one character at a time; valid_user decides where
    // dots may stand. Quotes, spaces and @ are absent, so quoted local parts are refused.
    return std::string_view("!#$%&'*+-/=?^_`{|}~.").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_user(std::string_view user) {
    // The 64 limit counts bytes, so a user in non-ASCII letters reaches it with fewer characters.
    if (user.empty() || user.size() > 64 || user.front() == '.' || user.back() == '.') return false;
    if (user.find("..") != std::string_view::npos) return false;
    return std::all_of(user.begin(), user.end(), [](char c) { return atext(static_cast<unsigned char>(c)); });
}

bool valid_domain(std::string_view domain) {
    // A bracketed literal skips the label rules below; its characters are checked but not their
    // arrangement. "[]" is too short for this branch and then fails below on the bracket.
    if (domain.size() > 2 && domain.front() == '[' && domain.back() == ']') {
        const std::string_view inner = domain.substr(1, domain.size() - 2);
        return std::all_of(inner.begin(), inner.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' ||
                   c == ':' || c == 'v' || c == 'V' || c == '6';
        });
    }
    if (domain.empty() || domain.size() > 253) return false;
    // Length of the label being read. Finding it zero at a dot catches a leading or doubled dot.
    std::size_t label = 0;
    for (std::size_t i = 0; i < domain.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(domain[i]);
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool ok = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-';
        // The count rises only for an accepted character, so a label of 63 bytes passes and the
        // 64th byte fails.
        if (!ok || ++label > 63) return false;
    }
    // A trailing dot leaves the count at zero and is refused. A single label without dots is
    // accepted.
    return label != 0;
}

bool plain_ascii(std::string_view s) {
    // Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they exceed
    // 0x7E).
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// Splits UTF-8 text into pieces of at most `limit` bytes without cutting a
// character.
std::vector<std::string_view> utf8_chunks(std::string_view text, std::size_t limit) {
    // The pieces are views into the caller's text, which must outlive them. The limit must be at
    // least 1, or the loop would never shorten the text.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        // If the cut would fall on a continuation byte, it moves back to the start of that
        // character. With limit 45 and a three-byte character at offsets 44 to 46, the first piece
        // is 44 bytes long.
        std::size_t n = std::min(limit, text.size());
        while (n < text.size() && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
        // Reached when every byte back to the start is a continuation byte, as in malformed input.
        // Cutting at the limit anyway keeps the loop moving.
        if (n == 0) n = std::min(limit, text.size());
        out.push_back(text.substr(0, n));
        text.remove_prefix(n);
    }
    return out;
}

std::string date_text(std::time_t now) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    // The fixed +0000 is true because gmtime_r filled the fields in UTC. Day and month names
    // follow the process's C locale, which gives English names by default. Time 0 becomes "Thu, 01
    // Jan 1970 00:00:00 +0000".
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    return buf;
}

std::string mailbox_text(const Mailbox& m) {
    if (m.display_name.empty()) return m.address;
    std::string name;
    if (plain_ascii(m.display_name)) {
        name = "\"";
        for (char c : m.display_name) {
            // Inside a quoted string these two characters need a backslash; otherwise a quote in
            // the name would end the string early.
            if (c == '"' || c == '\\') name += '\\';
            name += c;
        }
        name += '"';
    } else {
        // Left without quotes, because mail readers do not decode an encoded word inside a quoted
        // string.
        name = encode_header_text(m.display_name);
    }
    return name + " <" + m.address + ">";
}

}  // namespace

base::Result<Mailbox, std::string> parse_mailbox(std::string_view text) {
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Refusing CR and LF keeps a mailbox from adding header lines of its own. Tabs are refused
        // here too.
        if (u < 0x20 || u == 0x7F) return base::unexpected(std::string("Invalid input"));
    }
    text = trim(text);
    Mailbox box;
    std::string_view address = text;
    const std::size_t open = text.find('<');
    const std::size_t close = text.find('>');
    if (open != std::string_view::npos || close != std::string_view::npos) {
        // Both brackets must be present once, in order, with the closing one last. The test
        // ignores quotes, so a bracket inside a quoted name is refused as well.
        if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
            close != text.size() - 1 || text.find('<', open + 1) != std::string_view::npos ||
            text.find('>', close + 1) != std::string_view::npos) {
            return base::unexpected(std::string("Unbalanced angle bracket"));
        }
        std::string_view name = trim(text.substr(0, open));
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
        // A comma outside quotes suggests a list of mailboxes. The raw text is searched because
        // the name has already lost its outer quotes.
        if (name.find(',') != std::string_view::npos && text.substr(0, open).find('"') == std::string_view::npos) {
            return base::unexpected(std::string("Invalid input"));
        }
        box.display_name = std::string(name);
        address = trim(text.substr(open + 1, close - open - 1));
    }
    if (address.find(',') != std::string_view::npos || address.find(' ') != std::string_view::npos) {
        return base::unexpected(std::string("Invalid input"));
    }
    // Splitting at the last @ leaves an earlier one in the user part, where atext refuses it.
    const std::size_t at = address.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) {
        return base::unexpected(std::string("Missing domain or user"));
    }
    if (!valid_user(address.substr(0, at))) return base::unexpected(std::string("Invalid email user"));
    if (!valid_domain(address.substr(at + 1))) return base::unexpected(std::string("Invalid email domain"));
    box.address = std::string(address);
    return box;
}

std::string encode_header_text(std::string_view text) {
    // Text containing "=?" is encoded even when short and plain, since a reader could take it for
    // an encoded word.
    if (plain_ascii(text) && text.size() <= 70 && text.find("=?") == std::string_view::npos) return std::string(text);
    std::string out;
    // 45 bytes of text make 60 base64 characters: each encoded word stays
    // within the 75 characters a word may have.
    for (std::string_view piece : utf8_chunks(text, 45)) {
        // Each further word starts on a continuation line. Readers drop the white space between
        // neighbouring encoded words, so the pieces join without a gap.
        if (!out.empty()) out += "\r\n ";
        out += "=?UTF-8?B?";
        out += base::base64_encode(base::as_bytes(piece));
        out += "?=";
    }
    return out;
}

std::string build_plain_message(const Mailbox& from, const Mailbox& to, std::string_view subject,
                                std::string_view body, std::time_t now) {
    // Lines end with CRLF whatever the input used.
    std::string normal;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\r') {
            normal += "\r\n";
            if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
        } else if (body[i] == '\n') {
            normal += "\r\n";
        } else {
            normal += body[i];
        }
    }
    bool seven_bit = true;
    std::size_t line = 0;
    for (std::size_t i = 0; i < normal.size() && seven_bit; ++i) {
        const auto c = static_cast<unsigned char>(normal[i]);
        if (c == '\r' || c == '\n') {
            line = 0;
            continue;
        }
        // A line of exactly 76 characters keeps 7bit; the 77th, a NUL or a non-ASCII byte switches
        // the whole body to base64.
        if (c >= 0x80 || c == 0 || ++line > 76) seven_bit = false;
    }
    std::string out;
    out += "From: " + mailbox_text(from) + "\r\n";
    out += "To: " + mailbox_text(to) + "\r\n";
    out += "Subject: " + encode_header_text(subject) + "\r\n";
    out += "Date: " + date_text(now) + "\r\n";
    out += "MIME-Version: 1.0\r\n";
    out += "Content-Type: text/plain; charset=utf-8\r\n";
    if (seven_bit) {
        out += "Content-Transfer-Encoding: 7bit\r\n\r\n";
        out += normal;
        // Only the 7bit form gains a final line end. Base64 carries the body without one, so
        // decoding gives exactly the normalised text.
        if (!normal.empty() && !normal.ends_with("\r\n")) out += "\r\n";
    } else {
        out += "Content-Transfer-Encoding: base64\r\n\r\n";
        const std::string b64 = base::base64_encode(base::as_bytes(normal));
        for (std::size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + "\r\n";
    }
    return out;
}

}  // namespace vantiro::nodes::alerts
