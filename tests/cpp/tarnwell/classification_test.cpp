// Read masking: each strategy, records masked for the calling thread's
// clearance (with a model, with a plain map, aggregate rows), the
// per-thread clearance with nested and cross-thread guards and an
// installed clearance source, and the fail-closed default warned about
// once per field.
#include <gtest/gtest.h>

#include <thread>

#include "base/diag/capture.hpp"
#include "tarnwell/classification/masking.hpp"
#include "tarnwell/statements/express_helpers.hpp"

using namespace vantiro;
using namespace vantiro::tarnwell;
using core::Value;
using core::ValueMap;
using DC = DataClassification;
using MS = MaskingStrategy;

namespace {

// Checks the masking functions on plain inputs, with no model and no clearance involved: first
// text alone, then text with a key, then whole values. The other tests build on these results; the
// digest of "abc", for example, comes back as an expected column value.
TEST(Masking, Strategies) {
    // Each case is strategy, input, expected text. LastFour counts characters, not bytes:
    // "123456789" has nine, so five stars and "6789", while a text of four characters comes back
    // whole. The mixed case has 1 + 1 + 1 + 19 = 22 characters, hence 18 stars before ".com". The
    // literals are split before "cd" because a hex escape takes in every hex digit that follows,
    // and c and d are hex digits.
    const std::tuple<MS, const char*, const char*> cases[] = {
        {MS::None, "secret", "secret"},
        {MS::Redact, "secret", "[REDACTED]"},
        {MS::Encrypt, "secret", "[ENCRYPTED]"},
        {MS::Hash, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {MS::Hash, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {MS::LastFour, "1234", "1234"},
        {MS::LastFour, "123456789", "*****6789"},
        {MS::LastFour, "ab\xC3\xA9" "cd", "*b\xC3\xA9" "cd"},  // the two-byte character kept whole
        {MS::LastFour, "", ""},
        // Long heads of multi-byte characters, counted eight bytes at a time:
        // one star per character, whichever byte of a word it starts in.
        {MS::LastFour, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9wxyz", "******wxyz"},
        {MS::LastFour, "a\xE2\x82\xAC\xF0\x9F\x98\x80person7@example.com", "******************.com"},
    };
    for (const auto& [s, in, out] : cases) EXPECT_EQ(mask_text(s, in), out) << masking_strategy_name(s) << " " << in;

    // HMAC-SHA-256 (RFC 4231 case 2) under a key; two keys differ; no key: plain hash.
    const std::string_view jefe = "Jefe";
    // The span only views the bytes of the string literal, which lives as long as the program, so
    // the key stays valid for the calls below.
    const auto key = std::span(reinterpret_cast<const std::uint8_t*>(jefe.data()), jefe.size());
    EXPECT_EQ(mask_text_keyed(MS::Hash, "what do ya want for nothing?", key),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // At 100 bytes this key is longer than the 64-byte block of SHA-256, the case where HMAC
    // hashes the key itself before using it.
    const std::vector<std::uint8_t> other(100, 7);
    EXPECT_NE(mask_text_keyed(MS::Hash, "x", key), mask_text_keyed(MS::Hash, "x", other));
    EXPECT_EQ(mask_text_keyed(MS::Hash, "abc", std::nullopt), mask_text(MS::Hash, "abc"));
    // A key matters to Hash alone; Redact gives its fixed text with or without one.
    EXPECT_EQ(mask_text_keyed(MS::Redact, "abc", key), "[REDACTED]");

    // Values: None keeps any variant; otherwise the text of the value, as a String.
    EXPECT_EQ(apply_masking(Value(5), MS::None), Value(5));
    // Masking may change the type of a value: the integer 5 becomes a string. In the next check
    // 1234567 is first written as seven digits, and then three stars replace all but the last
    // four.
    EXPECT_EQ(apply_masking(Value(5), MS::Redact), Value("[REDACTED]"));
    EXPECT_EQ(apply_masking(Value(1234567), MS::LastFour), Value("***4567"));
    EXPECT_EQ(apply_masking(Value("abcdef"), MS::LastFour), Value("**cdef"));
}

// The model shared by several tests, with one field for each rule that decides whether a value is
// shown. The tests pick fields by position (0 is id, 1 is created_at, 3 is city), so a new field
// belongs at the end.
ModelDefinition people() {
    ModelDefinition m("People", "people");
    FieldDef id("id", FieldKind::Integer);
    // The key, the auto-managed time and the soft-delete time below have no classification, yet
    // the tests expect them in clear even at Public. These flags exempt them from the default that
    // hides the unclassified note.
    id.is_primary_key = true;
    FieldDef created("created_at", FieldKind::Timestamp);
    created.is_auto_managed = true;
    FieldDef deleted("deleted_at", FieldKind::Timestamp);
    deleted.is_soft_delete = true;
    FieldDef city("city", FieldKind::Text);
    city.classification = DC::Public;
    FieldDef phone("phone", FieldKind::Text);
    phone.classification = DC::PII;
    phone.masking = MS::LastFour;
    FieldDef salary("salary", FieldKind::Integer);
    // No masking strategy is set here, and the expected result for a caller below Sensitive is
    // "[REDACTED]".
    salary.classification = DC::Sensitive;
    FieldDef note("note", FieldKind::Text);  // unclassified: fails closed
    FieldDef email("email", FieldKind::Text);
    email.classification = DC::HighlyConfidential;
    // The effective value replaces the declared one when the two differ: a Sensitive caller reads
    // the address, which the declared HighlyConfidential would have hidden.
    email.effective_classification = DC::Internal;  // the deployment policy wins
    FieldDef plain("plain", FieldKind::Text);
    plain.classification = DC::GDPR;
    plain.masking = MS::None;  // a model field with None is still redacted
    m.fields = {id, created, deleted, city, phone, salary, note, email, plain};
    return m;
}

// One value for each field of people(), plus "extra", which belongs to no field and must pass
// through unmasked at every clearance.
ValueMap person() {
    return ValueMap{{"id", Value(1)},         {"created_at", Value("2026-01-01")}, {"deleted_at", Value()},
                    {"city", Value("Oslo")},  {"phone", Value("5550001234")},     {"salary", Value(90000)},
                    {"note", Value("n")},     {"email", Value("a@b.c")},          {"plain", Value("p")},
                    {"extra", Value("kept")}};
}

// A value is shown when the caller's clearance reaches the field's classification. At Sensitive
// the salary (Sensitive) is clear while the phone (PII) still shows "******1234"; at GDPR the
// phone is clear too, but the unclassified note waits for HighlyConfidential.
TEST(Masking, RecordsPerClearance) {
    const ModelDefinition m = people();
    // Per clearance: which of the record's values stay in clear.
    const std::pair<DC, ValueMap> cases[] = {
        {DC::Public,
         {{"id", Value(1)}, {"created_at", Value("2026-01-01")}, {"deleted_at", Value()}, {"city", Value("Oslo")},
          {"phone", Value("******1234")}, {"salary", Value("[REDACTED]")}, {"note", Value("[REDACTED]")},
          {"email", Value("[REDACTED]")}, {"plain", Value("[REDACTED]")}, {"extra", Value("kept")}}},
        {DC::Sensitive,
         {{"id", Value(1)}, {"created_at", Value("2026-01-01")}, {"deleted_at", Value()}, {"city", Value("Oslo")},
          {"phone", Value("******1234")}, {"salary", Value(90000)}, {"note", Value("[REDACTED]")},
          {"email", Value("a@b.c")}, {"plain", Value("[REDACTED]")}, {"extra", Value("kept")}}},
        {DC::GDPR,
         {{"id", Value(1)}, {"created_at", Value("2026-01-01")}, {"deleted_at", Value()}, {"city", Value("Oslo")},
          {"phone", Value("5550001234")}, {"salary", Value(90000)}, {"note", Value("[REDACTED]")},
          {"email", Value("a@b.c")}, {"plain", Value("p")}, {"extra", Value("kept")}}},
        {DC::HighlyConfidential, person()},
    };
    for (const auto& [clearance, expected] : cases) {
        // Lives for one pass of the loop, so the three entry points below are compared under the
        // same clearance. The functions take no clearance argument and read it from the calling
        // thread.
        CallerClearanceScope scope(clearance);
        EXPECT_EQ(apply_read_classification(m.name, m.fields, person()), expected) << data_classification_name(clearance);
        EXPECT_EQ(classify_read_record(m, person()), expected) << data_classification_name(clearance);
        std::vector<ValueMap> rows{person(), person()};
        // Masks the rows in place, so the vector is built afresh from person() on each pass; rows
        // masked at a lower clearance could not give the clear values back.
        classify_read_records(m, rows);
        EXPECT_EQ(rows, (std::vector<ValueMap>{expected, expected})) << data_classification_name(clearance);
    }
    // A model whose every field is Public comes back as it is.
    ModelDefinition open("Open", "open");
    // Only id, created_at and city are left in this model. Phone, salary and the other keys now
    // belong to no field, which is why the whole record comes back unchanged.
    open.fields = {m.fields[0], m.fields[1], m.fields[3]};
    EXPECT_EQ(classify_read_record(open, person()), person());

    // Without a model: only listed keys above the clearance, with their own strategy.
    const FieldClassifications listed{{"phone", {DC::PII, MS::LastFour}},
                                      {"note", {DC::HighlyConfidential, MS::None}},
                                      {"city", {DC::Public, MS::Redact}}};
    // The map's strategy is applied as given, so None leaves the note in clear although it is
    // HighlyConfidential; a model field with None is redacted instead. City is Public, so its
    // Redact is never reached, and salary is kept because it is not listed.
    const auto masked = apply_classification_to_record(person(), listed);
    EXPECT_EQ(*masked.find("phone"), Value("******1234"));
    EXPECT_EQ(*masked.find("note"), Value("n"));
    EXPECT_EQ(*masked.find("city"), Value("Oslo"));
    EXPECT_EQ(*masked.find("salary"), Value(90000));
}

TEST(Masking, ListRowsOfDifferingKeys) {
    // One masking for all rows, whose keys differ: some fields missing, keys
    // before, between and after the model's, an empty row; the first of two
    // fields of one name decides.
    ModelDefinition m("Rows", "rows");
    FieldDef b("b", FieldKind::Text);
    b.classification = DC::PII;
    b.masking = MS::Hash;
    FieldDef d("d", FieldKind::Text);
    d.classification = DC::Public;
    FieldDef f("f", FieldKind::Text);
    f.classification = DC::Sensitive;
    f.masking = MS::LastFour;
    FieldDef f_again("f", FieldKind::Text);
    f_again.classification = DC::Public;
    // The order is deliberately not that of the keys, so a masking that walks fields and row keys
    // side by side has to sort them first. The first "f" (Sensitive, LastFour) must win; if the
    // second, Public one did, "123456" would stay in clear.
    m.fields = {f, d, b, f_again};
    // The same digest that the Strategies test expects for "abc" without a key.
    const Value hashed("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::vector<ValueMap> rows{
        {{"a", Value("abc")}, {"b", Value("abc")}, {"c", Value(1)}, {"d", Value("x")}, {"f", Value("123456")}, {"g", Value(2)}},
        {{"f", Value(1234567)}},
        {},
        {{"b", Value("abc")}, {"e", Value("abc")}},
        {{"0", Value("abc")}, {"z", Value("abc")}},
        {{"d", Value("x")}, {"f", Value("\xC3\xA9t\xC3\xA9 2026")}},
    };
    // Unmodelled keys keep their values even when these equal a masked one: "a" and "e" stay "abc"
    // while "b" becomes the digest. The last text has eight characters in ten bytes, so four stars
    // stand before "2026".
    const std::vector<ValueMap> expected{
        {{"a", Value("abc")}, {"b", hashed}, {"c", Value(1)}, {"d", Value("x")}, {"f", Value("**3456")}, {"g", Value(2)}},
        {{"f", Value("***4567")}},
        {},
        {{"b", hashed}, {"e", Value("abc")}},
        {{"0", Value("abc")}, {"z", Value("abc")}},
        {{"d", Value("x")}, {"f", Value("****2026")}},
    };
    // At Public both b (PII) and the first f (Sensitive) lie above the clearance, so both
    // strategies run, and d does not need one.
    CallerClearanceScope scope(DC::Public);
    classify_read_records(m, rows);
    EXPECT_EQ(rows, expected);
    // A long text is masked whole.
    std::vector<ValueMap> long_row{{{"f", Value(std::string(1000, 'x') + "tail")}}};
    // The input is 1004 characters long, so exactly 1000 stars must precede "tail"; a length limit
    // or a fixed-size buffer in the masking would show here.
    classify_read_records(m, long_row);
    EXPECT_EQ(*long_row[0].find("f"), Value(std::string(1000, '*') + "tail"));
}

TEST(Masking, ListDecoderMasksAsDecodingThenMaskingDoes) {
    // The list decoder masks each column as it reads it; its records are the
    // ones decoding every row and then masking it give, for every clearance:
    // columns out of key order, a name given twice, a column of no field,
    // NULLs, an integer under LastFour and Hash, a number in a text field.
    ModelDefinition m = people();
    FieldDef code("code", FieldKind::Integer);
    code.classification = DC::PII;
    code.masking = MS::Hash;
    FieldDef secret("secret", FieldKind::Text);
    secret.classification = DC::Sensitive;
    secret.masking = MS::Encrypt;
    FieldDef tag("tag", FieldKind::Text);
    tag.classification = DC::PII;
    tag.masking = MS::Hash;
    // Appended after the fields of people(), so the model now has the strategies Hash, Encrypt and
    // LastFour as well as plain redaction, and Hash on both an integer and a text field.
    m.fields.insert(m.fields.end(), {code, secret, tag});
    auto columns = std::make_shared<sql::Columns>();
    // Values match these names by position, so each row below must list twelve. "phone" stands at
    // the second and sixth places, and the later one must win: "5550001234" replaces "first".
    columns->names = {"salary", "phone", "note", "id", "extra", "phone", "city", "code", "secret", "tag", "deleted_at", "email"};
    using sql::SqlValue;
    const std::vector<std::vector<SqlValue>> values{
        {SqlValue(std::int64_t{90000}), SqlValue(std::string("first")), SqlValue(std::string("n")), SqlValue(std::int64_t{1}),
         SqlValue(std::string("kept")), SqlValue(std::string("5550001234")), SqlValue(std::string("Oslo")),
         SqlValue(std::int64_t{77}), SqlValue(std::string("s")), SqlValue(std::string("abc")), SqlValue(sql::Null{}),
         SqlValue(std::string("a@b.c"))},
        {SqlValue(sql::Null{}), SqlValue(sql::Null{}), SqlValue(sql::Null{}), SqlValue(std::int64_t{2}), SqlValue(sql::Null{}),
         SqlValue(std::int64_t{1234567}), SqlValue(sql::Null{}), SqlValue(sql::Null{}), SqlValue(sql::Null{}),
         SqlValue(std::int64_t{5}), SqlValue(std::string("2026-01-01")), SqlValue(std::string("\xC3\xA9t\xC3\xA9 2026"))},
    };
    std::vector<sql::Row> rows;
    for (const auto& v : values) rows.emplace_back(columns, v);
    for (DC clearance : {DC::Public, DC::Internal, DC::Sensitive, DC::PII, DC::GDPR,
                         DC::HighlyConfidential}) {
        CallerClearanceScope scope(clearance);
        std::vector<ValueMap> expected;
        // The reference result takes the two-step path, decoding a whole row and masking it
        // afterwards. Both paths run under the same scope, so a difference can come only from how
        // the list decoder combines the steps.
        for (const auto& row : rows) expected.push_back(decode_record_row(row, m));
        classify_read_records(m, expected);
        EXPECT_EQ(decode_read_records(rows, m), expected) << data_classification_name(clearance);
    }
    // The loop only proves that the two paths agree, and an error common to both would pass it.
    // The literal values below pin the result itself at the lowest clearance.
    CallerClearanceScope scope(DC::Public);
    const auto masked = decode_read_records(rows, m);
    EXPECT_EQ(*masked[0].find("phone"), Value("******1234"));  // the later of the two columns
    // The second row holds an integer in the text field phone; it is masked by its digits, 1234567
    // giving three stars and "4567".
    EXPECT_EQ(*masked[1].find("phone"), Value("***4567"));
    EXPECT_EQ(*masked[0].find("tag"), Value("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    EXPECT_EQ(*masked[0].find("secret"), Value("[ENCRYPTED]"));
    // The note is NULL in this row and still reads "[REDACTED]", so a caller cannot tell a hidden
    // value from a missing one.
    EXPECT_EQ(*masked[1].find("note"), Value("[REDACTED]"));
    EXPECT_EQ(*masked[0].find("extra"), Value("kept"));
    EXPECT_TRUE(decode_read_records({}, m).empty());
}

// Aggregate rows mix grouping keys, which carry field names, with computed columns, which are tied
// to a source field through the alias list. A computed column such as "sum" is judged by its
// source, salary, and "count", having neither field nor alias, stays in clear.
TEST(Masking, AggregateRows) {
    ModelDefinition m = people();
    // Index 3 is city in people(). Without its classification it falls to the restrictive default,
    // so "Oslo" must be redacted at Public.
    m.fields[3].classification.reset();  // city: unclassified grouping key
    FieldDef region("region", FieldKind::Text);
    region.classification = DC::PII;
    // This flag lets the region appear in clear as a grouping key although it is PII. It does not
    // reach values computed from it: "total_region" is still redacted.
    region.allows_query_reference = true;
    m.fields.push_back(region);
    const ValueMap row{{"city", Value("Oslo")}, {"count", Value(3)}, {"id", Value(1)},
                       {"region", Value("North")}, {"sum", Value(270000)}, {"total_region", Value(9)}};
    // Each pair is the output column first and the model field it was computed from second.
    const std::vector<std::pair<std::string, std::string>> aliases{{"sum", "salary"}, {"total_region", "region"}};
    {
        CallerClearanceScope scope(DC::Public);
        const ValueMap expected{{"city", Value("[REDACTED]")}, {"count", Value(3)},           {"id", Value(1)},
                                {"region", Value("North")},    {"sum", Value("[REDACTED]")}, {"total_region", Value("[REDACTED]")}};
        EXPECT_EQ(mask_aggregate_row(m.fields, row, aliases), expected);
    }
    CallerClearanceScope scope(DC::HighlyConfidential);
    EXPECT_EQ(mask_aggregate_row(m.fields, row, aliases), row);
}

TEST(CallerClearance, PerThreadNestedAndCrossThreadGuards) {
    // The clearance belongs to a thread, so the checks run on a new one: it starts at the default,
    // whatever the test runner's thread holds, and its changes end with it.
    std::thread([] {
        EXPECT_EQ(current_caller_clearance(), DC::Public);  // a fresh thread
        {
            CallerClearanceGuard outer(DC::PII);
            outer.enter();
            EXPECT_EQ(current_caller_clearance(), DC::PII);
            {
                CallerClearanceGuard inner(DC::HighlyConfidential);
                inner.enter();
                EXPECT_EQ(current_caller_clearance(), DC::HighlyConfidential);
                // No thread inherits the clearance.
                std::thread([] { EXPECT_EQ(current_caller_clearance(), DC::Public); }).join();
                inner.exit();
                EXPECT_EQ(current_caller_clearance(), DC::PII);
                inner.exit();  // a second exit does nothing
                EXPECT_EQ(current_caller_clearance(), DC::PII);
            }
        }
        // The outer guard was entered but never exited by a call, so it is its destruction at the
        // end of the block that brings Public back.
        EXPECT_EQ(current_caller_clearance(), DC::Public);

        set_caller_clearance(DC::GDPR);
        EXPECT_EQ(stored_caller_clearance(), DC::GDPR);
        reset_caller_clearance();
        reset_caller_clearance();
        EXPECT_EQ(current_caller_clearance(), DC::Public);

        // An installed source answers in place of the stored clearance.
        auto previous = install_clearance_source(std::make_shared<const ClearanceSource>([] { return DC::Sensitive; }));
        // Installing hands back the source that was replaced; there was none before, hence null.
        EXPECT_EQ(previous, nullptr);
        EXPECT_EQ(current_caller_clearance(), DC::Sensitive);
        // The source hides the stored clearance without writing to it, so removing the source
        // below brings back Public and not Sensitive.
        EXPECT_EQ(stored_caller_clearance(), DC::Public);
        install_clearance_source(nullptr);
        EXPECT_EQ(current_caller_clearance(), DC::Public);
    }).join();

    // A guard exited on another thread leaves the entering thread elevated
    // and warns once.
    diag::CapturingConsumer* events = nullptr;
    // This shared pointer keeps the consumer alive to the end of the test, so the raw pointer in
    // events can still be read after the global consumer is cleared.
    auto consumer = std::make_shared<diag::CapturingConsumer>();
    events = consumer.get();
    diag::set_global_consumer(consumer);
    std::thread([] {
        auto guard = std::make_unique<CallerClearanceGuard>(DC::HighlyConfidential);
        guard->enter();
        // The join makes the exit complete before the checks that follow, and keeps the captured
        // reference to the guard valid while the other thread uses it.
        std::thread([&] { guard->exit(); }).join();
        EXPECT_EQ(current_caller_clearance(), DC::HighlyConfidential);
        // The exit on the other thread used up the guard although it restored nothing: no value to
        // restore is left, so destroying it later neither changes this thread's clearance nor
        // warns again.
        EXPECT_EQ(guard->restore_to(), std::nullopt);
        guard.reset();  // destroyed: already exited, nothing more
        EXPECT_EQ(current_caller_clearance(), DC::HighlyConfidential);
        // The guard will no longer lower this thread's clearance, so it has to be reset by hand.
        reset_caller_clearance();
    }).join();
    diag::set_global_consumer(nullptr);
    std::size_t warned = 0;
    for (const auto& e : events->events()) {
        // Other events may reach the same consumer, so only those with this target are counted.
        // One is expected in all, from the exit; a second would mean the destructor had warned as
        // well.
        if (e.target != "tarnwell.classification.clearance_guard_cross_thread_drop") continue;
        ++warned;
        EXPECT_EQ(e.value("entered_clearance"), "HighlyConfidential");
        EXPECT_EQ(e.value("restore_to"), "Public");
        EXPECT_TRUE(e.message.starts_with("caller-clearance guard was collected on a different thread")) << e.message;
    }
    EXPECT_EQ(warned, 1u);
}

// Five reads of two unclassified fields redact ten values but must give two warnings: warning once
// does not mean masking once.
TEST(Masking, FailClosedDefaultWarnsOncePerField) {
    ModelDefinition m("WarnOnce", "warn_once");
    FieldDef id("id", FieldKind::Integer);
    id.is_primary_key = true;
    // Neither a nor b has a classification. The primary key has none either but is exempt, so it
    // stays in clear and must not appear among the warnings. No other test in this file uses this
    // model name, so none of them can use up these warnings first.
    m.fields = {id, FieldDef("a", FieldKind::Text), FieldDef("b", FieldKind::Text)};
    diag::ScopedCapture capture;
    // Even GDPR is below the default of HighlyConfidential, so both fields are redacted.
    CallerClearanceScope scope(DC::GDPR);
    for (int i = 0; i < 5; ++i) {
        const auto out = apply_read_classification(m.name, m.fields, ValueMap{{"a", Value("x")}, {"b", Value("y")}, {"id", Value(i)}});
        EXPECT_EQ(*out.find("a"), Value("[REDACTED]"));
        EXPECT_EQ(*out.find("id"), Value(i));
    }
    std::vector<std::string> fields;
    for (const auto& e : capture.events()) {
        if (e.target != "tarnwell.classification.fail_closed_default") continue;
        EXPECT_EQ(e.level, diag::Level::Warn);
        EXPECT_EQ(e.value("model"), "WarnOnce");
        EXPECT_EQ(e.value("default"), "HighlyConfidential");
        fields.push_back(e.value("field").value_or(""));
        // The full message is compared for the first warning only, the one for field a; the text
        // names the field, so it would not match for b.
        if (fields.size() == 1) {
            EXPECT_EQ(e.message, "model WarnOnce field a has no explicit classification(); defaulting to "
                                 "HighlyConfidential. Add `.classification(DataClassification::Public)` to silence "
                                 "this warning if the field truly has no PII.");
        }
    }
    // Checks the count and the order together: one warning per field, in the order the model lists
    // them, and none from the four later reads.
    EXPECT_EQ(fields, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
