#include "enterprise/policy/expression.hpp"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "base/debug/debug_text.hpp"
#include "enterprise/abac/operators.hpp"
#include "enterprise/value_debug.hpp"

namespace vantiro::enterprise {

using core::Value;

namespace {

EnterpriseError expr_error(std::string message) {
    return EnterpriseError::of(EnterpriseError::Kind::PolicyExpression, std::move(message));
}

// --- tokens ---------------------------------------------------------------

enum class Tok : std::uint8_t { Ident, StringLit, IntLit, FloatLit, True, False, Dot, Eq, Ne, Ge, Gt, Le, Lt, And, Or, Not, Eof };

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
bool is_word_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_word(char c) { return is_word_start(c) || is_digit(c); }

EnterpriseResult<std::vector<Token>> tokenize(std::string_view s) {
    std::vector<Token> out;
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const char c = s[i];
        char32_t cp = 0;
        const std::size_t len = decode_utf8(s, i, cp);
        if (is_unicode_space(cp)) {
            i += len;
            continue;
        }
        auto two = [&](char next) { return i + 1 < n && s[i + 1] == next; };
        switch (c) {
            case '!':
                if (!two('=')) return unexpected(expr_error("expected '!=' but found single '!'"));
                out.push_back(tok(Tok::Ne));
                i += 2;
                continue;
            case '=':
                if (!two('=')) return unexpected(expr_error("expected '==' but found single '='"));
                out.push_back(tok(Tok::Eq));
                i += 2;
                continue;
            case '<':
                out.push_back(tok(two('=') ? Tok::Le : Tok::Lt));
                i += two('=') ? 2 : 1;
                continue;
            case '>':
                out.push_back(tok(two('=') ? Tok::Ge : Tok::Gt));
                i += two('=') ? 2 : 1;
                continue;
            case '.':
                out.push_back(tok(Tok::Dot));
                ++i;
                continue;
            case '"': {
                const std::size_t close = s.find('"', i + 1);
                if (close == std::string_view::npos) return unexpected(expr_error("unterminated string literal"));
                out.push_back(tok(Tok::StringLit, s.substr(i + 1, close - i - 1)));
                i = close + 1;
                continue;
            }
            default: break;
        }
        if (is_digit(c)) {
            std::size_t j = i;
            while (j < n && is_digit(s[j])) ++j;
            bool is_float = false;
            if (j + 1 < n && s[j] == '.' && is_digit(s[j + 1])) {
                is_float = true;
                ++j;
                while (j < n && is_digit(s[j])) ++j;
            }
            const std::string_view digits = s.substr(i, j - i);
            Token t;
            if (is_float) {
                // Digits with one point always read; a value beyond the
                // double range reads as infinity.
                const std::string copy(digits);
                t.kind = Tok::FloatLit;
                t.f = std::strtod(copy.c_str(), nullptr);
            } else {
                auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), t.i);
                if (ec != std::errc() || end != digits.data() + digits.size()) {
                    return unexpected(expr_error("invalid integer literal: number too large to fit in target type"));
                }
                t.kind = Tok::IntLit;
            }
            out.push_back(t);
            i = j;
            continue;
        }
        if (is_word_start(c)) {
            std::size_t j = i;
            while (j < n && is_word(s[j])) ++j;
            const std::string_view w = s.substr(i, j - i);
            Tok kind = w == "AND" ? Tok::And : w == "OR" ? Tok::Or : w == "NOT" ? Tok::Not
                     : w == "true" ? Tok::True : w == "false" ? Tok::False : Tok::Ident;
            out.push_back(tok(kind, w));
            i = j;
            continue;
        }
        return unexpected(expr_error(fmt::format("unexpected character: '{}'", s.substr(i, len))));
    }
    out.push_back(tok(Tok::Eof));
    return out;
}

// --- parsed form ------------------------------------------------------------

enum class NodeKind : std::uint8_t { Literal, Attribute, Compare, And, Or, Not };

// One node of the parsed expression; children are indexes into the arena.
struct ExprNode {
    NodeKind kind = NodeKind::Literal;
    Tok op = Tok::Eq;  // Compare only
    Value literal;
    std::string_view name, field;  // Attribute; field empty when there is none
    bool has_field = false;
    std::uint32_t left = 0, right = 0;
};

ExprNode branch(NodeKind kind, std::uint32_t left, std::uint32_t right = 0, Tok op = Tok::Eq) {
    ExprNode n;
    n.kind = kind;
    n.op = op;
    n.left = left;
    n.right = right;
    return n;
}

ExprNode literal(Value v) {
    ExprNode n;
    n.literal = std::move(v);
    return n;
}

class Parser {
public:
    explicit Parser(const std::vector<Token>& tokens) : toks_(tokens) {}

    EnterpriseResult<std::uint32_t> parse() {
        auto root = parse_or();
        if (!root) return root;
        if (peek().kind != Tok::Eof) {
            return unexpected(expr_error(fmt::format("unexpected token after expression: {}", token_debug(peek()))));
        }
        return root;
    }

    std::vector<ExprNode> take_nodes() { return std::move(nodes_); }

private:
    const Token& peek() const { return toks_[pos_]; }
    const Token& next() { return toks_[pos_ < toks_.size() - 1 ? pos_++ : pos_]; }

    std::uint32_t add(ExprNode node) {
        nodes_.push_back(std::move(node));
        return static_cast<std::uint32_t>(nodes_.size() - 1);
    }

    EnterpriseResult<std::uint32_t> parse_or() {
        auto left = parse_and();
        if (!left) return left;
        while (peek().kind == Tok::Or) {
            next();
            auto right = parse_and();
            if (!right) return right;
            *left = add(branch(NodeKind::Or, *left, *right));
        }
        return left;
    }

    EnterpriseResult<std::uint32_t> parse_and() {
        auto left = parse_unary();
        if (!left) return left;
        while (peek().kind == Tok::And) {
            next();
            auto right = parse_unary();
            if (!right) return right;
            *left = add(branch(NodeKind::And, *left, *right));
        }
        return left;
    }

    // NOT chains are iterated, not recursed, so their length costs no stack.
    EnterpriseResult<std::uint32_t> parse_unary() {
        std::size_t nots = 0;
        while (peek().kind == Tok::Not) {
            next();
            ++nots;
        }
        auto left = parse_operand();
        if (!left) return left;
        switch (peek().kind) {
            case Tok::Eq: case Tok::Ne: case Tok::Ge: case Tok::Gt: case Tok::Le: case Tok::Lt: {
                const Tok op = next().kind;
                auto right = parse_operand();
                if (!right) return right;
                *left = add(branch(NodeKind::Compare, *left, *right, op));
                break;
            }
            default: break;
        }
        for (; nots > 0; --nots) *left = add(branch(NodeKind::Not, *left));
        return left;
    }

    EnterpriseResult<std::uint32_t> parse_operand() {
        const Token& t = next();
        switch (t.kind) {
            case Tok::Ident: {
                ExprNode node;
                node.kind = NodeKind::Attribute;
                node.name = t.text;
                if (peek().kind == Tok::Dot) {
                    next();
                    const Token& f = next();
                    if (f.kind != Tok::Ident) return unexpected(expr_error("expected identifier after '.'"));
                    node.field = f.text;
                    node.has_field = true;
                }
                return add(std::move(node));
            }
            case Tok::StringLit: return add(literal(Value(t.text)));
            case Tok::IntLit: return add(literal(Value(t.i)));
            case Tok::FloatLit: return add(literal(Value(t.f)));
            case Tok::True: return add(literal(Value(true)));
            case Tok::False: return add(literal(Value(false)));
            default:
                return unexpected(expr_error(fmt::format("unexpected token in value position: {}", token_debug(t))));
        }
    }

    const std::vector<Token>& toks_;
    std::size_t pos_ = 0;
    std::vector<ExprNode> nodes_;
};

struct Parsed {
    std::vector<ExprNode> nodes;
    std::uint32_t root = 0;
};

EnterpriseResult<Parsed> parse_text(std::string_view text) {
    if (text.empty()) return unexpected(expr_error("expression must not be empty"));
    if (text.size() > k_max_expression_length) {
        return unexpected(expr_error(fmt::format("expression exceeds maximum length of {} characters (got {})",
                                                 k_max_expression_length, text.size())));
    }
    auto tokens = tokenize(text);
    if (!tokens) return unexpected(std::move(tokens.error()));
    Parser parser(*tokens);
    auto root = parser.parse();
    if (!root) return unexpected(std::move(root.error()));
    return Parsed{parser.take_nodes(), *root};
}

// --- evaluation -------------------------------------------------------------

Value lookup(const std::unordered_map<std::string, Value>& map, std::string_view key) {
    // The maps are keyed by std::string; a transparent lookup would need a
    // custom hash, and keys here are short.
    auto it = map.find(std::string(key));
    return it == map.end() ? Value() : it->second;
}

Value resolve(const ExprNode& node, const EvaluationContext& ctx) {
    if (!node.has_field) {
        if (node.name == "action") return Value(ctx.action);
        if (node.name == "resource") return Value(ctx.resource);
        return Value();
    }
    if (node.name == "user") {
        if (node.field == "user_id") return Value(ctx.user.user_id);
        return lookup(ctx.user.attributes, node.field);
    }
    if (node.name == "env") return lookup(ctx.environment, node.field);
    return Value();
}

// Children always precede their parent in the arena, so one forward pass
// evaluates every node after its operands: no recursion, whatever the depth.
EnterpriseResult<Value> eval(const Parsed& p, const EvaluationContext& ctx) {
    std::vector<Value> values(p.nodes.size());
    for (std::size_t k = 0; k <= p.root; ++k) {
        const ExprNode& n = p.nodes[k];
        switch (n.kind) {
            case NodeKind::Literal: values[k] = n.literal; break;
            case NodeKind::Attribute: values[k] = resolve(n, ctx); break;
            case NodeKind::Compare: {
                const Value& a = values[n.left];
                const Value& b = values[n.right];
                bool r = false;
                switch (n.op) {
                    case Tok::Eq: r = values_equal(a, b); break;
                    case Tok::Ne: r = !values_equal(a, b); break;
                    case Tok::Ge: r = std::is_gteq(compare_numbers(a, b)); break;
                    case Tok::Gt: r = compare_numbers(a, b) == std::partial_ordering::greater; break;
                    case Tok::Le: r = std::is_lteq(compare_numbers(a, b)); break;
                    case Tok::Lt: r = compare_numbers(a, b) == std::partial_ordering::less; break;
                    default: break;
                }
                values[k] = Value(r);
                break;
            }
            case NodeKind::And:
            case NodeKind::Or: {
                const Value& a = values[n.left];
                const Value& b = values[n.right];
                if (!a.is_bool() || !b.is_bool()) {
                    return unexpected(expr_error(n.kind == NodeKind::And ? "AND requires boolean operands"
                                                                         : "OR requires boolean operands"));
                }
                values[k] = Value(n.kind == NodeKind::And ? (a.as_bool() && b.as_bool()) : (a.as_bool() || b.as_bool()));
                break;
            }
            case NodeKind::Not: {
                const Value& a = values[n.left];
                if (!a.is_bool()) return unexpected(expr_error("NOT requires a boolean operand"));
                values[k] = Value(!a.as_bool());
                break;
            }
        }
    }
    return std::move(values[p.root]);
}

}  // namespace

EnterpriseResult<Unit> validate_expression(std::string_view expression) {
    auto parsed = parse_text(expression);
    if (!parsed) return unexpected(std::move(parsed.error()));
    return Unit{};
}

EnterpriseResult<bool> evaluate_expression(std::string_view expression, const EvaluationContext& ctx) {
    auto parsed = parse_text(expression);
    if (!parsed) return unexpected(std::move(parsed.error()));
    auto value = eval(*parsed, ctx);
    if (!value) return unexpected(std::move(value.error()));
    if (!value->is_bool()) {
        return unexpected(expr_error(fmt::format("expression must evaluate to a boolean, got {}", value_debug(*value))));
    }
    return value->as_bool();
}

}  // namespace vantiro::enterprise
