// The saga step list's JSON text: written form, the two read forms and the
// reader's errors.
#include <gtest/gtest.h>

#include "core/workflow/saga_step.hpp"

namespace vantiro::core {
namespace {

// Moves each by-value argument into the state in the order name, compensation action, status.
// Passing std::nullopt as the action makes a step with nothing to undo.
SagaStepState step(std::string name, std::optional<std::string> action, SagaStepStatus status) {
    return {std::move(name), std::move(action), std::move(status)};
}

TEST(SagaSteps, WrittenForm) {
    EXPECT_EQ(saga_steps_to_json({}), "[]");
    // The three steps cover both shapes of a status. One without data is a bare string such as
    // "Pending", while a failure is an object with the single member "Failed" that holds the
    // reason, whose quotes must be escaped. An absent action is written as null and not left out.
    EXPECT_EQ(saga_steps_to_json({step("charge", std::nullopt, SagaStepStatus::pending()),
                                  step("ship", "recall", SagaStepStatus::failed("out of \"stock\"")),
                                  step("a", "b", SagaStepStatus::compensated())}),
              R"([{"step_name":"charge","compensation_action":null,"status":"Pending"},)"
              R"({"step_name":"ship","compensation_action":"recall","status":{"Failed":"out of \"stock\""}},)"
              R"({"step_name":"a","compensation_action":"b","status":"Compensated"}])");
}

TEST(SagaSteps, ReadsBothFormsAndRoundTrips) {
    // One step for each of the four statuses, two with an action and two without, so writer and
    // reader have to agree on every status and on a null action.
    const std::vector<SagaStepState> all{step("a", "undo", SagaStepStatus::pending()),
                                         step("b", std::nullopt, SagaStepStatus::completed()),
                                         step("c", "x", SagaStepStatus::failed("out of stock")),
                                         step("d", std::nullopt, SagaStepStatus::compensated())};
    EXPECT_EQ(*saga_steps_from_json(saga_steps_to_json(all)), all);

    // The first step uses the object form: members may come in any order, "extra" is skipped with
    // its nested content, a missing compensation_action reads as no action, and {"Completed":
    // null} equals "Completed". The other two use the array form, where position decides: name,
    // action, status.
    auto read = saga_steps_from_json(
        R"( [ {"status": {"Completed": null}, "extra": [1, {"x": 2}], "step_name": "s"},)"
        R"(   ["t", null, "Pending"], ["u", "v", {"Failed": "boom"}] ] )");
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, (std::vector<SagaStepState>{step("s", std::nullopt, SagaStepStatus::completed()),
                                                 step("t", std::nullopt, SagaStepStatus::pending()),
                                                 step("u", "v", SagaStepStatus::failed("boom"))}));
    EXPECT_EQ(read->back().status.kind_name(), "failed");
}

TEST(SagaSteps, ReaderErrors) {
    // The columns show where the reader stops. A missing field is known only at the closing brace,
    // so the third text reports column 29, its inner "}". A duplicate is reported at the end of
    // the repeated key, before its value is read. With several fields absent, step_name is named
    // before status.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"a":1})", "invalid type: map, expected a sequence at line 1 column 0"},
        {R"([] x)", "trailing characters at line 1 column 4"},
        {R"([{"compensation_action":null}])", "missing field `step_name` at line 1 column 29"},
        {R"([{"step_name":"a"}])", "missing field `status` at line 1 column 18"},
        {R"([{"step_name":"a","step_name":"b","status":"Pending"}])", "duplicate field `step_name` at line 1 column 29"},
        {R"([{"step_name":"a","status":"Failed"}])",
         "invalid type: unit variant, expected newtype variant at line 1 column 35"},
        {R"([{"step_name":"a","status":"Done"}])",
         "unknown variant `Done`, expected one of `Pending`, `Completed`, `Failed`, `Compensated` at line 1 column 33"},
        {R"([{"step_name":"a","status":{"Completed":null,"x":1}}])", "expected value at line 1 column 44"},
        {R"([["a",null]])", "invalid length 2, expected struct SagaStepState with 3 elements at line 1 column 11"},
        {R"([["a",null,"Pending",1]])", "trailing characters at line 1 column 22"},
    };
    for (const auto& [text, message] : cases) {
        auto r = saga_steps_from_json(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().to_string(), message) << text;
    }
}

TEST(SagaSteps, CompensationLatestFirst) {
    // Only a completed step that has an action qualifies: B has no action, D has not completed and
    // E is already compensated. That leaves A and C, returned from the end of the list.
    const std::vector<SagaStepState> steps{step("A", "undo-a", SagaStepStatus::completed()),
                                           step("B", std::nullopt, SagaStepStatus::completed()),
                                           step("C", "undo-c", SagaStepStatus::completed()),
                                           step("D", "undo-d", SagaStepStatus::pending()),
                                           step("E", "undo-e", SagaStepStatus::compensated())};
    const auto out = saga_steps_to_compensate(steps);
    ASSERT_EQ(out.size(), 2u);
    // The first member of each pair is the step's index in the input list, not its place in the
    // result, so C comes out as 2 and A as 0.
    EXPECT_EQ(out[0].first, 2u);
    EXPECT_EQ(out[0].second, steps[2]);
    EXPECT_EQ(out[1].first, 0u);
}

}  // namespace
}  // namespace vantiro::core
