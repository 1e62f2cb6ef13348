// SPDX-License-Identifier: MIT
// The deadline worker: one thread, one job at a time (deadline_worker.h).
#include "inpout32/deadline_worker.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <thread>
#include <vector>

namespace inpout32 {

// One job's state, shared by its caller and the worker; guarded by the
// worker's mutex.
struct DeadlineWorker::Job::State {
    explicit State(std::mutex& m)
        : mutex(m)
    {
    }
    std::mutex& mutex;
    Task task;
    bool cancelled = false; // the caller gave up
    bool published = false; // result holds what the job published
    bool ended = false; // the job returned
    Outcome result;
};

struct DeadlineWorker::Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::shared_ptr<Job::State> pending; // handed to the worker, not yet taken
    bool busy = false; // a job is pending or running
    std::vector<int> toClose;

    void loop();
};

bool DeadlineWorker::Job::cancelled() const
{
    std::lock_guard<std::mutex> lock(state_.mutex);
    return state_.cancelled;
}

bool DeadlineWorker::Job::publish(const std::function<Outcome()>& step)
{
    std::lock_guard<std::mutex> lock(state_.mutex);
    if (state_.cancelled)
        return false;
    state_.result = step();
    state_.published = true;
    return true;
}

void DeadlineWorker::Shared::loop()
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this] { return pending != nullptr || !toClose.empty(); });
        if (!toClose.empty()) {
            const std::vector<int> fds = std::move(toClose);
            toClose.clear();
            lock.unlock();
            for (const int fd : fds)
                ::close(fd);
            continue;
        }
        const std::shared_ptr<Job::State> state = std::move(pending);
        pending = nullptr;
        lock.unlock();
        Job job(*state);
        Outcome result = state->task(job);
        lock.lock();
        if (!state->published)
            state->result = std::move(result);
        state->ended = true;
        busy = false;
        lock.unlock();
        cv.notify_all();
    }
}

DeadlineWorker::Shared& DeadlineWorker::shared()
{
    std::lock_guard<std::mutex> lock(instanceMutex_);
    if (!shared_) {
        shared_ = new Shared;
        std::thread(&Shared::loop, shared_).detach();
    }
    return *shared_;
}

DeadlineWorker::Ran DeadlineWorker::run(Task task, Clock::time_point deadline, Outcome& out)
{
    Shared& s = shared();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.cv.wait_until(lock, deadline, [&] { return !s.busy; }))
        return Ran::StillBusy;
    auto state = std::make_shared<Job::State>(s.mutex);
    state->task = std::move(task);
    s.pending = state;
    s.busy = true;
    s.cv.notify_all();
    // Woken when the job ends; at the deadline a published result still counts.
    if (!s.cv.wait_until(lock, deadline, [&] { return state->ended; }) && !state->published) {
        state->cancelled = true;
        return Ran::Abandoned;
    }
    out = std::move(state->result);
    return Ran::Done;
}

void DeadlineWorker::closeLater(int fd)
{
    Shared& s = shared();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.toClose.push_back(fd);
    }
    s.cv.notify_all();
}

void DeadlineWorker::lockForFork()
{
    instanceMutex_.lock();
}

// The parent's Shared is left as it is in the child, the state of threads
// the child does not have.
void DeadlineWorker::unlockAfterFork(bool child)
{
    if (child)
        shared_ = nullptr;
    instanceMutex_.unlock();
}

} // namespace inpout32
