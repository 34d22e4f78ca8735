/*
 * Checks how WorkflowCheckpoint is created, written as JSON, read back, and built from a
 * workflow's progress. The writer tests compare whole strings, so member order and key sorting are
 * part of what they fix. The reader tests start from one valid text, swap a single piece, and
 * compare the complete error message with its line and column. Changing the length of that shared
 * text therefore shifts the expected columns. The last test builds a real workflow to see which
 * nodes count as pending.
 */
#include "core/workflow/checkpoint.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "core/workflow/builder.hpp"
#include "support/test_nodes.hpp"

using vantiro::core::NodeOutputs;
using vantiro::core::Value;
using vantiro::core::ValueMap;
using vantiro::core::WorkflowCheckpoint;

namespace {

// Turns the outcome of a read into one comparable string. A read that succeeds yields a marker
// that equals no expected message, so a case that should fail but does not shows up as a plain
// mismatch.
std::string error_of(std::string_view text) {
    auto r = WorkflowCheckpoint::from_json(text);
    if (r) return "(read successfully)";
    return r.error().to_string();
}

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// A valid text in object form whose members can be swapped out piece by piece.
std::string object_text(std::string_view level = "3", std::string_view version = "1") {
    // With the defaults the text is 185 characters long: the level starts at column 136 and the
    // version digit sits at column 184. The expected columns below count from these positions.
    // Both arguments are pasted in unquoted, which lets a caller pass a wrong type or an
    // out-of-range number.
    return std::string(R"({"checkpoint_id":"id","run_id":"r","workflow_hash":"h","completed_nodes":{},)"
                       R"("pending_node_ids":[],"workflow_inputs":{},"current_level":)") +
           std::string(level) + R"(,"created_at":"2024-03-01T08:05:09Z","version":)" + std::string(version) + "}";
}

}  // namespace

TEST(WorkflowCheckpoint, FreshRecordAndItsText) {
    auto cp = WorkflowCheckpoint::create("run-1", "0123456789abcdef");
    // The indexing below needs exactly 36 characters, 32 hex digits and 4 dashes, so a wrong size
    // has to end the test here.
    ASSERT_EQ(cp.checkpoint_id.size(), 36u);
    for (std::size_t i = 0; i < cp.checkpoint_id.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(cp.checkpoint_id[i], '-');
        } else {
            EXPECT_TRUE(is_lower_hex(cp.checkpoint_id[i])) << cp.checkpoint_id;
        }
    }
    // A random UUID carries its version, 4, at index 14. The top two bits of the digit at index 19
    // are the variant, binary 10, which leaves only 8, 9, a or b.
    EXPECT_EQ(cp.checkpoint_id[14], '4');
    EXPECT_NE(std::string("89ab").find(cp.checkpoint_id[19]), std::string::npos);
    EXPECT_NE(WorkflowCheckpoint::create("run-1", "h").checkpoint_id, cp.checkpoint_id);

    // The form is like 2024-03-01T08:05:09Z: ten date characters, T at index 10, eight time
    // characters, then Z at index 19.
    ASSERT_EQ(cp.created_at.size(), 20u);
    EXPECT_EQ(cp.created_at[10], 'T');
    EXPECT_EQ(cp.created_at[19], 'Z');

    // The id and time differ on each run, so they are spliced in from the record; everything else
    // is fixed text, including level 0 and version 1 for a fresh record.
    EXPECT_EQ(WorkflowCheckpoint::to_json(cp),
              R"({"checkpoint_id":")" + cp.checkpoint_id +
                  R"(","run_id":"run-1","workflow_hash":"0123456789abcdef","completed_nodes":{},)"
                  R"("pending_node_ids":[],"workflow_inputs":{},"current_level":0,"created_at":")" +
                  cp.created_at + R"(","version":1})");
}

TEST(WorkflowCheckpoint, WritesAndReadsBackInBothForms) {
    WorkflowCheckpoint cp;
    cp.checkpoint_id = "c\"1";
    cp.run_id = "run\n";
    cp.workflow_hash = "h";
    // Node b goes in before a, and y is listed before list, while the text expected below has both
    // in sorted order. The pending ids d, c must instead keep the order they were given.
    cp.completed_nodes["b"] = ValueMap{{"y", Value(2)}, {"list", Value(vantiro::core::ValueArray{Value(true)})}};
    cp.completed_nodes["a"] = ValueMap{{"x", Value("\xc3\xa9")}};
    cp.pending_node_ids = {"d", "c"};
    cp.workflow_inputs = ValueMap{{"z", Value(1.5)}, {"a", Value()}};
    // The largest u64 would lose digits if it passed through a double, so it shows that the level
    // is written and read as an integer.
    cp.current_level = std::numeric_limits<std::uint64_t>::max();
    cp.created_at = "2024-03-01T08:05:09Z";
    cp.version = 7;

    const std::string text = WorkflowCheckpoint::to_json(cp);
    EXPECT_EQ(text,
              R"({"checkpoint_id":"c\"1","run_id":"run\n","workflow_hash":"h",)"
              R"("completed_nodes":{"a":{"x":"é"},"b":{"list":[true],"y":2}},"pending_node_ids":["d","c"],)"
              R"("workflow_inputs":{"a":null,"z":1.5},"current_level":18446744073709551615,)"
              R"("created_at":"2024-03-01T08:05:09Z","version":7})");
    auto back = WorkflowCheckpoint::from_json(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, cp);

    // The array form holds the nine fields by position, in the order the object form writes them.
    // Leading and trailing whitespace must be accepted, and the last piece is an ordinary literal
    // so that its escapes become real control characters.
    const std::string array =
        R"( ["c\"1","run\n","h",{"a":{"x":"é"},"b":{"list":[true],"y":2}},["d","c"],{"a":null,"z":1.5},)"
        "18446744073709551615,\"2024-03-01T08:05:09Z\",7]\r\n\t";
    auto from_array = WorkflowCheckpoint::from_json(array);
    ASSERT_TRUE(from_array) << from_array.error().to_string();
    EXPECT_EQ(*from_array, cp);
}

// These values do not survive a round trip unchanged, because JSON has no type for them: the bytes
// of "hi" return as the base64 string "aGk=", and NaN returns as null. The expected values are
// therefore spelled out instead of comparing with the original record.
TEST(WorkflowCheckpoint, BytesAndNonFiniteFloatsComeBackInTheirJsonForm) {
    WorkflowCheckpoint cp;
    cp.completed_nodes["n"] = ValueMap{{"b", Value(vantiro::core::SharedBytes::from_chars("hi"))}};
    cp.workflow_inputs = ValueMap{{"nan", Value(std::nan(""))}};
    auto back = WorkflowCheckpoint::from_json(WorkflowCheckpoint::to_json(cp));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->completed_nodes.at("n"), (ValueMap{{"b", Value("aGk=")}}));
    EXPECT_EQ(back->workflow_inputs, (ValueMap{{"nan", Value()}}));
}

TEST(WorkflowCheckpoint, ReaderAcceptsUnknownMembersAndRepeatedNodeIds) {
    // Dropping the first character removes the opening brace, so the unknown member lands ahead of
    // the known ones. Its nested value must be skipped as a whole.
    auto with_note = WorkflowCheckpoint::from_json(R"({"note":{"deep":[1,{"x":null}]},)" + object_text().substr(1));
    ASSERT_TRUE(with_note) << with_note.error().to_string();
    EXPECT_EQ(with_note->current_level, 3u);

    std::string repeated = object_text();
    // The count 20 is the length of the member being replaced, braces included. The second "a"
    // replaces the first outright: only y remains, and x is not merged in. A repeated field of the
    // record itself is an error, as the run_id case in ReaderErrors shows.
    repeated.replace(repeated.find(R"("completed_nodes":{})"), 20,
                     R"("completed_nodes":{"a":{"x":1},"a":{"y":2}})");
    auto r = WorkflowCheckpoint::from_json(repeated);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->completed_nodes.size(), 1u);
    EXPECT_EQ(r->completed_nodes.at("a"), (ValueMap{{"y", Value(2)}}));
}

TEST(WorkflowCheckpoint, ReaderErrors) {
    const std::string valid = object_text();
    std::string duplicate_run = valid;
    duplicate_run.insert(1, R"("run_id":"x",)");
    // Cutting the 12 characters of the version member and restoring the brace leaves 173
    // characters, which is why the missing field is reported at column 173.
    std::string without_version = valid.substr(0, valid.find(R"(,"version")")) + "}";
    std::string nested_non_object = valid;
    nested_non_object.replace(nested_non_object.find(R"("completed_nodes":{})"), 20, R"("completed_nodes":{"a":[]})");
    std::string pending_number = valid;
    pending_number.replace(pending_number.find(R"("pending_node_ids":[])"), 21, R"("pending_node_ids":["a",1])");
    std::string inputs_array = valid;
    inputs_array.replace(inputs_array.find(R"("workflow_inputs":{})"), 20, R"("workflow_inputs":[])");
    const std::string eight = R"(["id","r","h",{},[],{},0,"t"])";
    const std::string ten = R"(["id","r","h",{},[],{},0,"t",1,2])";
    // Puts n nested empty arrays under one key of the inputs. The first bracket falls on column
    // 122, so the 126th is at column 247, where the recursion error is expected.
    auto deep_inputs = [&](int n) {
        std::string text = valid;
        text.replace(text.find(R"("workflow_inputs":{})"), 20,
                     R"("workflow_inputs":{"k":)" + std::string(n, '[') + std::string(n, ']') + "}");
        return text;
    };

    // Columns count from 1. A wrong scalar is reported at its last character: level 1.5 fills
    // columns 136 to 138 and gives 138. A wrong array is reported one column before its bracket,
    // so inputs_array gives 116 although the bracket is at 117. A missing field points at the
    // closing brace, a duplicate at the end of the second key.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"{}", "missing field `checkpoint_id` at line 1 column 2"},
        {without_version, "missing field `version` at line 1 column 173"},
        {duplicate_run, "duplicate field `run_id` at line 1 column 43"},
        {eight, "invalid length 8, expected struct WorkflowCheckpoint with 9 elements at line 1 column 29"},
        {ten, "trailing characters at line 1 column 32"},
        {R"(["id","r","h",{},[],{},0,"t",1,])", "trailing comma at line 1 column 32"},
        {object_text("-1"), "invalid value: integer `-1`, expected u64 at line 1 column 137"},
        {object_text("1.5"), "invalid type: floating point `1.5`, expected u64 at line 1 column 138"},
        {object_text("\"3\""), "invalid type: string \"3\", expected u64 at line 1 column 138"},
        {object_text("3", "4294967296"), "invalid value: integer `4294967296`, expected u32 at line 1 column 193"},
        {object_text("3", "-1"), "invalid value: integer `-1`, expected u32 at line 1 column 185"},
        {nested_non_object, "invalid type: sequence, expected a map at line 1 column 78"},
        {pending_number, "invalid type: integer `1`, expected a string at line 1 column 101"},
        {inputs_array, "invalid type: sequence, expected a map at line 1 column 116"},
        {valid + " x", "trailing characters at line 1 column 187"},
        {"\n \"cp\"", "invalid type: string \"cp\", expected struct WorkflowCheckpoint at line 2 column 5"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {deep_inputs(126), "recursion limit exceeded at line 1 column 247"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;

    // Beyond the 64-bit range a number reads as a float.
    const std::string huge = error_of(object_text("18446744073709551616"));
    EXPECT_EQ(huge.rfind("invalid type: floating point `", 0), 0u) << huge;
    EXPECT_TRUE(huge.ends_with("`, expected u64 at line 1 column 155")) << huge;

    // The nesting budget counts the whole document: record, inputs, then arrays.
    EXPECT_TRUE(WorkflowCheckpoint::from_json(deep_inputs(125)));

    // The largest values of both integer fields read.
    auto top = WorkflowCheckpoint::from_json(object_text("18446744073709551615", "4294967295"));
    ASSERT_TRUE(top) << top.error().to_string();
    EXPECT_EQ(top->current_level, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(top->version, 4294967295u);
}

TEST(BuildCheckpoint, TakesOutputsInputsAndPendingNodesInLevelOrder) {
    auto registry = vantiro::testing::echo_registry({"Echo"});
    vantiro::core::WorkflowBuilder builder;
    builder.add_node("Echo", "c").add_node("Echo", "a").add_node("Echo", "b").add_node("Echo", "d");
    // Both a and c feed d while b stands alone, so d forms the second level and the other three
    // share the first.
    builder.connect("a", "out", "d", "in").connect("c", "out", "d", "in");
    auto wf = std::move(builder).build(registry);
    ASSERT_TRUE(wf);
    ASSERT_EQ((*wf)->levels().size(), 2u);

    NodeOutputs outputs;
    outputs["a"] = ValueMap{{"out", Value(1)}};
    // This id names no node of the workflow, yet it must stay in completed_nodes and must not
    // affect the pending list.
    outputs["earlier"] = ValueMap{{"k", Value("v")}};  // from before the run
    const ValueMap inputs{{"in", Value(true)}};

    auto cp = vantiro::core::build_checkpoint("run-9", **wf, "feedbeeffeedbeef", outputs, inputs, 1);
    EXPECT_EQ(cp.run_id, "run-9");
    EXPECT_EQ(cp.workflow_hash, "feedbeeffeedbeef");
    EXPECT_EQ(cp.completed_nodes, outputs);
    // The expected list is derived from levels() because the order inside the first level is not
    // assumed; only d coming last is certain.
    std::vector<std::string> pending;  // each level in its own order, without "a"
    for (const auto& level : (*wf)->levels()) {
        for (auto i : level) {
            if ((*wf)->node(i).node_id != "a") pending.push_back((*wf)->node(i).node_id);
        }
    }
    ASSERT_EQ(pending.size(), 3u);
    EXPECT_EQ(pending.back(), "d");
    EXPECT_EQ(cp.pending_node_ids, pending);
    EXPECT_EQ(cp.workflow_inputs, inputs);
    EXPECT_EQ(cp.current_level, 1u);
    EXPECT_EQ(cp.version, 1u);
    EXPECT_EQ(cp.checkpoint_id.size(), 36u);

    // Everything finished: nothing pending.
    for (const char* id : {"b", "c", "d"}) outputs[id] = ValueMap{};
    auto done = vantiro::core::build_checkpoint("run-9", **wf, "h", outputs, ValueMap{}, 2);
    EXPECT_TRUE(done.pending_node_ids.empty());
    EXPECT_TRUE(done.workflow_inputs.empty());
}
