#pragma once
// Test support only: never called by engine code.

namespace vantiro::diag::testing {

// Returns the facility to its process-start state: no consumers, no plain
// logger, "ever installed" cleared, cap Trace, every callsite unregistered
// with an empty interest. The flag that a consumer was ever installed only
// turns on in a real process; tests that exercise the plain logger reset it
// so that they do not depend on the order in which tests run. Call only while
// no other thread emits and no ScopedConsumer is alive.
void reset_diagnostics();

}  // namespace vantiro::diag::testing
