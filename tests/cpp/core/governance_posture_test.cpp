/*
 * Checks how the governance posture is resolved from an environment variable and an in-process
 * override, and what is logged on the way. The override wins while it is set; otherwise the
 * variable is read, and a value that cannot be understood turns the posture on. The fixture resets
 * both inputs around each test but not the memory of warnings already given, so the tests with
 * warnings depend on which values and sites were used before them in the process. Log events are
 * caught by a scoped capture, and one test also reads stderr.
 */
#include "core/governance_posture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/diag/capture.hpp"

// The one-time warnings are process-wide: the tests below that trigger one
// are the only ones in this binary that meet such a value, and each holds
// its whole sequence (first call warns, later calls do not) in one test.
namespace vantiro::core::governance_posture {
namespace {

// Restores the variable and clears the override around each test.
class GovernancePosture : public ::testing::Test {
protected:
    void SetUp() override {
        clear_governance_required_override();
        ::unsetenv(kEnvVar.data());
    }
    // Runs the same reset again, so a test that leaves an override or a value behind does not
    // affect the next one.
    void TearDown() override { SetUp(); }
    static void set_env(const char* value) { ::setenv(kEnvVar.data(), value, 1); }
};

TEST_F(GovernancePosture, RecognisedValuesParseWithoutWarning) {
    struct Case {
        const char* value;
        bool on;
    };
    // White space is trimmed, Unicode spaces included, and case is ignored. The ideographic space
    // is a separate literal because a hex escape takes in each hex digit that follows and would
    // swallow the 1.
    const Case cases[] = {
        {"1", true},      {"true", true},   {"TRUE", true},     {" yes ", true},   {"On", true},
        {"\t on\n", true}, {"0", false},    {"false", false},   {"OFF", false},    {"No", false},
        {"", false},      {"   ", false},   {"\xc2\xa0", false},  // no-break space is white space
        {"\xe3\x80\x80" "1\xe2\x80\x83", true},                // ideographic and em spaces
    };
    diag::ScopedCapture capture;
    for (const Case& c : cases) {
        // Checks the parser on its own and then the same value through the environment, so both
        // paths must agree.
        EXPECT_EQ(parse_posture_value(c.value), c.on) << '"' << c.value << '"';
        set_env(c.value);
        EXPECT_EQ(is_governance_required(), c.on) << '"' << c.value << '"';
    }
    EXPECT_EQ(capture.size(), 0u);
}

TEST_F(GovernancePosture, UnsetVariableIsOff) {
    EXPECT_FALSE(is_governance_required());
    EXPECT_EQ(governance_required_override(), std::nullopt);
}

TEST_F(GovernancePosture, OverrideTakesPrecedenceUntilCleared) {
    // The variable and the override disagree in both directions here, so the result shows which of
    // them was used.
    set_env("0");
    set_governance_required(true);
    EXPECT_TRUE(is_governance_required());
    EXPECT_EQ(governance_required_override(), true);

    set_env("1");
    set_governance_required(false);
    EXPECT_FALSE(is_governance_required());

    {
        // A forced-off posture never looks at the variable, so nothing warns.
        diag::ScopedCapture capture;
        // If this value were looked at, it would also use up the one-time warning that the next
        // test waits for.
        set_env("garbage");
        EXPECT_FALSE(is_governance_required());
        EXPECT_EQ(capture.size(), 0u);
    }

    set_env("yes");
    clear_governance_required_override();
    EXPECT_TRUE(is_governance_required());
    // The new value takes effect without any reset, so the variable is read on each call and not
    // cached.
    set_env("off");
    EXPECT_FALSE(is_governance_required());
}

TEST_F(GovernancePosture, UnrecognisedValueIsOnAndWarnsOncePerProcess) {
    diag::ScopedCapture capture;
    // The message quotes the value after trimming and lower-casing, hence "maybe" in the expected
    // text.
    set_env("  Maybe ");
    // Only the first call is captured here, as it is the one that prints. The same text goes to
    // stderr with a prefix and to the log without it.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(is_governance_required());
    const std::string err = testing::internal::GetCapturedStderr();

    const std::string message =
        "VANTIRO_GOVERNANCE_REQUIRED is set to an unrecognized value (\"maybe\"). Resolving the "
        "governance_required posture ON (fail-closed): a value that cannot be interpreted must not silently "
        "disable a security control. Set it to one of 1/true/yes/on to enable deliberately, or 0/false/no/off "
        "(or unset it) to disable.";
    EXPECT_EQ(err, "WARNING: " + message + "\n");
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, diag::Level::Warn);
    EXPECT_EQ(events[0].target, "vantiro_core::governance_posture");
    EXPECT_EQ(events[0].message, message);
    EXPECT_EQ(events[0].value("env"), "VANTIRO_GOVERNANCE_REQUIRED");

    EXPECT_TRUE(is_governance_required());
    // A different unknown value stays silent as well: the warning is given once per process, not
    // once per value.
    set_env("enabled");
    EXPECT_TRUE(is_governance_required());
    EXPECT_EQ(capture.size(), 1u);
}

TEST_F(GovernancePosture, UnreadableValueIsOnWithItsOwnOneTimeWarning) {
    diag::ScopedCapture capture;
    // The second value begins with "on", yet the bytes after it are not valid UTF-8, so the value
    // as a whole is unreadable. Two bad values give one warning, kept apart from the one for
    // unknown words.
    for (const char* value : {"\xff", "on\xed\xa0\x80"}) {  // a stray byte; an encoded surrogate
        set_env(value);
        EXPECT_TRUE(is_governance_required());
    }
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message,
              "VANTIRO_GOVERNANCE_REQUIRED is set to a value that is not valid UTF-8, so it cannot be "
              "interpreted. Resolving the governance_required posture ON (fail-closed): an unreadable value on "
              "a security control must not be treated as OFF. Set it to one of 1/true/yes/on to enable "
              "deliberately, or 0/false/no/off to disable.");
}

TEST_F(GovernancePosture, ExplicitOptOutIsReportedOncePerSiteWhileOn) {
    diag::ScopedCapture capture;

    set_governance_required(false);
    // A call made while the posture is off must not mark the site as reported, or the LateSite
    // call further down would stay silent.
    warn_explicit_opt_out(true, "LateSite(...)");  // posture off: not recorded
    set_governance_required(true);
    warn_explicit_opt_out(false, "GovernedDistiller(...)");  // not an opt-out
    EXPECT_EQ(capture.size(), 0u);

    warn_explicit_opt_out(true, "GovernedDistiller(...)");
    warn_explicit_opt_out(true, "GovernedDistiller(...)");
    // Turning the posture off and on again does not forget the sites already reported, so the next
    // call adds nothing.
    set_governance_required(false);
    set_governance_required(true);
    warn_explicit_opt_out(true, "GovernedDistiller(...)");
    warn_explicit_opt_out(true, "LateSite(...)");

    auto events = capture.events();
    // Four opt-out calls with the posture on give two events, one for each distinct site.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message,
              "VANTIRO_GOVERNANCE_REQUIRED is ACTIVE and a caller EXPLICITLY opted out of it at "
              "GovernedDistiller(...). Egress from this object bypasses governance by request \u2014 this is a "
              "supported escape hatch, recorded so the bypass is auditable rather than silent. If this was not "
              "intended, remove the explicit opt-out at that call site; the posture then refuses the egress "
              "fail-closed. Reported once per site per process.");
    EXPECT_NE(events[1].message.find("at LateSite(...)."), std::string::npos);
}

}  // namespace
}  // namespace vantiro::core::governance_posture
