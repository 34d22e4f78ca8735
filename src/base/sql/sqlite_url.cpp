/*
 * Parses a SQLite URL in one pass: the scheme is checked, the query split off, the path decoded,
 * and then the mode parameters applied in order. A final step settles how an in-memory target and
 * a file name combine, so the result names either a memory database or a non-empty file.
 */
#include "base/sql/sqlite_url.hpp"

#include <fmt/format.h>

namespace vantiro::sql {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // -1 lies outside the digit range 0 to 15, so the caller can tell a bad digit from a zero.
    return -1;
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text. A "%" without two hex digits after it is kept as
        // it stands, so "100%" is unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // For "%20" this is 2 * 16 + 0 = 32, a space. Decoded characters are not scanned
                // again, so "%2541" becomes "%41".
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

SqlError config(std::string message) { return SqlError(SqlErrorKind::Configuration, std::move(message)); }

}  // namespace

base::Result<SqliteTarget, SqlError> parse_sqlite_url(std::string_view url) {
    constexpr std::string_view scheme = "sqlite:";
    if (!url.starts_with(scheme)) return base::unexpected(config("not a sqlite: URL"));
    std::string_view rest = url.substr(scheme.size());
    std::string_view query;
    // The split comes before decoding, so a "%3F" in the path becomes a question mark in the file
    // name and does not start the query.
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    // Only two slashes go: "///var/db/a.db" keeps its third one and stays absolute.
    if (rest.starts_with("//")) rest.remove_prefix(2);
    SqliteTarget target;
    if (rest == ":memory:") {
        target.in_memory = true;
    } else {
        target.filename = percent_decoded(rest);
    }
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Empty pieces, as in "mode=ro&&" or a leading "&", are ignored.
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        const std::string_view key = pair.substr(0, eq);
        // A bare "mode" yields an empty value and is refused below as unknown.
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        if (key != "mode") {
            return base::unexpected(config(fmt::format("unknown query parameter `{}` while parsing connection URL", key)));
        }
        // Each file mode sets both flags, so the last of several wins. in_memory is never reset,
        // so "mode=memory&mode=ro" stays in memory.
        if (value == "ro") {
            target.read_only = true;
            target.create = false;
        } else if (value == "rw") {
            target.read_only = false;
            target.create = false;
        } else if (value == "rwc") {
            target.read_only = false;
            target.create = true;
        } else if (value == "memory") {
            target.in_memory = true;
        } else {
            return base::unexpected(config(fmt::format("unknown value {:?} for `mode`", value)));
        }
    }
    // Runs after the loop so that memory mode overrides any path and any read-only flag, whatever
    // their order in the URL.
    if (target.in_memory) {
        target.filename.clear();
        target.create = true;
        target.read_only = false;
    } else if (target.filename.empty()) {
        return base::unexpected(config("the sqlite: URL names no database file"));
    }
    return target;
}

}  // namespace vantiro::sql
