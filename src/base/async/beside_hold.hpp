#pragma once
// BesideHold: a lock that calls of run_beside (spawn.hpp) take, named so that
// the runner making a series of them may take it once for the series.

namespace vantiro::async {

// A lock that the calls of run_beside take, such as an interpreter's, which
// the runner that makes a series of them may take once for the series: each
// call still takes it as it always does (it must allow that while the lane
// holds it), and the lane takes it around a run of consecutive queued calls
// that name the same hold, giving it back before any of them resumes its
// caller (a caller then never goes on with the lock held) and before the
// series has held it for a fraction of a millisecond. Both functions are
// called on the runner; `take` may refuse (the lane then holds nothing and
// each call takes the lock itself).
struct BesideHold {
    bool (*take)() noexcept;
    void (*give_back)() noexcept;
};

}  // namespace vantiro::async
