/*
 * Decides whether a SQL text, a URL or a cache key demonstrably carries one tenant, and refuses
 * the operation when it cannot be shown. check_tenant_scope picks the proof by kind and turns a
 * failed one into an error. The SQL proof cuts out the top-level WHERE condition,
 * conjunction_proves splits it into AND conjuncts, and Atom reads one conjunct against the
 * ProofGoal. Doubt counts as no proof, so a valid but unfamiliar form is refused. The remaining
 * functions derive the tenant from a model or from workflow inputs.
 */
#include <cctype>
#include "tarnwell/tenancy/scope_proof.hpp"

#include <fmt/format.h>

#include "base/diag/event.hpp"
#include "base/http/url.hpp"
#include "base/text/utf8.hpp"
#include "tarnwell/tenancy/sql_scan.hpp"

namespace vantiro::tarnwell {

using tenancy::is_identifier_byte;
using tenancy::is_sql_space;
using tenancy::SqlScan;

namespace {

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// What a conjunct has to show. It holds views only, so the column, tenant id and bound values must
// outlive the proof. With upper_bound_only set, the tenant id and bound values are not consulted.
struct ProofGoal {
    std::string_view column;
    std::string_view tenant_id;
    std::span<const core::Value> bound;
    bool upper_bound_only;
};

// Reads the predicate of one conjunct, [at, end) with white space trimmed.
class Atom {
public:
    Atom(const SqlScan& scan, std::size_t at, std::size_t end, const ProofGoal& goal)
        : scan_(scan), s_(scan.text()), at_(at), end_(end), goal_(goal) {}

    bool proves() {
        if (!column_reference()) return false;
        skip_space();
        // This mode asks for `column < x` or `column <= x`, where x begins with a digit or a
        // placeholder sign. A quoted literal or another column on the right does not qualify.
        if (goal_.upper_bound_only) {
            if (!eat('<')) return false;
            eat('=');
            skip_space();
            if (at_ >= end_) return false;
            const char c = s_[at_];
            return is_digit(c) || c == '$' || c == ':' || c == '?';
        }
        if (eat('=')) {
            skip_space();
            if (!tenant_value()) return false;
        } else if (keyword("in")) {
            skip_space();
            if (!eat('(')) return false;
            // Each member of the list must be the tenant: `IN ('a', 'b')` fails for tenant a,
            // since it also admits rows of b. An empty list fails as well, because a value is read
            // before the closing parenthesis is looked for.
            do {
                skip_space();
                if (!tenant_value()) return false;
                skip_space();
            } while (eat(','));
            if (!eat(')')) return false;
        } else {
            return false;
        }
        skip_space();
        // Nothing may follow the value. In `tenant_id = 'a' || x` the comparison is with a longer
        // expression, so the matching literal proves nothing.
        return at_ == end_;
    }

private:
    void skip_space() {
        while (at_ < end_ && is_sql_space(s_[at_])) ++at_;
    }
    bool eat(char c) {
        if (at_ < end_ && s_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool keyword(std::string_view word) {
        if (at_ + word.size() > end_ || !iequals(s_.substr(at_, word.size()), word)) return false;
        // The word must end here, or `in` would match the start of a longer name such as `inner`.
        if (at_ + word.size() < end_ && is_identifier_byte(s_[at_ + word.size()])) return false;
        at_ += word.size();
        return true;
    }
    // One name, quoted or bare; `quoted` tells which.
    std::optional<std::string_view> name(bool& quoted) {
        if (at_ >= end_) return std::nullopt;
        const char q = s_[at_];
        if (q == '"' || q == '`') {
            const auto close = s_.find(q, at_ + 1);
            // s_ is the whole statement, so the closing quote may be found beyond this conjunct;
            // that counts as unterminated.
            if (close == std::string_view::npos || close >= end_) return std::nullopt;
            quoted = true;
            const auto n = s_.substr(at_ + 1, close - at_ - 1);
            at_ = close + 1;
            return n;
        }
        const std::size_t start = at_;
        while (at_ < end_ && is_identifier_byte(s_[at_])) ++at_;
        // A bare name must not be empty or begin with a digit, which keeps numbers from being read
        // as columns.
        if (at_ == start || is_digit(s_[start])) return std::nullopt;
        quoted = false;
        return s_.substr(start, at_ - start);
    }
    // [qualifier "."]... column, the column being the goal's.
    bool column_reference() {
        bool quoted = false;
        // Each dot discards the name before it, so `o.tenant_id` is compared as `tenant_id`. A
        // quoted name must match exactly, while a bare one may differ in case.
        auto n = name(quoted);
        while (n && at_ < end_ && s_[at_] == '.') {
            ++at_;
            n = name(quoted);
        }
        if (!n) return false;
        return quoted ? *n == goal_.column : iequals(*n, goal_.column);
    }
    // A bound placeholder or a literal whose value is the tenant id, with
    // an optional "::type" cast after it.
    bool tenant_value() {
        if (at_ >= end_) return false;
        bool ok = false;
        if (s_[at_] == '?') {
            // The value's index is the number of placeholders before it in the whole statement: in
            // `a = ? AND tenant_id = ?` the second one reads bound[1].
            ok = bound_is_tenant(scan_.placeholders_before(at_));
            ++at_;
        } else if (s_[at_] == '$' && at_ + 1 < end_ && is_digit(s_[at_ + 1])) {
            // Numbered placeholders start at 1, so `$2` reads bound[1] and `$0` fails. The limit
            // on n stops the reading of digits long before the multiplication could overflow.
            std::size_t n = 0;
            ++at_;
            while (at_ < end_ && is_digit(s_[at_]) && n < 1000000) n = n * 10 + static_cast<std::size_t>(s_[at_++] - '0');
            ok = n > 0 && bound_is_tenant(n - 1);
        } else if (s_[at_] == '\'') {
            std::string text;
            ++at_;
            while (at_ < end_) {
                // A doubled quote stands for one quote character: `'o''k'` is compared as o'k. A
                // single one ends the literal, and the eat below fails if the conjunct ended
                // first.
                if (s_[at_] == '\'') {
                    if (at_ + 1 < end_ && s_[at_ + 1] == '\'') {
                        text += '\'';
                        at_ += 2;
                        continue;
                    }
                    break;
                }
                text += s_[at_++];
            }
            if (!eat('\'')) return false;
            ok = text == goal_.tenant_id;
        }
        if (!ok) return false;
        // A cast is accepted only as `::` and one name, so `?::UUID` passes, while
        // `?::varchar(36)` leaves text over and is not proven.
        if (at_ + 1 < end_ && s_[at_] == ':' && s_[at_ + 1] == ':') {
            at_ += 2;
            bool quoted = false;
            if (!name(quoted)) return false;
        }
        return true;
    }
    bool bound_is_tenant(std::size_t index) const {
        // A placeholder without a supplied value proves nothing.
        if (index >= goal_.bound.size()) return false;
        const core::Value& v = goal_.bound[index];
        if (v.is_string()) return v.as_string() == goal_.tenant_id;
        // A tenant id may be bound as a number; its text form must then equal the id exactly.
        // Values of other kinds, null included, do not match.
        if (v.kind() == core::ValueKind::Integer) return v.to_text() == goal_.tenant_id;
        return false;
    }

    const SqlScan& scan_;
    std::string_view s_;
    std::size_t at_, end_;
    const ProofGoal& goal_;
};

// Whether [b, e), a boolean expression at `depth`, is wrapped whole in one
// pair of parentheses.
bool wrapped(const SqlScan& scan, std::size_t b, std::size_t e, int depth) {
    const auto s = scan.text();
    if (e - b < 2 || s[b] != '(' || s[e - 1] != ')' || !scan.is_code(b) || !scan.is_code(e - 1)) return false;
    for (std::size_t i = b + 1; i + 1 < e; ++i)
        if (scan.is_code(i) && scan.depth(i) <= depth && (s[i] == '(' || s[i] == ')')) return false;
    return true;
}

// Some AND conjunct of [b, e) (at `depth`) proves the goal; an OR at this
// depth makes the whole expression prove nothing.
// A NOT at this depth that may turn a conjunct around; the NOT of "IS NOT"
// only belongs to the test of its own conjunct ("x IS NOT NULL").
bool negates(const SqlScan& scan, std::size_t b, std::size_t e, int depth) {
    const auto s = scan.text();
    std::size_t at = b;
    while (true) {
        std::size_t end = 0;
        const auto hit = scan.find_keyword("NOT", at, e, depth, &end);
        if (!hit) return false;
        std::size_t p = *hit;
        while (p > b && is_sql_space(s[p - 1])) --p;
        // Looks back over white space for the word IS. The character before it is checked too, so
        // that a name ending in those letters, such as `this`, is not taken for the keyword.
        const bool after_is = p >= b + 2 && (s[p - 2] == 'I' || s[p - 2] == 'i') && (s[p - 1] == 'S' || s[p - 1] == 's') &&
                              (p == b + 2 || !(std::isalnum(static_cast<unsigned char>(s[p - 3])) || s[p - 3] == '_'));
        // Other uses count as negating, even `x NOT IN (1)` beside a good tenant test; that
        // refuses some sound statements but never lets a reversed condition through.
        if (!after_is || p == *hit) return true;
        at = end;
    }
}

// Strips one pair of outer parentheses at a time and calls itself one level deeper, so
// `((tenant_id = 'a'))` reaches the same test as the bare form. One proving conjunct is enough,
// because AND can only narrow the rows the others admit.
bool conjunction_proves(const SqlScan& scan, std::size_t b, std::size_t e, int depth, const ProofGoal& goal) {
    const auto s = scan.text();
    while (b < e && is_sql_space(s[b])) ++b;
    while (e > b && is_sql_space(s[e - 1])) --e;
    if (b >= e) return false;
    if (wrapped(scan, b, e, depth)) return conjunction_proves(scan, b + 1, e - 1, depth + 1, goal);
    // Only this depth is searched. In `(a = 1 OR b = 2) AND tenant_id = 'a'` the OR lies one level
    // down: it spoils the first conjunct but not the second.
    if (scan.find_keyword("OR", b, e, depth)) return false;
    if (negates(scan, b, e, depth)) return false;
    std::size_t start = b;
    std::size_t at = b;
    bool between_open = false;
    while (true) {
        std::size_t and_end = 0;
        const auto and_at = scan.find_keyword("AND", at, e, depth, &and_end);
        const std::size_t stop = and_at.value_or(e);
        // In `x BETWEEN 1 AND 2 AND tenant_id = 'a'` the first AND is passed over by moving at but
        // not start. The next one closes the conjunct `x BETWEEN 1 AND 2`, and the tenant test is
        // then read on its own.
        if (scan.find_keyword("BETWEEN", at, stop, depth)) between_open = true;
        if (and_at && between_open) {
            // The AND of "x BETWEEN a AND b" joins no conjuncts.
            between_open = false;
            at = and_end;
            continue;
        }
        std::size_t cb = start, ce = stop;
        while (cb < ce && is_sql_space(s[cb])) ++cb;
        while (ce > cb && is_sql_space(s[ce - 1])) --ce;
        if (cb < ce) {
            if (wrapped(scan, cb, ce, depth)) {
                if (conjunction_proves(scan, cb + 1, ce - 1, depth + 1, goal)) return true;
            } else if (Atom(scan, cb, ce, goal).proves()) {
                return true;
            }
        }
        if (!and_at) return false;
        start = at = and_end;
    }
}

std::string form_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

// The column is validated because it names an identifier in SQL; the tenant id is stored without a
// check. A binding made here asks for equality, as upper_bound_only is false.
base::Result<TenantBinding, TarnWellError> TenantBinding::make(std::string column, std::string tenant_id) {
    if (auto ok = validate_sql_identifier(column); !ok) return base::unexpected(ok.error());
    return TenantBinding{std::move(column), std::move(tenant_id), false};
}

bool sql_constrains_column(std::string_view sql, std::string_view column, std::string_view tenant_id,
                           std::span<const core::Value> bound, bool upper_bound_only) {
    // An empty column or tenant id can prove nothing; the upper-bound mode does without the id
    // because it never compares one.
    if (column.empty() || (!upper_bound_only && tenant_id.empty())) return false;
    auto scan = SqlScan::of(sql);
    if (!scan) return false;
    if (scan->find_first_of(tenancy::kSetOperations, 0, sql.size(), 0)) return false;
    std::size_t where_end = 0;
    // Only a WHERE at depth 0 counts, since one inside a subquery does not limit the rows of the
    // outer statement.
    if (!scan->find_keyword("WHERE", 0, sql.size(), 0, &where_end)) return false;
    // Ends the condition where a clause such as ORDER BY begins, so that its words are not read as
    // part of the last conjunct.
    const std::size_t tail = scan->find_first_of(tenancy::kTailKeywords, where_end, sql.size(), 0).value_or(sql.size());
    const ProofGoal goal{column, tenant_id, bound, upper_bound_only};
    return conjunction_proves(*scan, where_end, tail, 0, goal);
}

bool url_carries_tenant(std::string_view url, std::string_view column, std::string_view tenant_id) {
    if (column.empty() || tenant_id.empty()) return false;
    auto parsed = base::http::parse_url(url);
    if (!parsed || !parsed->query) return false;
    std::string_view query = *parsed->query;
    bool seen = false;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        const std::string name = form_decode(piece.substr(0, eq));
        // Names are compared after decoding and without regard to case, values exactly, so a
        // percent-encoded or differently cased repetition of the parameter is still noticed.
        if (!iequals(name, column)) continue;
        const std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
        // One deviating value spoils the proof even after a good one: `tenant_id=a&tenant_id=b`
        // fails for a, because the receiver might use either. A parameter without '=' counts as
        // empty and fails too.
        if (value != tenant_id) return false;
        seen = true;
    }
    return seen;
}

bool cache_key_carries_tenant(std::string_view key, std::string_view tenant_id) {
    constexpr std::string_view head = "tarnwell:";
    if (tenant_id.empty() || key.size() < 9 || !key.starts_with(head)) return false;
    const auto version_end = key.find(':', head.size());
    if (version_end == std::string_view::npos) return false;
    const std::string_view version = key.substr(head.size(), version_end - head.size());
    // The version is `v` followed by at least one digit, so `v3` passes and a plain `v` does not.
    if (version.size() < 2 || version[0] != 'v') return false;
    for (const char c : version.substr(1))
        if (!is_digit(c)) return false;
    const auto model_end = key.find(':', version_end + 1);
    if (model_end == std::string_view::npos || model_end == version_end + 1) return false;
    // "tarnwell:{version}:{model}:" then the tenant and ":".
    const std::string prefix = fmt::format("{}{}:", key.substr(0, model_end + 1), tenant_id);
    // For tenant acme, `tarnwell:v3:Order:acme:x` passes. The colon after the id keeps tenant `ac`
    // from matching that key, and the size test demands something after the prefix.
    return key.size() > prefix.size() && key.starts_with(prefix);
}

base::Result<base::Unit, TarnWellError> check_tenant_scope(std::string_view source_name, bool multi_tenant,
                                                           const std::optional<TenantBinding>& binding,
                                                           std::string_view proof_text, ScopeProofKind kind,
                                                           std::span<const core::Value> bound) {
    if (!multi_tenant) return base::Unit{};
    // A multi-tenant source without a binding is an error of its own, distinct from a binding
    // whose proof fails.
    if (!binding) return base::unexpected(TarnWellError::make(TarnWellErrorKind::TenantRequired, std::string(source_name)));
    bool proven = false;
    switch (kind) {
    case ScopeProofKind::ExecutedSql:
        proven = sql_constrains_column(proof_text, binding->column, binding->tenant_id, bound, binding->upper_bound_only);
        break;
    case ScopeProofKind::ConnectionUrl:
        // An upper bound can be shown only in SQL, so such a binding never passes for a URL or a
        // cache key.
        proven = !binding->upper_bound_only && url_carries_tenant(proof_text, binding->column, binding->tenant_id);
        break;
    case ScopeProofKind::CacheKey:
        proven = !binding->upper_bound_only && cache_key_carries_tenant(proof_text, binding->tenant_id);
        break;
    case ScopeProofKind::Unprovable: proven = false; break;
    }
    if (proven) return base::Unit{};
    return base::unexpected(TarnWellError::with_fields(TarnWellErrorKind::TenantScopeUnproven,
                                                       {std::string(source_name), binding->column}));
}

base::Result<std::optional<TenantBinding>, TarnWellError> resolve_tenant_binding(
    const ModelDefinition& model, const std::optional<std::string>& tenant_id) {
    // Success with an empty optional means the model needs no tenant; a multi-tenant model yields
    // either a binding or an error.
    if (!model.is_multi_tenant) return std::optional<TenantBinding>();
    // A blank id counts as missing, but an accepted one is passed on untrimmed, surrounding spaces
    // included.
    if (tenant_id && !base::trim_white_space(*tenant_id).empty()) {
        auto binding = TenantBinding::make(model.tenant_column_name(), *tenant_id);
        if (!binding) return base::unexpected(binding.error());
        return std::optional<TenantBinding>(std::move(*binding));
    }
    return base::unexpected(TarnWellError::make(TarnWellErrorKind::TenantRequired, model.name));
}

std::optional<TenantContext> tenant_from_inputs(const core::ValueMap& inputs) {
    const core::Value* id = inputs.find("__tenant_id__");
    if (!id || !id->is_string()) return std::nullopt;
    TenantContext ctx;
    ctx.tenant_id = std::string(id->as_string());
    if (const core::Value* col = inputs.find("__tenant_column__"); col && col->is_string()) {
        const std::string_view c = col->as_string();
        // An unusable column name does not drop the tenant context: the default column stays in
        // place and a warning is logged, with identifier_fingerprint(c) in place of the raw name.
        if (is_valid_sql_identifier(c) && c.size() < 64) {
            ctx.column_name = std::string(c);
        } else {
            VANTIRO_WARN("vantiro_tarnwell::tenancy",
                         "__tenant_column__ from workflow_inputs is not a valid SQL identifier and was REFUSED; tenant "
                         "scoping falls back to the default column. Scoping is still ENFORCED, but if this deployment "
                         "configures a non-default tenant column the predicate is now guarding a DIFFERENT column than "
                         "intended -- investigate the caller that supplied this value.",
                         diag::str("rejected_column", identifier_fingerprint(c)),
                         diag::str("fallback_column", "tenant_id"));
        }
    }
    // Only a Bool can switch bypass on; a string such as "true" leaves it false.
    if (const core::Value* b = inputs.find("__tenant_bypass__"); b && b->kind() == core::ValueKind::Bool)
        ctx.bypass = b->as_bool();
    return ctx;
}

base::Result<base::Unit, TarnWellError> require_tenant_input(const ModelDefinition& model, std::string_view node_kind,
                                                             const core::ValueMap& inputs) {
    // The inputs pass as soon as they yield a tenant context, whatever the model says. Otherwise
    // only a model that is not multi-tenant, or one that allows unscoped nodes, gets through.
    if (tenant_from_inputs(inputs)) return base::Unit{};
    if (!model.is_multi_tenant || model.allow_unscoped_nodes) return base::Unit{};
    return base::unexpected(TarnWellError::with_fields(TarnWellErrorKind::UnscopedNodeRefused,
                                                       {model.name, std::string(node_kind), "__tenant_id__"}));
}

}  // namespace vantiro::tarnwell
