// The syntax checks of CodeValidationNode. Rust, JavaScript and Python get a
// bracket-and-quote balance scan (no tokenizer: comments and template
// strings are not recognised); JSON, YAML and TOML are read by real readers.
#include <exception>

#include <fmt/format.h>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include "base/json/codec.hpp"
#include "base/text/utf8.hpp"
#include "core/value_json.hpp"
#include "nodes/code/code_nodes.hpp"

namespace vantiro::nodes::code {
namespace {

// Builds the line, column and message object that the node's errors and warnings ports carry.
// Positions are cast because a Value holds signed 64-bit integers.
Value issue_record(std::size_t line, std::size_t column, std::string message) {
    ValueMap m;
    m.insert_or_assign(std::string_view("line"), Value(static_cast<std::int64_t>(line)));
    m.insert_or_assign(std::string_view("column"), Value(static_cast<std::int64_t>(column)));
    m.insert_or_assign(std::string_view("message"), Value(std::move(message)));
    return Value(std::move(m));
}

// For the readers that stop at their first problem; the delimiter scan collects several instead.
CheckOutcome one_error(std::size_t line, std::size_t column, std::string message) {
    CheckOutcome out;
    out.errors.push_back(issue_record(line, column, std::move(message)));
    return out;
}

// Deeper YAML than this is refused before the reader recurses into it.
constexpr std::size_t kYamlNesting = 128;

// The deepest flow-collection nesting of a YAML text, outside quotes and
// comments; block nesting is bounded by the reader's own recursion guard.
std::size_t yaml_flow_depth(std::string_view text) {
    // depth follows the open brackets, deepest keeps the maximum: "[a, {b: [c]}]" climbs to 3 and
    // returns 3 although depth ends at 0.
    std::size_t depth = 0, deepest = 0;
    char quote = 0;
    bool comment = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (comment) {
            if (c == '\n') comment = false;
            continue;
        }
        if (quote != 0) {
            // A backslash escapes only inside double quotes. The doubled quote in 'it''s' closes
            // and at once reopens the string, so it needs no case of its own.
            if (quote == '"' && c == '\\') ++i;
            else if (c == quote) quote = 0;
            continue;
        }
        // A # opens a comment only at the start or after white space, so the one in a#b is plain
        // text.
        if (c == '#' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t' || text[i - 1] == '\n')) comment = true;
        else if (c == '"' || c == '\'') quote = c;
        else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
        else if ((c == ']' || c == '}') && depth > 0) --depth;
    }
    return deepest;
}

}  // namespace

// Pushes each opener with its line and matches closers against the top. Quoted text is skipped,
// and a string may run over several lines.
CheckOutcome check_delimiters(std::string_view code) {
    CheckOutcome out;
    std::size_t line = 1;
    bool in_string = false, escape = false;
    char quote = 0;
    std::vector<std::pair<char, std::size_t>> stack;
    for (char c : code) {
        if (escape) {
            // Uses up exactly one character after a backslash, so an escaped quote does not end
            // the string.
            escape = false;
        } else if (in_string) {
            if (c == '\\') escape = true;
            else if (c == quote) in_string = false;
        } else if (c == '"' || c == '\'') {
            in_string = true;
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            stack.emplace_back(c, line);
        } else if (c == ')' || c == ']' || c == '}') {
            const char opener = c == ')' ? '(' : c == ']' ? '[' : '{';
            if (stack.empty()) {
                const char* what = c == ')' ? "parenthesis" : c == ']' ? "bracket" : "brace";
                out.errors.push_back(issue_record(line, 1, fmt::format("Unexpected closing {} '{}'", what, c)));
            } else {
                const char top = stack.back().first;
                // Popped even on a mismatch. "(]" therefore gives one error, not a second one for
                // an unclosed '('.
                stack.pop_back();
                if (top != opener) {
                    out.errors.push_back(issue_record(
                        line, 1, fmt::format("Mismatched bracket: expected closing for '{}', got '{}'", top, c)));
                }
            }
        }
        // Kept outside the branches so that newlines inside strings or after a backslash are
        // counted too.
        if (c == '\n') ++line;
    }
    if (in_string) out.errors.push_back(issue_record(line, 1, "Unclosed string literal"));
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        out.errors.push_back(issue_record(it->second, 1, fmt::format("Unclosed bracket '{}'", it->first)));
    }
    return out;
}

// Adds an indentation check to the delimiter scan. The first indented line sets the expected
// character, and only the first character of later lines is compared with it.
CheckOutcome check_python_syntax(std::string_view code) {
    CheckOutcome out = check_delimiters(code);
    char indent = 0;
    std::size_t number = 0, at = 0;
    while (at < code.size()) {
        std::size_t end = code.find('\n', at);
        const bool last = end == std::string_view::npos;
        std::string_view line = code.substr(at, last ? std::string_view::npos : end - at);
        if (!last && line.ends_with('\r')) line.remove_suffix(1);
        ++number;
        // Moves past the newline, or to the end of the text for a last line without one, which
        // stops the loop.
        at = last ? code.size() : end + 1;
        if (base::trim_white_space(line).empty()) continue;
        const char first = line.front();
        if (first != ' ' && first != '\t') continue;
        if (indent == 0) {
            indent = first;
        } else if (first != indent) {
            out.warnings.push_back(issue_record(number, 1, "Mixed tabs and spaces in indentation"));
            // One warning is enough; it does not make the code invalid.
            break;
        }
    }
    return out;
}

CheckOutcome check_json_syntax(std::string_view code) {
    auto parsed = base::json::from_json<Value>(code);
    if (parsed) return {};
    const auto& e = parsed.error();
    return one_error(e.line, e.column, e.to_string());
}

CheckOutcome check_yaml_syntax(std::string_view code) {
    // Must come before LoadAll, which would recurse into the nesting. 128 levels pass, 129 are
    // refused.
    if (yaml_flow_depth(code) > kYamlNesting) {
        return one_error(1, 1, fmt::format("nesting deeper than {} levels", kYamlNesting));
    }
    try {
        // Loads all documents just to count them; a stream holding more than one is reported as an
        // error.
        const auto docs = YAML::LoadAll(std::string(code));
        if (docs.size() > 1) return one_error(1, 1, "deserializing from YAML containing more than one document is not supported");
    } catch (const std::exception& e) {
        return one_error(1, 1, e.what());
    }
    return {};
}

CheckOutcome check_toml_syntax(std::string_view code) {
    try {
        (void)toml::parse(code);
    } catch (const toml::parse_error& e) {
        // Lines in the other records start at 1, so an unset position of 0 is raised to 1.
        const auto line = e.source().begin.line;
        return one_error(line == 0 ? 1 : line, 1, std::string(e.description()));
    }
    return {};
}

}  // namespace vantiro::nodes::code
