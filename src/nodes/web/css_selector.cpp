/*
 * Parses CSS selector text into a small tree and tests Gumbo elements against it. SelectorParser
 * reads the text in one pass with a single offset and reports the first error as a message. The
 * result is a list of complex selectors, each a chain of compounds stored right to left, because
 * matching starts at the tested element and walks to its ancestors or earlier siblings.
 * matches_list, matches_complex, matches_compound and matches_pseudo call one another in a circle,
 * since :not() and :is() hold selector lists of their own. Matching only reads the document tree.
 */
#include "nodes/web/css_selector.hpp"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "nodes/web/html_document.hpp"

namespace vantiro::nodes::web {

namespace {

std::string lower(std::string_view s) { return ascii_lowered(s); }

// Serves both the selector text and the splitting of class lists. Vertical tab is not included,
// unlike in std::isspace.
bool is_css_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Setting bit 0x20 folds upper-case letters onto lower-case ones. Bytes from 0x80 up are accepted,
// so UTF-8 names pass byte by byte; the parameter is unsigned because a plain char could be
// negative there.
bool is_name_start(unsigned char c) { return c == '_' || c >= 0x80 || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
bool is_name_char(unsigned char c) { return is_name_start(c) || c == '-' || (c >= '0' && c <= '9'); }

// an+b
struct Nth {
    // The step `a` and the offset `b`; either may be negative. "odd" is 2 and 1, and a plain 3 is
    // 0 and 3.
    std::int64_t a = 0;
    std::int64_t b = 0;
    // Whether position `n` (1-based) is a + k*b for some k >= 0.
    bool holds(std::int64_t pos) const {
        // Without a step only position b itself fits; this also keeps zero out of the division
        // below.
        if (a == 0) return pos == b;
        const std::int64_t diff = pos - b;
        // True when pos equals a*k + b for a whole k of zero or more. For 2n+1, position 3 gives
        // diff 2 and k 1. For -n+3, position 2 gives -1 / -1 = 1 and fits, while position 4 gives
        // 1 / -1 = -1 and does not.
        return diff % a == 0 && diff / a >= 0;
    }
};

enum class AttrOp : std::uint8_t { Exists, Equals, Includes, DashMatch, Prefix, Suffix, Substring };

// For Exists the value stays empty and is not looked at.
struct AttributeTest {
    std::string name;  // lower case
    AttrOp op = AttrOp::Exists;
    std::string value;
    bool ignore_case = false;
};

// :first-child and its like have no kind here; the parser turns them into the Nth kinds with a
// fixed position of 1.
enum class Pseudo : std::uint8_t {
    Root, Empty, NthChild, NthLastChild, NthOfType, NthLastOfType, OnlyChild, OnlyOfType, Not, Is
};

// `nth` matters for the four Nth kinds and `inner` for Not and Is. ComplexSelector is still
// incomplete here, which std::vector allows as long as the type is completed before the vector's
// members are used.
struct PseudoTest {
    Pseudo kind;
    Nth nth{};
    std::vector<ComplexSelector> inner{};
};

// An element must pass every test held here. With no tests at all it stands for "*".
struct Compound {
    std::optional<std::string> type;  // lower case; none is any element
    std::vector<std::string> ids;
    std::vector<std::string> classes;
    std::vector<AttributeTest> attributes;
    std::vector<PseudoTest> pseudos;
};

}  // namespace

struct ComplexSelector {
    // parts[0] is the rightmost compound; combinators[i] joins parts[i] to
    // parts[i + 1] (its left neighbour): ' ', '>', '+' or '~'.
    std::vector<Compound> parts;
    // One shorter than parts. For "a > b c" the parts are c, b, a and the combinators are ' ' then
    // '>'.
    std::vector<char> combinators;
};

namespace {

// Declared early because matches_list needs it, while its body reaches matches_list again through
// the pseudo-classes.
bool matches_complex(const ComplexSelector& s, const GumboNode* e, std::size_t from = 0);

bool matches_list(const std::vector<ComplexSelector>& list, const GumboNode* e) {
    for (const auto& s : list) {
        if (matches_complex(s, e)) return true;
    }
    return false;
}

// Skips text and comments between elements. It relies on index_within_parent agreeing with the
// parent's child list.
const GumboNode* previous_element(const GumboNode* e) {
    const GumboNode* parent = e->parent;
    if (parent == nullptr) return nullptr;
    const GumboVector& siblings = child_nodes(parent);
    // Testing before the decrement makes index 0 end the loop at once, without the unsigned
    // counter wrapping.
    for (unsigned i = e->index_within_parent; i-- > 0;) {
        const auto* s = static_cast<const GumboNode*>(siblings.data[i]);
        if (is_element(s)) return s;
    }
    return nullptr;
}

// The namespace counts too, so an SVG element and an HTML element of the same name are different
// types.
bool same_type(const GumboNode* a, const GumboNode* b) {
    return a->v.element.tag_namespace == b->v.element.tag_namespace && element_name(a) == element_name(b);
}

// 1-based position among the element siblings (of the same type when asked),
// counted from the start or the end.
std::int64_t position(const GumboNode* e, bool of_type, bool from_end) {
    // An element without a parent counts as an only child.
    const GumboNode* parent = e->parent;
    if (parent == nullptr) return 1;
    const GumboVector& siblings = child_nodes(parent);
    std::int64_t pos = 0;
    std::int64_t mine = 0;
    // Runs to the last sibling even after `e` is found, because counting from the end needs the
    // total. For the first of three, pos is 3 and mine is 1, so from the end it is 3 - 1 + 1 = 3.
    for (unsigned i = 0; i < siblings.length; ++i) {
        const auto* s = static_cast<const GumboNode*>(siblings.data[i]);
        if (!is_element(s) || (of_type && !same_type(s, e))) continue;
        ++pos;
        if (s == e) mine = pos;
    }
    return from_end ? pos - mine + 1 : mine;
}

// Compares whole words between whitespace, so "btn" is not found in "btn-large". An empty token
// never matches, as empty words are skipped.
bool contains_token(std::string_view list, std::string_view token, bool ignore_case) {
    std::size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && is_css_space(list[i])) ++i;
        std::size_t j = i;
        while (j < list.size() && !is_css_space(list[j])) ++j;
        if (j > i) {
            std::string_view word = list.substr(i, j - i);
            if (ignore_case ? lower(word) == lower(token) : word == token) return true;
        }
        i = j;
    }
    return false;
}

bool matches_attribute(const AttributeTest& t, const GumboNode* e) {
    // Attribute names of HTML elements compare without case; foreign
    // elements keep theirs.
    auto found = is_html_element(e) ? attribute_value_any_case(e, t.name) : attribute_value(e, t.name);
    // The parser lower-cases the wanted name, so the exact lookup misses a foreign name such as
    // viewBox; this second lookup ignores case.
    if (!found && !is_html_element(e)) found = attribute_value_any_case(e, t.name);
    if (!found) return false;
    std::string value(*found);
    std::string wanted = t.value;
    // Both sides are folded once here, which is why the token comparison below is told not to
    // ignore case.
    if (t.ignore_case) {
        value = lower(value);
        wanted = lower(wanted);
    }
    std::string_view v = value;
    switch (t.op) {
        case AttrOp::Exists: return true;
        case AttrOp::Equals: return v == wanted;
        // A wanted value that is empty or contains whitespace cannot be a single word, so it
        // matches nothing.
        case AttrOp::Includes: return !wanted.empty() && contains_token(v, wanted, false) &&
                                      wanted.find_first_of(" \t\n\r\f") == std::string::npos;
        // "en" fits "en" and "en-US" but not "english". The length test comes first so that the
        // index stays within the value.
        case AttrOp::DashMatch: return v == wanted || (v.size() > wanted.size() && v.starts_with(wanted) &&
                                                       v[wanted.size()] == '-');
        // The empty check matters here and in the next two cases: every string starts with, ends
        // with and contains the empty string.
        case AttrOp::Prefix: return !wanted.empty() && v.starts_with(wanted);
        case AttrOp::Suffix: return !wanted.empty() && v.ends_with(wanted);
        case AttrOp::Substring: return !wanted.empty() && v.find(wanted) != std::string_view::npos;
    }
    return false;
}

bool matches_pseudo(const PseudoTest& p, const GumboNode* e) {
    switch (p.kind) {
        // The topmost element is the one with no element above it; a document node as parent does
        // not count.
        case Pseudo::Root: return parent_element(e) == nullptr;
        case Pseudo::Empty: {
            const GumboVector& children = child_nodes(e);
            for (unsigned i = 0; i < children.length; ++i) {
                const auto* c = static_cast<const GumboNode*>(children.data[i]);
                // Comments are the one kind of child allowed, so even whitespace between the tags
                // makes the element non-empty.
                if (c->type != GUMBO_NODE_COMMENT) return false;
            }
            return true;
        }
        case Pseudo::NthChild: return p.nth.holds(position(e, false, false));
        case Pseudo::NthLastChild: return p.nth.holds(position(e, false, true));
        case Pseudo::NthOfType: return p.nth.holds(position(e, true, false));
        case Pseudo::NthLastOfType: return p.nth.holds(position(e, true, true));
        // First from both ends means there is no other element sibling.
        case Pseudo::OnlyChild: return position(e, false, false) == 1 && position(e, false, true) == 1;
        case Pseudo::OnlyOfType: return position(e, true, false) == 1 && position(e, true, true) == 1;
        case Pseudo::Not: return !matches_list(p.inner, e);
        case Pseudo::Is: return matches_list(p.inner, e);
    }
    return false;
}

// The order of the tests does not change the answer, as the first failure ends the match. `e` must
// be an element node.
bool matches_compound(const Compound& c, const GumboNode* e) {
    if (c.type) {
        const std::string name = element_name(e);
        // The selector's type was lower-cased by the parser. The name of an HTML element is
        // compared as it stands, and a foreign name such as linearGradient is folded first.
        if (is_html_element(e) ? name != *c.type : lower(name) != *c.type) return false;
    }
    for (const auto& id : c.ids) {
        auto v = attribute_value(e, "id");
        if (!v || *v != id) return false;
    }
    // Each class is looked up by itself, so .a.b matches whatever the order of the two words in
    // the attribute. Case counts.
    for (const auto& cls : c.classes) {
        auto v = attribute_value(e, "class");
        if (!v || !contains_token(*v, cls, false)) return false;
    }
    for (const auto& a : c.attributes) {
        if (!matches_attribute(a, e)) return false;
    }
    for (const auto& p : c.pseudos) {
        if (!matches_pseudo(p, e)) return false;
    }
    return true;
}

// Tests parts[from] on `e`, then lets the combinator choose where to look for the next part. Calls
// from outside start at part 0; `from` grows by one per step, so the recursion is as deep as the
// selector has parts.
bool matches_complex(const ComplexSelector& s, const GumboNode* e, std::size_t from) {
    if (!matches_compound(s.parts[from], e)) return false;
    if (from + 1 == s.parts.size()) return true;
    switch (s.combinators[from]) {
        case '>': {
            const GumboNode* p = parent_element(e);
            return p != nullptr && matches_complex(s, p, from + 1);
        }
        case ' ':
            // Goes on to higher ancestors when the rest of the chain fails for a nearer one. For
            // "a > b c", the nearest b around c may not sit in an a while an outer b does. The '~'
            // case retries in the same way.
            for (const GumboNode* p = parent_element(e); p != nullptr; p = parent_element(p)) {
                if (matches_complex(s, p, from + 1)) return true;
            }
            return false;
        case '+': {
            const GumboNode* prev = previous_element(e);
            return prev != nullptr && matches_complex(s, prev, from + 1);
        }
        case '~':
            for (const GumboNode* prev = previous_element(e); prev != nullptr; prev = previous_element(prev)) {
                if (matches_complex(s, prev, from + 1)) return true;
            }
            return false;
        default: return false;
    }
}

}  // namespace

// Recursive descent over the text: list reads complex selectors, these read compounds, and :not()
// or :is() comes back to list. The methods share pos_ and leave it after what they consumed, so on
// failure it points near the problem and goes into many of the messages.
class SelectorParser {
public:
    // Keeps a view, so the text must outlive the parser. The parsed selectors own their strings.
    explicit SelectorParser(std::string_view text) : s_(text) {}

    // Reads selectors separated by commas. When nested, it stops at ')' without consuming it and
    // leaves that to pseudo_class; at the top level a ')' is an error.
    base::Result<std::vector<ComplexSelector>, std::string> list(bool nested) {
        std::vector<ComplexSelector> out;
        while (true) {
            skip_space();
            // Checked after a comma as well, so "a," and "a,,b" fail instead of giving an empty
            // alternative.
            if (at_end() || peek() == ',' || (nested && peek() == ')')) {
                return fail(at_end() ? "expected a selector at the end of the text"
                                     : fmt::format("expected a selector at offset {}", pos_));
            }
            auto complex = complex_selector(nested);
            if (!complex) return base::unexpected(std::move(complex.error()));
            out.push_back(std::move(*complex));
            skip_space();
            if (!at_end() && peek() == ',') {
                ++pos_;
                continue;
            }
            return out;
        }
    }

    bool at_end() const { return pos_ >= s_.size(); }
    // Has no bounds check, so callers test at_end first.
    char peek() const { return s_[pos_]; }
    std::size_t pos() const { return pos_; }

private:
    using Fail = base::Unexpected<std::string>;
    static Fail fail(std::string message) { return base::unexpected(std::move(message)); }

    void skip_space() {
        while (!at_end() && is_css_space(peek())) ++pos_;
    }

    // A CSS identifier with escapes, or nothing when none starts here.
    std::optional<std::string> identifier() {
        // Kept so that a failed attempt puts the position back, which lets callers try something
        // else at the same place.
        const std::size_t start = pos_;
        std::string out;
        if (!at_end() && peek() == '-') {
            out += '-';
            ++pos_;
        }
        if (at_end()) {
            pos_ = start;
            return std::nullopt;
        }
        const auto first = static_cast<unsigned char>(peek());
        // Two leading hyphens are enough to start a name. A single one needs a letter, underscore,
        // non-ASCII byte or escape after it, so "-5" is no identifier.
        if (first == '-' && out.size() == 1) {
            out += '-';
            ++pos_;
        } else if (first == '\\' && pos_ + 1 < s_.size()) {
            ++pos_;
            escape(out);
        } else if (is_name_start(first)) {
            out += static_cast<char>(first);
            ++pos_;
        } else {
            pos_ = start;
            return std::nullopt;
        }
        name_chars(out);
        return out;
    }

    // After a backslash: hex digits (up to six, one following space eaten) or
    // the next character itself.
    void escape(std::string& out) {
        // The caller has already passed the backslash and made sure a character follows, since
        // this test reads it straight away.
        auto is_hex = [](char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); };
        if (is_hex(peek())) {
            std::uint32_t code = 0;
            int digits = 0;
            while (!at_end() && digits < 6 && is_hex(peek())) {
                const char c = peek();
                code = code * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
                ++pos_;
                ++digits;
            }
            // The space ends the escape and is not part of the name: with "\31 0" the code is
            // 0x31, the digit 1, and the result is "10". Without the space, the 0 would be read as
            // another hex digit.
            if (!at_end() && is_css_space(peek())) ++pos_;
            // Zero, surrogates and codes beyond 0x10FFFF become the replacement character 0xFFFD.
            if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
            base::append_utf8(out, code);
            return;
        }
        out += peek();
        ++pos_;
    }

    // Must be called on the opening quote, which also decides the closing one; the other kind of
    // quote is ordinary text inside.
    base::Result<std::string, std::string> quoted() {
        const char quote = peek();
        ++pos_;
        std::string out;
        while (!at_end() && peek() != quote) {
            if (peek() == '\n') return fail("newline inside a quoted string");
            if (peek() == '\\') {
                ++pos_;
                if (at_end()) break;
                // A backslash before a line break continues the string on the next line and adds
                // nothing to it, while a bare line break is an error.
                if (peek() == '\n') {
                    ++pos_;
                    continue;
                }
                escape(out);
                continue;
            }
            out += peek();
            ++pos_;
        }
        if (at_end()) return fail("unclosed quoted string");
        ++pos_;
        return out;
    }

    // Collects compounds in reading order and reverses them at the end into the order
    // matches_complex expects.
    base::Result<ComplexSelector, std::string> complex_selector(bool nested) {
        std::vector<Compound> left_to_right;
        std::vector<char> combinators;
        while (true) {
            auto compound = compound_selector();
            if (!compound) return base::unexpected(std::move(compound.error()));
            left_to_right.push_back(std::move(*compound));
            const std::size_t before = pos_;
            skip_space();
            // Whitespace alone is a combinator, but only if another compound follows. Its presence
            // is noted here and judged once the next character is known, so "a , b" and "a > b" do
            // not gain a descendant step.
            const bool spaced = pos_ > before;
            if (at_end() || peek() == ',' || (nested && peek() == ')')) break;
            char comb = ' ';
            if (peek() == '>' || peek() == '+' || peek() == '~') {
                comb = peek();
                ++pos_;
                skip_space();
            } else if (!spaced) {
                // Two compounds touching without space or sign, as in "a*", are refused.
                return fail(fmt::format("unexpected '{}' at offset {}", peek(), pos_));
            }
            if (at_end()) return fail(fmt::format("a combinator '{}' with nothing after it", comb));
            combinators.push_back(comb);
        }
        ComplexSelector out;
        // Reversing both lists keeps combinators[i] between parts[i] and parts[i + 1].
        out.parts.assign(std::make_move_iterator(left_to_right.rbegin()),
                         std::make_move_iterator(left_to_right.rend()));
        out.combinators.assign(combinators.rbegin(), combinators.rend());
        return out;
    }

    // Reads an optional type or "*", then ids, classes, attribute tests and pseudo-classes in any
    // order. The type has to come first, because a name found later ends the compound.
    base::Result<Compound, std::string> compound_selector() {
        Compound c;
        bool any = false;
        // "*" leaves the type unset but counts as content, so it is a valid compound by itself.
        if (!at_end() && peek() == '*') {
            ++pos_;
            any = true;
        } else if (auto name = identifier()) {
            c.type = lower(*name);
            any = true;
        }
        while (!at_end()) {
            const char ch = peek();
            if (ch == '#') {
                ++pos_;
                auto name = hash_name();
                if (!name) return fail(fmt::format("expected a name after '#' at offset {}", pos_));
                c.ids.push_back(std::move(*name));
            } else if (ch == '.') {
                ++pos_;
                auto name = identifier();
                if (!name) return fail(fmt::format("expected a class name after '.' at offset {}", pos_));
                c.classes.push_back(std::move(*name));
            } else if (ch == '[') {
                auto attr = attribute();
                if (!attr) return base::unexpected(std::move(attr.error()));
                c.attributes.push_back(std::move(*attr));
            } else if (ch == ':') {
                auto pseudo = pseudo_class();
                if (!pseudo) return base::unexpected(std::move(pseudo.error()));
                c.pseudos.push_back(std::move(*pseudo));
            } else {
                break;
            }
            any = true;
        }
        // Without this, a stray character would give an empty compound that matches every element.
        if (!any) {
            if (at_end()) return fail("expected a selector at the end of the text");
            return fail(fmt::format("unexpected '{}' at offset {}", peek(), pos_));
        }
        return c;
    }

    // Name characters and escapes, appended to `out`.
    void name_chars(std::string& out) {
        while (!at_end()) {
            const auto c = static_cast<unsigned char>(peek());
            // A backslash at the very end of the text is not taken as an escape, so escape always
            // has a character to read.
            if (c == '\\' && pos_ + 1 < s_.size()) {
                ++pos_;
                escape(out);
            } else if (is_name_char(c)) {
                out += static_cast<char>(c);
                ++pos_;
            } else {
                break;
            }
        }
    }

    // Looser than identifier: the name may begin with a digit, so "#1a" is accepted while ".1a" is
    // not.
    std::optional<std::string> hash_name() {
        std::string out;
        name_chars(out);
        if (out.empty()) return std::nullopt;
        return out;
    }

    // Reads from '[' through ']'. A name alone gives the Exists test; otherwise an operator and a
    // value must follow.
    base::Result<AttributeTest, std::string> attribute() {
        ++pos_;  // [
        skip_space();
        AttributeTest t;
        auto name = identifier();
        if (!name) return fail(fmt::format("expected an attribute name at offset {}", pos_));
        // A namespace prefix ("xlink|href") names the prefixed attribute.
        if (!at_end() && peek() == '|' && pos_ + 1 < s_.size() && s_[pos_ + 1] != '=') {
            ++pos_;
            auto local = identifier();
            if (!local) return fail(fmt::format("expected an attribute name at offset {}", pos_));
            *name += ':' + *local;
        }
        // Folded after the prefix is joined, so "xlink|href" is stored as "xlink:href".
        t.name = lower(*name);
        skip_space();
        if (at_end()) return fail("unclosed attribute selector: missing ']'");
        if (peek() == ']') {
            ++pos_;
            return t;
        }
        // '=' stands alone, while the other operators are two characters and the second must be
        // '='. The prefix check above left "|=" untouched for this reason, so "lang|=en" is read
        // as a DashMatch on lang.
        const char op = peek();
        if (op == '=') {
            t.op = AttrOp::Equals;
            ++pos_;
        } else if ((op == '~' || op == '|' || op == '^' || op == '$' || op == '*') && pos_ + 1 < s_.size() &&
                   s_[pos_ + 1] == '=') {
            t.op = op == '~' ? AttrOp::Includes : op == '|' ? AttrOp::DashMatch : op == '^' ? AttrOp::Prefix
                   : op == '$' ? AttrOp::Suffix : AttrOp::Substring;
            pos_ += 2;
        } else {
            return fail(fmt::format("unexpected '{}' in an attribute selector at offset {}", op, pos_));
        }
        skip_space();
        if (at_end()) return fail("unclosed attribute selector: missing value and ']'");
        if (peek() == '"' || peek() == '\'') {
            auto v = quoted();
            if (!v) return base::unexpected(std::move(v.error()));
            t.value = std::move(*v);
        } else if (auto v = identifier()) {
            // An unquoted value has to be an identifier, so 5 needs quotes: [size="5"].
            t.value = std::move(*v);
        } else {
            return fail(fmt::format("expected an attribute value at offset {}", pos_));
        }
        skip_space();
        // A trailing i makes the value ignore case, and s asks for the default exact comparison.
        // After a quoted value no space is needed before the letter.
        if (!at_end() && (peek() == 'i' || peek() == 'I' || peek() == 's' || peek() == 'S')) {
            t.ignore_case = (peek() | 0x20) == 'i';
            ++pos_;
            skip_space();
        }
        if (at_end()) return fail("unclosed attribute selector: missing ']'");
        if (peek() != ']') return fail(fmt::format("unexpected '{}' in an attribute selector at offset {}", peek(), pos_));
        ++pos_;
        return t;
    }

    // Reads from ':' to the end of the name or its closing ')'. Whether '(' follows directly
    // decides which set of names is allowed, so ":nth-child" without arguments and ":root()" are
    // both unknown.
    base::Result<PseudoTest, std::string> pseudo_class() {
        ++pos_;  // :
        if (!at_end() && peek() == ':') return fail("pseudo-elements are not supported");
        auto name = identifier();
        if (!name) return fail(fmt::format("expected a pseudo-class name at offset {}", pos_));
        const std::string n = lower(*name);
        const bool call = !at_end() && peek() == '(';
        struct Simple {
            std::string_view name;
            Pseudo kind;
            Nth nth;
        };
        // The first and last forms are the Nth kinds with step 0 and offset 1, so they match
        // position 1 from the start or the end.
        static constexpr Simple kSimple[] = {
            {"root", Pseudo::Root, {}},         {"empty", Pseudo::Empty, {}},
            {"first-child", Pseudo::NthChild, {0, 1}},   {"last-child", Pseudo::NthLastChild, {0, 1}},
            {"first-of-type", Pseudo::NthOfType, {0, 1}}, {"last-of-type", Pseudo::NthLastOfType, {0, 1}},
            {"only-child", Pseudo::OnlyChild, {}},       {"only-of-type", Pseudo::OnlyOfType, {}},
        };
        if (!call) {
            for (const auto& s : kSimple) {
                if (s.name == n) return PseudoTest{s.kind, s.nth};
            }
            return fail(fmt::format("unknown pseudo-class ':{}'", *name));
        }
        ++pos_;  // (
        skip_space();
        // This kind is a placeholder; both accepted branches below overwrite it.
        PseudoTest p{Pseudo::NthChild};
        if (n == "nth-child" || n == "nth-last-child" || n == "nth-of-type" || n == "nth-last-of-type") {
            p.kind = n == "nth-child" ? Pseudo::NthChild : n == "nth-last-child" ? Pseudo::NthLastChild
                     : n == "nth-of-type" ? Pseudo::NthOfType : Pseudo::NthLastOfType;
            auto nth = nth_pattern();
            if (!nth) return base::unexpected(std::move(nth.error()));
            p.nth = *nth;
        } else if (n == "not" || n == "is" || n == "where" || n == "matches" || n == "any") {
            // Four names share one kind because they match alike; this matcher computes no
            // specificity.
            p.kind = n == "not" ? Pseudo::Not : Pseudo::Is;
            auto inner = list(true);
            if (!inner) return base::unexpected(std::move(inner.error()));
            p.inner = std::move(*inner);
        } else {
            return fail(fmt::format("unknown pseudo-class ':{}()'", *name));
        }
        skip_space();
        // Neither nth_pattern nor the nested list consumes ')', so this is the one place that
        // does. It also catches leftovers, such as the x in "2n+1x".
        if (at_end() || peek() != ')') return fail(fmt::format("missing ')' after ':{}('", *name));
        ++pos_;
        return p;
    }

    // Reads unsigned digits; the callers handle the sign. No digits and too large a number both
    // give nothing.
    std::optional<std::int64_t> integer() {
        std::int64_t v = 0;
        const std::size_t start = pos_;
        while (!at_end() && peek() >= '0' && peek() <= '9') {
            // Stops long before the value could overflow 64 bits. It leaves the position on a
            // digit, so nth_pattern finds no 'n' there and reports an error instead of assuming a
            // step of 1.
            if (v > 1'000'000'000) return std::nullopt;
            v = v * 10 + (peek() - '0');
            ++pos_;
        }
        if (pos_ == start) return std::nullopt;
        return v;
    }

    // Accepts odd, even, a plain number, or a step with 'n' and an optional signed offset. Spaces
    // are allowed around the offset's sign but not between a leading sign and what follows it.
    base::Result<Nth, std::string> nth_pattern() {
        auto bad = [this] { return fail(fmt::format("invalid an+b expression at offset {}", pos_)); };
        const std::size_t start = pos_;
        if (auto word = identifier()) {
            const std::string w = lower(*word);
            // Positions start at 1, so step 2 with offset 1 gives 1, 3, 5 and with offset 0 gives
            // 2, 4, 6.
            if (w == "odd") return Nth{2, 1};
            if (w == "even") return Nth{2, 0};
            // "n", "-n", "n-3" (an identifier may swallow "-3"): re-read by hand.
            pos_ = start;
        }
        std::int64_t sign = 1;
        if (!at_end() && (peek() == '+' || peek() == '-')) {
            sign = peek() == '-' ? -1 : 1;
            ++pos_;
        }
        auto number = integer();
        Nth nth;
        if (!at_end() && (peek() == 'n' || peek() == 'N')) {
            ++pos_;
            // A bare n counts as 1n. "-n+3" gives a = -1 and b = 3, the first three positions;
            // "n-3" gives a = 1 and b = -3.
            nth.a = sign * (number ? *number : 1);
            skip_space();
            if (!at_end() && (peek() == '+' || peek() == '-')) {
                const std::int64_t bsign = peek() == '-' ? -1 : 1;
                ++pos_;
                skip_space();
                auto b = integer();
                if (!b) return bad();
                nth.b = bsign * *b;
            }
            return nth;
        }
        // Without an 'n' the number is the offset and the step stays 0, so "+5" means position 5
        // alone.
        if (!number) return bad();
        nth.b = sign * *number;
        return nth;
    }

    // The text is never changed; pos_ is a byte offset into it, so offsets in messages count bytes
    // and not characters.
    std::string_view s_;
    std::size_t pos_ = 0;
};

// Returns either the complete list or the first error, never a partial list.
base::Result<SelectorList, std::string> SelectorList::parse(std::string_view text) {
    SelectorParser parser(text);
    auto list = parser.list(false);
    if (!list) return base::unexpected(std::move(list.error()));
    // Nothing may follow the list, so text left unread is an error rather than ignored.
    if (!parser.at_end()) return base::unexpected(fmt::format("unexpected '{}' at offset {}", parser.peek(), parser.pos()));
    SelectorList out;
    out.alternatives_ = std::move(*list);
    return out;
}

// True if at least one of the comma-separated alternatives matches. The pointer must be a non-null
// element node, because its name is read without a check of the node type.
bool SelectorList::matches(const GumboNode* element) const { return matches_list(alternatives_, element); }

// These members are defined here because ComplexSelector is complete at this point, and destroying
// or moving a vector of it needs the full type.
SelectorList::SelectorList() = default;
SelectorList::~SelectorList() = default;
SelectorList::SelectorList(SelectorList&&) noexcept = default;
SelectorList& SelectorList::operator=(SelectorList&&) noexcept = default;

}  // namespace vantiro::nodes::web
