/*
 * Drives a worker crew through batches of scripted jobs and checks how it shares permits, reuses
 * workers, reports errors and treats calls that are taken over or cancelled. TestCrew turns the
 * kind of each job into an immediate end, an exception or a Wait, which carries either a plain
 * wait or a call that yields a value. A scenario runs as a coroutine on the strand it gives to the
 * crew: it sets the kinds, starts a batch, waits for it, and then reads the shared probe and the
 * permit count. Closing the crew comes last and lets its workers go.
 */
#include "base/async/worker_crew.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/async/block_on.hpp"
#include "base/async/cancellation_token.hpp"
#include "base/async/race.hpp"
#include "base/async/sleep.hpp"
#include "base/async/spawn.hpp"
#include "test_support.hpp"

// GCC 12 misreads the paired operator new/delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace asio = boost::asio;
namespace va = vantiro::async;
using va::testing::make_runtime;
using namespace std::chrono_literals;

namespace {

enum class Kind {
    Quick,       // ends at once
    Sleep,       // waits a few milliseconds
    Throw,       // throws at once
    SleepThrow,  // waits, then throws
    Hang,        // a call the crew may take over, waiting until cancelled
    Wait,        // waits until cancelled, outside any call
    Call,        // a call that answers at once
    Gated,       // waits until the test opens the probe's gate
};

// What the jobs saw; touched on the crew's strand only.
struct Probe {
    // Raised in begin_job and lowered once when a job ends or throws. A job finished through
    // finish_taken is not subtracted.
    int running = 0;
    int peak = 0;
    std::vector<std::size_t> started;
    std::vector<std::size_t> resumed_calls;  // calls whose job went on after them
    std::vector<std::size_t> taken;          // finished by a fresh worker
    std::vector<std::string> events;
    int workers_made = 0;
    int cancelled = 0;
    // Workers hold this counter itself and not the probe, so it stays valid however late a worker
    // is destroyed, and being atomic it can be lowered off the strand.
    std::shared_ptr<std::atomic<int>> alive = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> gate = std::make_shared<std::atomic<bool>>(false);
};

asio::awaitable<void> gated(std::shared_ptr<std::atomic<bool>> gate) {
    while (!gate->load()) co_await va::sleep_for(1ms);
}

// Swallows the cancellation and still returns a value, like a call that answers after everyone has
// stopped listening. If that 7 ever reached resume_job, the check for 42 there would fail.
asio::awaitable<int> hang(std::shared_ptr<Probe> p) {
    try {
        co_await va::sleep_for(1h);
    } catch (...) {
        ++p->cancelled;
    }
    co_return 7;
}

asio::awaitable<int> answer() { co_return 42; }

// Unlike hang, this passes the cancellation on, so the job ends with an error and not with a
// value.
asio::awaitable<void> wait_cancelled(std::shared_ptr<Probe> p) {
    try {
        co_await va::sleep_for(1h);
    } catch (...) {
        ++p->cancelled;
        throw;
    }
}

class TestCrew final : public va::WorkerCrew<int> {
public:
    TestCrew(asio::any_io_executor ex, va::Semaphore& permits, std::size_t max_workers, std::shared_ptr<Probe> probe)
        : WorkerCrew(std::move(ex), permits, max_workers), probe_(std::move(probe)) {}

    // Indexed by job number. It has to be filled before start_batch and left alone until the batch
    // has ended, because both begin_job and resume_job look the job up here.
    std::vector<Kind> kinds;

protected:
    // Counts living workers by its own lifetime, which lets a scenario see that a closed crew has
    // really dropped them.
    struct Counted final : Worker {
        explicit Counted(std::shared_ptr<std::atomic<int>> n) : alive(std::move(n)) { ++*alive; }
        ~Counted() override { --*alive; }
        std::shared_ptr<std::atomic<int>> alive;
    };

    std::shared_ptr<Worker> make_worker() override {
        ++probe_->workers_made;
        return std::make_shared<Counted>(probe_->alive);
    }

    // An empty result means the job is over; a Wait means it is to be continued in resume_job once
    // that wait or call has finished.
    std::optional<Wait> begin_job(Worker&, std::size_t job) override {
        Probe& p = *probe_;
        p.started.push_back(job);
        p.events.push_back("job " + std::to_string(job));
        // The increment happens inside the comparison, so the job counts itself: with one job
        // running and a peak of 1, the second makes both 2.
        p.peak = std::max(p.peak, ++p.running);
        switch (kinds[job]) {
            case Kind::Quick:
                return done();
            case Kind::Sleep:
            case Kind::SleepThrow:
                // The failing kind sleeps longer, so its error arrives well after that of a job
                // that throws at once.
                return Wait{va::sleep_for(kinds[job] == Kind::Sleep ? 5ms : 10ms), std::nullopt};
            case Kind::Throw:
                // Throwing bypasses done(), so the count has to be lowered here.
                --p.running;
                throw std::runtime_error("job " + std::to_string(job) + " failed");
            case Kind::Hang:
                return Wait{std::nullopt, hang(probe_)};
            case Kind::Wait:
                return Wait{wait_cancelled(probe_), std::nullopt};
            case Kind::Call:
                return Wait{std::nullopt, answer()};
            case Kind::Gated:
                return Wait{gated(probe_->gate), std::nullopt};
        }
        return done();
    }

    // `value` is set only after a call that answered, `error` only after a wait or call that
    // failed; a finished plain wait brings neither.
    std::optional<Wait> resume_job(Worker&, std::size_t job, std::optional<int>&& value,
                                   std::exception_ptr error) override {
        Probe& p = *probe_;
        if (value) {
            EXPECT_EQ(*value, 42);
            p.resumed_calls.push_back(job);
        }
        // The two ways out that throw are counted here and the normal one in done(), so no job is
        // subtracted twice. An error from the wait is rethrown first and takes precedence over the
        // scripted failure.
        if (error || kinds[job] == Kind::SleepThrow) --p.running;
        if (error) std::rethrow_exception(error);
        if (kinds[job] == Kind::SleepThrow) throw std::runtime_error("job " + std::to_string(job) + " failed");
        return done();
    }

    // Stands in for the rest of a job whose call was taken from its worker; recording the job
    // number is enough to show which jobs came this way.
    asio::awaitable<void> finish_taken(std::size_t job) override {
        probe_->taken.push_back(job);
        co_return;
    }

private:
    std::optional<Wait> done() {
        --probe_->running;
        return std::nullopt;
    }

    std::shared_ptr<Probe> probe_;
};

// Waits on the strand until `done()` holds (a guard against a hang, not a timing).
template <class F>
asio::awaitable<bool> eventually(F done) {
    // Each sleep frees the strand, without which the crew could not make the progress being waited
    // for. It gives up after 5000 rounds, at least five seconds.
    for (int i = 0; i < 5000 && !done(); ++i) co_await va::sleep_for(1ms);
    co_return done();
}

asio::awaitable<void> run_batch(TestCrew& crew, std::vector<Kind> kinds) {
    crew.kinds = std::move(kinds);
    // start_batch returns true if the whole batch ended within the call, and then there is nothing
    // left to wait for.
    if (!crew.start_batch(crew.kinds.size())) co_await crew.wait_batch();
}

}  // namespace

TEST(WorkerCrew, RunsEveryJobOnceWithinItsBounds) {
    struct Case {
        std::size_t permits;
        std::size_t max_workers;
        int expected_peak;
    };
    // The crew's own bound and the semaphore's, whichever is lower.
    for (const Case c : {Case{4, 2, 2}, Case{1, 3, 1}, Case{3, 8, 3}}) {
        auto rt = make_runtime(4);
        auto scenario = [&]() -> asio::awaitable<void> {
            // Declared before the crew, which only refers to it, so that it is destroyed after the
            // crew.
            va::Semaphore permits(c.permits);
            auto probe = std::make_shared<Probe>();
            auto crew = std::make_shared<TestCrew>(co_await asio::this_coro::executor, permits, c.max_workers, probe);
            for (int round = 0; round < 3; ++round) {
                probe->started.clear();
                co_await run_batch(*crew, std::vector<Kind>(6, Kind::Sleep));
                // The order in which parallel jobs start is not part of the check, only that each
                // of the six started exactly once.
                std::sort(probe->started.begin(), probe->started.end());
                EXPECT_EQ(probe->started, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
                // Every permit is back by the time the batch's waiter resumes.
                EXPECT_EQ(permits.available_permits(), c.permits);
                crew->rethrow_batch_error();
            }
            // Six sleeping jobs are enough to fill each bound: 4 permits and 2 workers give 2, 1
            // and 3 give 1, 3 and 8 give 3.
            EXPECT_EQ(probe->peak, c.expected_peak);
            // The count covers all three rounds, so staying within the bound means that later
            // batches reuse the workers of earlier ones.
            EXPECT_LE(probe->workers_made, static_cast<int>(c.max_workers));
            crew->close();
            EXPECT_TRUE(co_await eventually([&] { return probe->alive->load() == 0; }));
        };
        va::block_on(*rt, scenario());
    }
}

TEST(WorkerCrew, SeriesOfOneJobBatchesKeepsOneWorker) {
    auto rt = make_runtime(4);
    auto scenario = [&]() -> asio::awaitable<void> {
        va::Semaphore permits(4);
        auto probe = std::make_shared<Probe>();
        auto crew = std::make_shared<TestCrew>(co_await asio::this_coro::executor, permits, 4, probe);
        for (int i = 0; i < 50; ++i) {
            // Alternates jobs that end at once with jobs that suspend, so the one worker has to
            // survive both ways of ending a batch.
            std::vector<Kind> one(1, i % 2 == 0 ? Kind::Quick : Kind::Sleep);
            co_await run_batch(*crew, std::move(one));
            EXPECT_EQ(permits.available_permits(), 4u);
        }
        EXPECT_EQ(probe->workers_made, 1);
        EXPECT_EQ(probe->started.size(), 50u);
        crew->close();
        EXPECT_TRUE(co_await eventually([&] { return probe->alive->load() == 0; }));
    };
    va::block_on(*rt, scenario());
}

TEST(WorkerCrew, PermitIsNotCarriedPastAnotherWaiter) {
    auto rt = make_runtime(4);
    auto scenario = [&]() -> asio::awaitable<void> {
        va::Semaphore permits(1);
        auto probe = std::make_shared<Probe>();
        auto ex = co_await asio::this_coro::executor;
        auto crew = std::make_shared<TestCrew>(ex, permits, 1, probe);
        // Set by hand instead of through run_batch, since the scenario has to act between the
        // start of the batch and the wait for it.
        crew->kinds = {Kind::Gated, Kind::Quick};
        const bool ended = crew->start_batch(2);
        EXPECT_FALSE(ended);
        // Someone else queues for the permit while job 0 holds it: it gets
        // the permit before the crew's next job does. Job 0 holds it until
        // the outsider is seen waiting, however slow the machine.
        auto outsider = [](va::Semaphore& sem, std::shared_ptr<Probe> p) -> asio::awaitable<void> {
            auto permit = co_await sem.acquire();
            p->events.push_back("outsider");
        };
        va::spawn(*rt, outsider(permits, probe));
        EXPECT_TRUE(co_await eventually([&] { return permits.waiters() == 1; }));
        probe->gate->store(true);
        co_await crew->wait_batch();
        // With one worker and one permit, job 1 could come second only if the worker kept its
        // permit between jobs. It has to give the permit back and queue behind the outsider.
        EXPECT_EQ(probe->events, (std::vector<std::string>{"job 0", "outsider", "job 1"}));
        EXPECT_EQ(permits.available_permits(), 1u);
        crew->close();
    };
    va::block_on(*rt, scenario());
}

TEST(WorkerCrew, FirstErrorInListOrderIsRethrownAndTheOtherJobsRun) {
    auto rt = make_runtime(4);
    auto scenario = [&]() -> asio::awaitable<void> {
        va::Semaphore permits(4);
        auto probe = std::make_shared<Probe>();
        auto crew = std::make_shared<TestCrew>(co_await asio::this_coro::executor, permits, 4, probe);
        // Job 2 fails first in time, job 0 first in the list.
        std::vector<Kind> kinds(5, Kind::Quick);
        kinds[0] = Kind::SleepThrow;
        kinds[2] = Kind::Throw;
        kinds[3] = Kind::Sleep;
        kinds[4] = Kind::Call;
        // Waiting for the batch does not throw although two jobs fail; the error is kept until
        // rethrow_batch_error asks for it.
        co_await run_batch(*crew, std::move(kinds));
        EXPECT_EQ(probe->started.size(), 5u);
        // A call's value comes back to its job.
        EXPECT_EQ(probe->resumed_calls, (std::vector<std::size_t>{4}));
        EXPECT_EQ(probe->running, 0);
        EXPECT_EQ(permits.available_permits(), 4u);
        try {
            crew->rethrow_batch_error();
            ADD_FAILURE() << "no error rethrown";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "job 0 failed");
        }
        // The next batch starts clean.
        co_await run_batch(*crew, std::vector<Kind>(1, Kind::Quick));
        EXPECT_NO_THROW(crew->rethrow_batch_error());
        crew->close();
    };
    va::block_on(*rt, scenario());
}

TEST(WorkerCrew, TakenOverCallIsLeftBehindAndTheBatchGoesOn) {
    auto rt = make_runtime(4);
    auto scenario = [&]() -> asio::awaitable<void> {
        va::Semaphore permits(3);
        auto probe = std::make_shared<Probe>();
        auto crew = std::make_shared<TestCrew>(co_await asio::this_coro::executor, permits, 3, probe);
        crew->kinds = {Kind::Quick, Kind::Hang, Kind::Quick};
        EXPECT_FALSE(crew->start_batch(3));
        // Job 1 would hang for an hour. Taking its call over lets the job finish through
        // finish_taken, so the batch can end while the old call is still winding down.
        crew->take_over_calls();
        co_await crew->wait_batch();
        EXPECT_EQ(probe->taken, (std::vector<std::size_t>{1}));
        EXPECT_EQ(permits.available_permits(), 3u);
        // The old worker got the cancellation, and its call's value went nowhere.
        EXPECT_TRUE(co_await eventually([&] { return probe->cancelled == 1; }));
        // Gives the late value time to arrive, so that the empty list below means it was dropped
        // and not merely slow.
        co_await va::sleep_for(5ms);
        EXPECT_TRUE(probe->resumed_calls.empty());
        // A call taken over does not stop the crew's next batch.
        co_await run_batch(*crew, std::vector<Kind>(2, Kind::Quick));
        EXPECT_EQ(permits.available_permits(), 3u);
        crew->close();
        // Reaching zero also covers the old worker that was left with the hanging call.
        EXPECT_TRUE(co_await eventually([&] { return probe->alive->load() == 0; }));
    };
    va::block_on(*rt, scenario());
}

TEST(WorkerCrew, CancelledWaitLeavesCallsBehindAndEndsTheOtherJobs) {
    auto rt = make_runtime(4);
    auto scenario = [&]() -> asio::awaitable<void> {
        va::Semaphore permits(4);
        auto probe = std::make_shared<Probe>();
        auto crew = std::make_shared<TestCrew>(co_await asio::this_coro::executor, permits, 4, probe);
        crew->kinds = {Kind::Hang, Kind::Wait, Kind::Quick};
        EXPECT_FALSE(crew->start_batch(3));
        va::CancellationToken never;
        bool aborted = false;
        try {
            // The token is never cancelled, so the 20 ms deadline ends the race. It must come back
            // as an ordinary result; a system_error escaping from the cancelled wait would set
            // `aborted`.
            auto raced = co_await va::race(crew->wait_batch(), never, 20ms);
            EXPECT_FALSE(raced.has_value());
        } catch (const boost::system::system_error&) {
            aborted = true;
        }
        EXPECT_FALSE(aborted);
        // The race awaited the cancelled wait: the waiting job has ended, and
        // every permit is back, the one of the call left behind included.
        EXPECT_EQ(permits.available_permits(), 4u);
        // Cancelling the wait abandons the call for good: no fresh worker finishes its job, unlike
        // after take_over_calls.
        EXPECT_TRUE(probe->taken.empty());
        // One count comes from the abandoned call and one from the plain wait, so both did receive
        // the cancellation.
        EXPECT_TRUE(co_await eventually([&] { return probe->cancelled == 2; }));
        co_await va::sleep_for(5ms);
        EXPECT_TRUE(probe->resumed_calls.empty());
        crew->close();
        EXPECT_TRUE(co_await eventually([&] { return probe->alive->load() == 0; }));
    };
    va::block_on(*rt, scenario());
}
