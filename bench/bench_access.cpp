// Access-control benchmarks, each beside a plain Python implementation of
// the same decision timed by /usr/bin/python3 in the same run:
// - attribute-policy evaluation: 100 policies of 5 conditions each, the
//   request applicable only to the last;
// - role check over a 10-level inheritance chain;
// - custom-expression evaluation, parsed anew on every call.
// Then audit log plus query throughput with 8 writer threads (no peer).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "enterprise/abac/evaluator.hpp"
#include "enterprise/audit/audit.hpp"
#include "enterprise/policy/expression.hpp"
#include "enterprise/rbac/rbac.hpp"

using namespace vantiro;
using namespace vantiro::enterprise;
using core::Value;
using core::ValueArray;
using core::ValueMap;
using Clock = std::chrono::steady_clock;

namespace {

// Each of the 7 rounds calls `f` in batches of 16 until at least 0.08 s have passed, then divides
// the elapsed time by the calls made. An `f` that takes 10 ms ends a round after one batch: 0.16 s
// / 16 = 0.01 s. The fastest round is returned, since interruptions from the rest of the machine
// can only lengthen a round.
template <class F>
double best_seconds_per_op(F&& f) {
    // Starts far above any real time per call, so the first round replaces it.
    double best = 1e9;
    for (int round = 0; round < 7; ++round) {
        int reps = 0;
        const auto start = Clock::now();
        double elapsed = 0;
        do {
            // The clock is read once per 16 calls, which spreads its cost thinly over operations
            // that may take well under a microsecond.
            for (int i = 0; i < 16; ++i) f();
            reps += 16;
            elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        } while (elapsed < 0.08);
        // `reps` is at least 16 here because the loop body runs before its condition is tested, so
        // the division is always defined.
        best = std::min(best, elapsed / reps);
    }
    return best;
}

// The three plain-Python peers; prints seconds per decision, one per line.
constexpr const char* k_python = R"PY(
import time
def best(f):
    out = 1e9
    for _ in range(5):
        n = 0; s = time.perf_counter()
        while True:
            f(); n += 1; e = time.perf_counter() - s
            if e > 0.1: break
        out = min(out, e / n)
    return out

def num(v): return isinstance(v, (int, float)) and not isinstance(v, bool)
def eq(a, b):
    if num(a) and num(b):
        return a == b if isinstance(a, int) and isinstance(b, int) else abs(a - b) < 1e-10
    if type(a) is not type(b): return False
    return a == b if a is None or isinstance(a, (bool, str)) else False
def apply(op, a, v):
    if op == "equals": return eq(a, v)
    if op == "in_list": return isinstance(v, list) and any(eq(a, e) for e in v)
    if op == "greater_than": return num(a) and num(v) and a > v
    if op == "between": return isinstance(v, list) and len(v) == 2 and num(a) and all(map(num, v)) and v[0] <= a <= v[1]
    if op == "starts_with": return isinstance(a, str) and isinstance(v, str) and a.startswith(v)
    return False
def abac(policies, subject, action):
    for p in policies:
        if p["action"] not in (action, "*"): continue
        if all((c[0] in subject and apply(c[1], subject[c[0]], c[2])) for c in p["conds"]):
            return p["effect"] == "allow", p["id"]
    return False, None
policies = [{"id": "p%d" % i, "action": "read", "effect": "allow", "conds": [
    ("dept", "equals", "eng"), ("team", "in_list", ["a", "b", "c"]), ("level", "greater_than", 2),
    ("age", "between", [18, 65]), ("name", "starts_with", "al" if i == 99 else "zz")]} for i in range(100)]
subject = {"dept": "eng", "team": "b", "level": 5, "age": 40, "name": "alice"}
assert abac(policies, subject, "read") == (True, "p99")
print(best(lambda: abac(policies, subject, "read")), flush=True)

roles = {"r%d" % i: {"perms": set(), "inherits": ["r%d" % (i + 1)]} for i in range(10)}
roles["r10"] = {"perms": {("deep", "read")}, "inherits": []}
def rbac(user_roles, resource, action):
    seen = set(user_roles); queue = list(user_roles); perms = set()
    while queue:
        r = roles.get(queue.pop(0))
        if r is None: continue
        perms |= r["perms"]
        for p in r["inherits"]:
            if p not in seen: seen.add(p); queue.append(p)
    return any((pr == "*" or pr == resource) and (pa == "*" or pa == action) for pr, pa in perms)
assert rbac(["r0"], "deep", "read")
print(best(lambda: rbac(["r0"], "deep", "read")), flush=True)

import re
TOK = re.compile(r'\s*(?:(==|!=|>=|<=|>|<|\.)|"([^"]*)"|(\d+\.\d+)|(\d+)|([A-Za-z_]\w*))')
def tokenize(s):
    out = []; pos = 0; s = s.rstrip()
    while pos < len(s):
        m = TOK.match(s, pos)
        if not m: raise ValueError("bad char")
        op, st, fl, it, w = m.groups(); pos = m.end()
        if op: out.append(("op", op))
        elif st is not None: out.append(("lit", st))
        elif fl: out.append(("lit", float(fl)))
        elif it: out.append(("lit", int(it)))
        elif w in ("AND", "OR", "NOT"): out.append((w, w))
        elif w in ("true", "false"): out.append(("lit", w == "true"))
        else: out.append(("id", w))
    out.append(("eof", None)); return out
def parse_eval(s, ctx):
    toks = tokenize(s); i = [0]
    def peek(): return toks[i[0]]
    def nxt(): t = toks[i[0]]; i[0] += 1; return t
    def operand():
        k, v = nxt()
        if k == "lit": return v
        if k != "id": raise ValueError("value position")
        if peek() == ("op", "."):
            nxt(); k2, f = nxt()
            if k2 != "id": raise ValueError("ident")
            if v == "user": return ctx["user"].get(f)
            if v == "env": return ctx["env"].get(f)
            return None
        return ctx.get(v) if v in ("action", "resource") else None
    def unary():
        if peek()[0] == "NOT":
            nxt(); r = unary()
            if not isinstance(r, bool): raise ValueError("NOT")
            return not r
        a = operand(); k, v = peek()
        if k == "op" and v != ".":
            nxt(); b = operand()
            if v == "==": return eq(a, b)
            if v == "!=": return not eq(a, b)
            if not (num(a) and num(b)): return False
            return {">=": a >= b, ">": a > b, "<=": a <= b, "<": a < b}[v]
        return a
    def chain(sub, word):
        a = sub()
        while peek()[0] == word:
            nxt(); b = sub()
            if not (isinstance(a, bool) and isinstance(b, bool)): raise ValueError(word)
            a = (a and b) if word == "AND" else (a or b)
        return a
    r = chain(lambda: chain(unary, "AND"), "OR")
    if peek()[0] != "eof": raise ValueError("after")
    if not isinstance(r, bool): raise ValueError("bool")
    return r
EXPR = 'user.department == "engineering" AND env.hour >= 9 AND env.hour < 17 AND NOT action == "delete" OR user.admin == true'
ctx = {"user": {"department": "engineering"}, "env": {"hour": 10.5}, "action": "read", "resource": "docs"}
assert parse_eval(EXPR, ctx) is True
print(best(lambda: parse_eval(EXPR, ctx)), flush=True)
)PY";

// Returns the peers' times in the order the script prints them: attribute policies, roles,
// expressions. The vector is shorter when Python is absent or the script stops early, for example
// on a failed assert; times printed before that point are kept.
std::vector<double> python_times() {
    const std::string path = "/tmp/vantiro_bench_access.py";
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // interpreter started below therefore finds the complete script.
    std::ofstream(path) << k_python;
    std::vector<double> out;
    FILE* p = popen(("/usr/bin/python3 " + path).c_str(), "r");
    if (!p) return out;
    double v;
    while (std::fscanf(p, "%lf", &v) == 1) out.push_back(v);
    // Waits for the interpreter to exit, so no Python work runs alongside the C++ timings and the
    // script can be removed afterwards.
    pclose(p);
    std::remove(path.c_str());
    return out;
}

// Both times come in seconds and are printed in microseconds. The last column is peer time over
// ours: 2 µs against 50 µs prints x25, so a larger number means a faster C++ side. A `peer` of 0
// stands for no measurement and selects the shorter line, which also avoids a meaningless ratio.
void row(const char* name, double ours, double peer) {
    if (peer > 0) {
        fmt::print("{:<44} ours {:>9.3f} µs   python {:>9.3f} µs   x{:.0f}\n", name, ours * 1e6, peer * 1e6, peer / ours);
    } else {
        fmt::print("{:<44} ours {:>9.3f} µs   python (not run)\n", name, ours * 1e6);
    }
}

AbacCondition cond(const char* attribute, AbacOperator op, Value v) { return AbacCondition{attribute, op, std::move(v)}; }

}  // namespace

int main() {
    const std::vector<double> py = python_times();
    // A missing time becomes 0.0, which `row` prints as not run, so a short or empty `py` never
    // leads to a read past its end.
    auto peer = [&](std::size_t i) { return i < py.size() ? py[i] : 0.0; };

    // Attribute policies.
    AbacEvaluator abac;
    // Policies p0 to p99 differ only in id and in the prefix tested on the name. They must stay
    // equal to the `policies` list in the Python script, or the two times no longer describe the
    // same work.
    for (int i = 0; i < 100; ++i) {
        AbacPolicy p;
        p.id = "p" + std::to_string(i);
        p.action = "read";
        p.effect = PolicyEffect::Allow;
        // The subject below meets the first four conditions in every policy: eng equals eng, b is
        // in the list, 5 > 2, and 40 lies between 18 and 65. Only the name decides: "alice" does
        // not start with "zz" but does start with "al", so p99 alone applies.
        p.subject_conditions = {cond("dept", AbacOperator::Equals, Value("eng")),
                                cond("team", AbacOperator::InList, Value(ValueArray{Value("a"), Value("b"), Value("c")})),
                                cond("level", AbacOperator::GreaterThan, Value(2)),
                                cond("age", AbacOperator::Between, Value(ValueArray{Value(18), Value(65)})),
                                cond("name", AbacOperator::StartsWith, Value(i == 99 ? "al" : "zz"))};
        abac.add_policy(std::move(p));
    }
    const ValueMap subject{{"dept", Value("eng")}, {"team", Value("b")}, {"level", Value(5)}, {"age", Value(40)},
                           {"name", Value("alice")}};
    const ValueMap empty;
    // Confirms before timing that the decision comes from the last policy. An earlier match would
    // make the benchmark measure a much shorter search.
    if (abac.evaluate(subject, empty, "read", empty).matched_policy_id != "p99") return 1;
    row("ABAC evaluate (100 policies x 5 conditions)",
        best_seconds_per_op([&] { auto d = abac.evaluate(subject, empty, "read", empty); (void)d; }), peer(0));

    // Roles.
    RbacEvaluator rbac;
    // Builds the chain r0 → r1 → … → r10. Each role names its parent before that parent has been
    // added; r9 refers to r10, which follows after the loop.
    for (int i = 0; i < 10; ++i) rbac.add_role(Role::make("r" + std::to_string(i)).inherit("r" + std::to_string(i + 1)));
    // The only permission sits at the far end, so a user holding just r0 is granted it only
    // through all ten inheritance links.
    rbac.add_role(Role::make("r10").with_permission(Permission::make("deep", "read")));
    const User user = User::make("u").with_role("r0");
    // A failed check ends the program, so the timing below is always that of a granted request.
    if (!rbac.check(user, "deep", "read")) return 1;
    row("RBAC check (10-level inheritance chain)", best_seconds_per_op([&] { (void)rbac.check(user, "deep", "read"); }),
        peer(1));

    // Expressions.
    const std::string expr =
        R"(user.department == "engineering" AND env.hour >= 9 AND env.hour < 17 AND NOT action == "delete" OR user.admin == true)";
    // The hour is a floating-point value while the expression compares it with the integers 9 and
    // 17, so mixed-type comparison is part of the measured work. With 10.5 both bounds hold, the
    // department matches and the action is not "delete", so the left side of OR is true without
    // any `admin` attribute.
    const EvaluationContext ctx =
        EvaluationContext::make(PolicyUser::make("u").with_attribute("department", Value("engineering")), "docs", "read")
            .with_environment("hour", Value(10.5));
    // `!r` catches an evaluation that failed and `!*r` one that succeeded with false; either ends
    // the program before timing.
    if (auto r = evaluate_expression(expr, ctx); !r || !*r) return 1;
    row("Custom expression (parsed every call)",
        best_seconds_per_op([&] { auto r = evaluate_expression(expr, ctx); (void)r; }), peer(2));

    // Audit: 8 writers logging while one reader queries.
    auto store = std::make_shared<MemoryAuditStore>();
    // One logger is shared by all writer threads, while the reader goes straight to the same
    // store, so logging and querying compete for it.
    const AuditLogger logger(AuditConfig{}, store);
    constexpr int k_writers = 8, k_per_writer = 20'000;
    // Tells the reader to stop; it is set only once every writer has been joined.
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> queries{0};
    // Taken before any thread is created, so the cost of starting the threads counts towards the
    // measured time.
    const auto start = Clock::now();
    std::thread reader([&] {
        // Selects what writer number 3 logs, since the writers name their actors "w" plus their
        // index.
        const AuditFilter filter{.actor_id = "w3", .limit = 50};
        while (!done.load()) {
            auto r = store->query_now(filter);
            (void)r;
            queries.fetch_add(1);
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < k_writers; ++w) {
        // `w` is copied because the loop variable changes while the thread runs. The logger is
        // captured by reference, which holds because the threads are joined before `main` returns.
        writers.emplace_back([&, w] {
            // Each writer drives its own context on its own thread, so the writers share no event
            // loop.
            boost::asio::io_context io;
            for (int i = 0; i < k_per_writer; ++i) {
                auto ev = AuditEvent::make(AuditEventCategory::DataAccess,
                                           AuditActor{AuditActorType::User, "w" + std::to_string(w), std::nullopt},
                                           AuditResource{"doc", std::nullopt, std::nullopt}, "read", AuditOutcome{});
                boost::asio::co_spawn(io, logger.log(std::move(ev)), boost::asio::detached);
                // Runs the spawned coroutine until the context has no work left, so a writer has
                // one event in progress at a time.
                io.run();
                // A context that ran out of work is stopped, and `run` would return at once in the
                // next pass without this call.
                io.restart();
            }
        });
    }
    for (auto& t : writers) t.join();
    // Read after the writers finish but before the reader is told to stop, so the reader's last
    // query does not lengthen the measured time.
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // Must come before the join below, because the reader loops until it sees this flag.
    done = true;
    reader.join();
    // The rate covers 8 × 20,000 = 160,000 events; finishing in 0.5 s would print 320000 events/s.
    // The kept count is taken when all threads have ended, so nothing is still being added.
    fmt::print("{:<44} {:.0f} events/s logged by {} threads; {} queries meanwhile; {} kept\n",
               "Audit log + query (memory store)", k_writers * k_per_writer / secs, k_writers, queries.load(),
               store->count_now({}));
    return 0;
}
