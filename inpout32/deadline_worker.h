// SPDX-License-Identifier: MIT
// The library's background thread: a call's work that may sleep in the
// kernel beyond the call's budget (a port claim, a HID report, a network
// round trip) runs here, and the calling thread waits for it only until a
// deadline.
//
// Contract
// - One owner: each backend that needs one has its own DeadlineWorker, a
//   static object of its file, so that one backend's stuck device never
//   holds another's calls. Its thread starts at the first run(), is never
//   joined or destroyed (it may be asleep in the kernel at exit), and has
//   every signal blocked: signals are for the application's threads, and
//   none may cut a job's kernel call short.
// - One job at a time, in the order the callers came.
// - The deadline is the caller's: run() returns by then (plus the moment a
//   publish() step holds it, below). Until then the caller waits for the
//   job to end, so that what the job opened is closed when run() returns.
// - A job's result is what it returns, or what it published earlier. A
//   result published before the deadline counts even when the job ends
//   after it: the caller gets it at the deadline (ppdev: a byte written,
//   its port released late). Anything else after the deadline is dropped:
//   the caller is told Abandoned and the job that it is cancelled.
// - A cancelled job still runs to its end, on the worker: it checks
//   cancelled() before each step that changes a device and then changes
//   nothing more, and closes what it opened. Its outcome goes nowhere.
//   Later callers wait for it within their own deadline (StillBusy).
// - Fork: the owner's lockForFork/unlockAfterFork go in its backend's row.
//   A forked child has no worker thread; its first run() starts a new one
//   with nothing of the parent's: a job the parent was running does not
//   exist in the child, and the descriptors it held stay open there until
//   the child execs (they are O_CLOEXEC) or exits. State a job keeps from
//   one job to the next belongs to the worker thread (thread_local), so a
//   child's new worker starts without it.
#ifndef INPOUT32_DEADLINE_WORKER_H
#define INPOUT32_DEADLINE_WORKER_H

#include "inpout32/internal.h"

#include <chrono>
#include <functional>
#include <mutex>

namespace inpout32 {

class DeadlineWorker {
public:
    using Clock = inpout32::Clock;

    // What a job is given: its caller's state, asked between its steps.
    class Job {
    public:
        // The caller has given up (the deadline passed): change nothing more.
        bool cancelled() const;
        // Runs step unless the job is cancelled and makes its outcome the
        // call's result at once. The caller cannot give up while step runs,
        // so step is one short kernel call that never waits (an ioctl that
        // writes a register). False, step not run, when cancelled.
        bool publish(const std::function<Outcome()>& step);

    private:
        friend class DeadlineWorker;
        struct State;
        explicit Job(State& state)
            : state_(state)
        {
        }
        State& state_;
    };

    using Task = std::function<Outcome(Job& job)>;

    enum class Ran {
        Done, // out holds the job's result
        Abandoned, // the deadline came first; the job is cancelled
        StillBusy, // an earlier, abandoned job did not end by the deadline; this one never ran
    };

    Ran run(Task task, Clock::time_point deadline, Outcome& out);

    // Closes fd on the worker thread, after the job it may be running; the
    // caller never waits. For a descriptor whose close may sleep in the
    // kernel (a tty with output still queued).
    void closeLater(int fd);

    void lockForFork();
    void unlockAfterFork(bool child);

private:
    struct Shared;
    std::mutex instanceMutex_;
    Shared* shared_ = nullptr; // made at the first run; never destroyed
    Shared& shared();
};

} // namespace inpout32

#endif
