/*
 * Checks and evaluates the boolean expressions of custom policy rules in one pass, without
 * building a syntax tree. The Lexer cuts the text into tokens, and the Evaluator pulls them one by
 * one and computes each value as soon as its operands are parsed. From loosest to tightest, the
 * operators are OR, AND, NOT and a single comparison; there are no parentheses. Validation runs
 * the same parser with a null context, so both entry points accept the same syntax. Tokens and
 * values are views, so the expression and the context must outlive the run.
 */
#include "enterprise/policy/expression.hpp"

#include <cmath>
#include <compare>
#include <limits>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "base/debug/debug_text.hpp"
#include "core/value_debug.hpp"

namespace vantiro::enterprise {

using core::Value;

namespace {

EnterpriseError expr_error(std::string message) {
    return EnterpriseError::of(EnterpriseError::Kind::PolicyExpression, std::move(message));
}

// --- tokens ---------------------------------------------------------------

enum class Tok : std::uint8_t { Ident, StringLit, IntLit, FloatLit, True, False, Dot, Eq, Ne, Ge, Gt, Le, Lt, And, Or, Not, Eof };

// Indexed by the value of Tok, so both lists must keep the same order. The names show up in syntax
// error messages.
constexpr std::string_view k_tok_names[] = {"Ident", "StringLit", "IntLit", "FloatLit", "True", "False",
                                            "Dot",   "Eq",        "Ne",     "Ge",       "Gt",   "Le",
                                            "Lt",    "And",       "Or",     "Not",      "Eof"};

struct Token {
    Tok kind = Tok::Eof;
    std::string_view text;  // Ident, StringLit: a view of the expression text
    std::int64_t i = 0;
    double f = 0;
};

Token tok(Tok kind, std::string_view text = {}) {
    Token t;
    t.kind = kind;
    t.text = text;
    return t;
}

std::string token_debug(const Token& t) {
    std::string out(k_tok_names[static_cast<std::size_t>(t.kind)]);
    switch (t.kind) {
        case Tok::Ident:
        case Tok::StringLit:
            out += '(';
            debug::write_text(out, t.text);
            out += ')';
            break;
        case Tok::IntLit:
            out += '(';
            debug::write_int(out, t.i);
            out += ')';
            break;
        case Tok::FloatLit:
            out += '(';
            debug::write_float(out, t.f);
            out += ')';
            break;
        default: break;
    }
    return out;
}

// Decodes the character at `pos` of valid UTF-8 text; returns its length.
std::size_t decode_utf8(std::string_view s, std::size_t pos, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    std::size_t n = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    if (pos + n > s.size()) n = s.size() - pos;  // malformed tail: take what is there
    // The mask drops the length bits of the lead byte, and each later byte adds six bits. For the
    // bytes C2 A0, n is 2 and the mask 1F, which leaves 2; then (2 << 6) | 20 hex gives A0, the
    // no-break space.
    cp = n == 1 ? b0 : b0 & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
    return n;
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Only ASCII letters count, whatever the locale; a letter outside ASCII ends a word and is then
// reported as an unexpected character.
bool is_word_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_word(char c) { return is_word_start(c) || is_digit(c); }

// Reads one token at a time, left to right.
class Lexer {
public:
    explicit Lexer(std::string_view text) : s_(text) {}

    // Returns the next token or a lexical error. At the end of the text it gives Eof on every
    // further call, which lets the parser advance past the end. An error may leave the position
    // unmoved, so callers stop at the first one.
    EnterpriseResult<Token> next() {
        const std::string_view s = s_;
        const std::size_t n = s.size();
        std::size_t& i = i_;
        while (i < n) {
            const char c = s[i];
            // The byte length of the current character, kept so that the error at the end of the
            // loop can quote a multi-byte character whole.
            std::size_t len = 1;
            if (static_cast<unsigned char>(c) < 0x80) {
                if (c == ' ' || (c >= '\t' && c <= '\r')) {
                    ++i;
                    continue;
                }
            } else {
                char32_t cp = 0;
                len = decode_utf8(s, i, cp);
                if (is_unicode_space(cp)) {
                    i += len;
                    continue;
                }
            }
            // Looks at the following byte without consuming it and is false at the end of the
            // text, so a closing '<' reads as Lt.
            auto two = [&](char next) { return i + 1 < n && s[i + 1] == next; };
            switch (c) {
                case '!':
                    if (!two('=')) return unexpected(expr_error("expected '!=' but found single '!'"));
                    i += 2;
                    return tok(Tok::Ne);
                case '=':
                    if (!two('=')) return unexpected(expr_error("expected '==' but found single '='"));
                    i += 2;
                    return tok(Tok::Eq);
                case '<': {
                    const bool eq = two('=');
                    i += eq ? 2 : 1;
                    return tok(eq ? Tok::Le : Tok::Lt);
                }
                case '>': {
                    const bool eq = two('=');
                    i += eq ? 2 : 1;
                    return tok(eq ? Tok::Ge : Tok::Gt);
                }
                case '.': ++i; return tok(Tok::Dot);
                case '"': {
                    // There are no escapes: the literal runs to the very next quote, so it cannot
                    // contain one, and a backslash is an ordinary character. Two adjacent quotes
                    // give an empty text.
                    const std::size_t close = s.find('"', i + 1);
                    if (close == std::string_view::npos) return unexpected(expr_error("unterminated string literal"));
                    Token t = tok(Tok::StringLit, s.substr(i + 1, close - i - 1));
                    i = close + 1;
                    return t;
                }
                default: break;
            }
            if (is_digit(c)) {
                std::size_t j = i;
                while (j < n && is_digit(s[j])) ++j;
                bool is_float = false;
                // A point belongs to the number only if a digit follows it. 1.5 is one FloatLit,
                // while "1." gives IntLit 1 and then Dot, which the parser rejects.
                if (j + 1 < n && s[j] == '.' && is_digit(s[j + 1])) {
                    is_float = true;
                    ++j;
                    while (j < n && is_digit(s[j])) ++j;
                }
                const char* first = s.data() + i;
                const char* last = s.data() + j;
                i = j;
                Token t;
                if (is_float) {
                    // Digits with one point always read; beyond the double
                    // range the value is infinite.
                    t.kind = Tok::FloatLit;
                    if (std::from_chars(first, last, t.f).ec == std::errc::result_out_of_range) {
                        t.f = std::numeric_limits<double>::infinity();
                    }
                } else {
                    // The value must fit a signed 64-bit integer: 9223372036854775807 still reads,
                    // and one more is an error.
                    auto [end, ec] = std::from_chars(first, last, t.i);
                    if (ec != std::errc() || end != last) {
                        return unexpected(expr_error("invalid integer literal: number too large to fit in target type"));
                    }
                    t.kind = Tok::IntLit;
                }
                return t;
            }
            if (is_word_start(c)) {
                std::size_t j = i;
                while (j < n && is_word(s[j])) ++j;
                const std::string_view w = s.substr(i, j - i);
                i = j;
                // Keywords are compared only after the whole word is read, and case matters:
                // ANDROID and "and" are both plain identifiers.
                const Tok kind = w == "AND" ? Tok::And : w == "OR" ? Tok::Or : w == "NOT" ? Tok::Not
                               : w == "true" ? Tok::True : w == "false" ? Tok::False : Tok::Ident;
                return tok(kind, w);
            }
            return unexpected(expr_error(fmt::format("unexpected character: '{}'", s.substr(i, len))));
        }
        return tok(Tok::Eof);
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

// --- evaluation while parsing ------------------------------------------------

// A value during evaluation: texts view the expression or the context, and
// other variants point at the context's value, so nothing is copied.
struct EV {
    enum class K : std::uint8_t { Null, Bool, Int, Float, Str, Other };
    K k = K::Null;
    bool b = false;
    std::int64_t i = 0;
    double f = 0;
    std::string_view s;
    const Value* other = nullptr;

    static EV boolean(bool v) {
        EV e;
        e.k = K::Bool;
        e.b = v;
        return e;
    }
    // A null pointer and a stored null both become Null, so later steps cannot tell a missing
    // value from a null one.
    static EV of(const Value* v) {
        EV e;
        if (v == nullptr) return e;
        switch (v->kind()) {
            case core::ValueKind::Null: break;
            case core::ValueKind::Bool: e = boolean(v->as_bool()); break;
            case core::ValueKind::Integer: e.k = K::Int; e.i = v->as_int(); break;
            case core::ValueKind::Float: e.k = K::Float; e.f = v->as_float(); break;
            case core::ValueKind::String: e.k = K::Str; e.s = v->as_string(); break;
            // The remaining kinds are not unpacked. They can be shown in an error message, but
            // they satisfy no equality and have no order.
            default: e.k = K::Other; e.other = v; break;
        }
        return e;
    }
    bool is_number() const { return k == K::Int || k == K::Float; }
    // Meaningful only when is_number() holds; any other kind gives the unused default of f.
    double as_double() const { return k == K::Int ? static_cast<double>(i) : f; }
    // Copies the value, Other included. It is needed only for the message about a result that is
    // not boolean.
    Value to_value() const {
        switch (k) {
            case K::Null: return Value();
            case K::Bool: return Value(b);
            case K::Int: return Value(i);
            case K::Float: return Value(f);
            case K::Str: return Value(s);
            case K::Other: return *other;
        }
        return Value();
    }
};

// The loose equality and the number order of the attribute operators.
bool ev_equal(const EV& a, const EV& b) {
    if (a.is_number() && b.is_number()) {
        if (a.k == EV::K::Int && b.k == EV::K::Int) return a.i == b.i;
        return std::fabs(a.as_double() - b.as_double()) < 1e-10;
    }
    // Apart from integer and float, nothing is converted: the number 5 and the text "5" are
    // unequal. Null equals Null, so two absent attributes compare equal.
    if (a.k != b.k) return false;
    switch (a.k) {
        case EV::K::Null: return true;
        case EV::K::Bool: return a.b == b.b;
        case EV::K::Str: return a.s == b.s;
        default: return false;
    }
}

std::partial_ordering ev_order(const EV& a, const EV& b) {
    // Only numbers have an order. With unordered, all four of <, <=, > and >= come out false, even
    // between two texts.
    if (!a.is_number() || !b.is_number()) return std::partial_ordering::unordered;
    if (a.k == EV::K::Int && b.k == EV::K::Int) return a.i <=> b.i;
    return a.as_double() <=> b.as_double();
}

// Recursive descent with one token of look-ahead that evaluates as it
// parses. Syntax errors outrank evaluation errors: the first evaluation
// error is kept and reported only when the whole text parses. NOT chains
// are iterated, and AND/OR chains loop, so deep input costs no stack.
class Evaluator {
public:
    Evaluator(std::string_view text, const EvaluationContext* ctx) : lex_(text), ctx_(ctx) {}

    // The expression's value, or the first error by the rules above.
    EnterpriseResult<EV> run() {
        // Fills the look-ahead before parsing starts; from here on look_ is the first token not
        // yet consumed.
        if (!advance()) return fail();
        EV v;
        if (!parse_or(v)) return fail();
        // Anything left over is a syntax error. This is also what stops chained comparisons: in 1
        // == 1 == 1 the second == is left here and reported as Eq.
        if (look_.kind != Tok::Eof) {
            syntax_ = expr_error(fmt::format("unexpected token after expression: {}", token_debug(look_)));
            return fail();
        }
        if (eval_error_) return unexpected(std::move(*eval_error_));
        return v;
    }

private:
    // A syntax error, unless the rest of the text holds a lexical error,
    // which the whole-text tokenizing would have met first.
    EnterpriseResult<EV> fail() {
        // For "true true !" the parser stops at the second true, yet this loop reads on and the
        // single '!' is what gets reported. Without a lexical error syntax_ must be set, which
        // holds because each parse step that returns false for another reason fills it first.
        if (!lex_error_) {
            for (;;) {
                auto t = lex_.next();
                if (!t) {
                    lex_error_ = std::move(t.error());
                    break;
                }
                if (t->kind == Tok::Eof) break;
            }
        }
        return unexpected(lex_error_ ? std::move(*lex_error_) : std::move(*syntax_));
    }

    bool advance() {
        auto t = lex_.next();
        if (!t) {
            lex_error_ = std::move(t.error());
            return false;
        }
        look_ = *t;
        return true;
    }

    // Validation (no context) checks the syntax only.
    void eval_fail(const char* message) {
        if (ctx_ != nullptr && !eval_error_) eval_error_ = expr_error(message);
    }

    // Both sides are always parsed and evaluated, since parsing is what moves through the text. A
    // left side of true therefore does not hide a right side that is not boolean: true OR 1 is an
    // error.
    bool parse_or(EV& out) {
        if (!parse_and(out)) return false;
        while (look_.kind == Tok::Or) {
            if (!advance()) return false;
            EV right;
            if (!parse_and(right)) return false;
            if (out.k != EV::K::Bool || right.k != EV::K::Bool) {
                eval_fail("OR requires boolean operands");
                out = EV();
            } else {
                out = EV::boolean(out.b || right.b);
            }
        }
        return true;
    }

    // Called for each side of an OR, which makes AND bind tighter: true OR false AND false groups
    // as true OR (false AND false) and gives true, where plain left-to-right order would give
    // false.
    bool parse_and(EV& out) {
        if (!parse_unary(out)) return false;
        while (look_.kind == Tok::And) {
            if (!advance()) return false;
            EV right;
            if (!parse_unary(right)) return false;
            if (out.k != EV::K::Bool || right.k != EV::K::Bool) {
                eval_fail("AND requires boolean operands");
                out = EV();
            } else {
                out = EV::boolean(out.b && right.b);
            }
        }
        return true;
    }

    bool parse_unary(EV& out) {
        // The NOTs are only counted here and applied after the comparison, so NOT a == b means NOT
        // (a == b).
        std::size_t nots = 0;
        while (look_.kind == Tok::Not) {
            if (!advance()) return false;
            ++nots;
        }
        if (!parse_operand(out)) return false;
        // At most one comparison follows an operand. Without one, the operand itself is the result
        // and keeps its kind, which the logical operators or evaluate_expression check later.
        switch (look_.kind) {
            case Tok::Eq: case Tok::Ne: case Tok::Ge: case Tok::Gt: case Tok::Le: case Tok::Lt: {
                const Tok op = look_.kind;
                if (!advance()) return false;
                EV right;
                if (!parse_operand(right)) return false;
                bool r = false;
                switch (op) {
                    case Tok::Eq: r = ev_equal(out, right); break;
                    // The plain opposite of ==, so values of different kinds are unequal: 5 != "5"
                    // is true.
                    case Tok::Ne: r = !ev_equal(out, right); break;
                    case Tok::Ge: r = std::is_gteq(ev_order(out, right)); break;
                    case Tok::Gt: r = ev_order(out, right) == std::partial_ordering::greater; break;
                    case Tok::Le: r = std::is_lteq(ev_order(out, right)); break;
                    case Tok::Lt: r = ev_order(out, right) == std::partial_ordering::less; break;
                    default: break;
                }
                out = EV::boolean(r);
                break;
            }
            default: break;
        }
        // Each counted NOT flips the value once, so two cancel out. On a value that is not boolean
        // the first one records the error and turns it into Null.
        for (; nots > 0; --nots) {
            if (out.k != EV::K::Bool) {
                eval_fail("NOT requires a boolean operand");
                out = EV();
            } else {
                out.b = !out.b;
            }
        }
        return true;
    }

    bool parse_operand(EV& out) {
        // Copied because advance() overwrites look_. Advancing before the token is judged also
        // shows whether a Dot follows a name. At the end of the text, as after "true AND", the
        // token is Eof and falls to the default case.
        const Token t = look_;
        if (!advance()) return false;
        out = EV();
        switch (t.kind) {
            case Tok::Ident: {
                if (look_.kind != Tok::Dot) {
                    out = resolve(t.text, {}, false);
                    return true;
                }
                if (!advance()) return false;
                const Token f = look_;
                // Keywords are no field names: user.true and user.OR fail here, as their tokens
                // are not Ident.
                if (f.kind != Tok::Ident) {
                    syntax_ = expr_error("expected identifier after '.'");
                    return false;
                }
                if (!advance()) return false;
                out = resolve(t.text, f.text, true);
                return true;
            }
            case Tok::StringLit: out.k = EV::K::Str; out.s = t.text; return true;
            case Tok::IntLit: out.k = EV::K::Int; out.i = t.i; return true;
            case Tok::FloatLit: out.k = EV::K::Float; out.f = t.f; return true;
            case Tok::True: out = EV::boolean(true); return true;
            case Tok::False: out = EV::boolean(false); return true;
            default:
                syntax_ = expr_error(fmt::format("unexpected token in value position: {}", token_debug(t)));
                return false;
        }
    }

    // Looks up a name, or a name with a field, in the context. Unknown names and missing
    // attributes give Null, not an error, so user.level > 3 is simply false for a user without a
    // level.
    EV resolve(std::string_view name, std::string_view field, bool has_field) const {
        if (ctx_ == nullptr) return EV();
        EV e;
        if (!has_field) {
            if (name == "action" || name == "resource") {
                e.k = EV::K::Str;
                e.s = name == "action" ? std::string_view(ctx_->action) : std::string_view(ctx_->resource);
            }
            return e;
        }
        if (name == "user") {
            // Answered before the attributes are searched, so an attribute that is itself called
            // user_id cannot replace the real one.
            if (field == "user_id") {
                e.k = EV::K::Str;
                e.s = ctx_->user.user_id;
                return e;
            }
            auto it = ctx_->user.attributes.find(field);
            return it == ctx_->user.attributes.end() ? e : EV::of(&it->second);
        }
        if (name == "env") {
            auto it = ctx_->environment.find(field);
            return it == ctx_->environment.end() ? e : EV::of(&it->second);
        }
        return e;
    }

    Lexer lex_;
    // Null means validation: names resolve to Null and evaluation errors are dropped.
    const EvaluationContext* ctx_;
    Token look_;
    // In order of precedence: a lexical error hides a syntax error, and either hides an evaluation
    // error.
    std::optional<EnterpriseError> lex_error_, syntax_, eval_error_;
};

// Both entry points run this before any parsing. A text of exactly the maximum length still
// passes.
std::optional<EnterpriseError> length_error(std::string_view text) {
    if (text.empty()) return expr_error("expression must not be empty");
    if (text.size() > k_max_expression_length) {
        return expr_error(fmt::format("expression exceeds maximum length of {} characters (got {})",
                                      k_max_expression_length, text.size()));
    }
    return std::nullopt;
}

}  // namespace

// Success vouches for the syntax only, not for the kinds of the values: resource AND 1 passes
// here, but evaluate_expression reports that AND requires boolean operands.
EnterpriseResult<Unit> validate_expression(std::string_view expression) {
    if (auto e = length_error(expression)) return unexpected(std::move(*e));
    Evaluator evaluator(expression, nullptr);
    if (auto r = evaluator.run(); !r) return unexpected(std::move(r.error()));
    return Unit{};
}

EnterpriseResult<bool> evaluate_expression(std::string_view expression, const EvaluationContext& ctx) {
    if (auto e = length_error(expression)) return unexpected(std::move(*e));
    Evaluator evaluator(expression, &ctx);
    auto r = evaluator.run();
    if (!r) return unexpected(std::move(r.error()));
    // There is no conversion to boolean. An expression that is just an attribute works if the
    // attribute holds a boolean, and is an error if it is absent or of another kind.
    if (r->k != EV::K::Bool) {
        return unexpected(
            expr_error(fmt::format("expression must evaluate to a boolean, got {}", core::value_debug(r->to_value()))));
    }
    return r->b;
}

}  // namespace vantiro::enterprise
