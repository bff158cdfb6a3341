/*
 * Implements WorkerPool around one mutex-guarded queue in a State shared by the pool and its
 * threads. Post appends a job and wakes one thread. Each worker pops a job, runs it outside the
 * lock and repeats. After the destructor sets stopping, the workers empty the queue before they
 * return.
 */
#include "tcp/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "base/task.h"

namespace qv::tcp {

struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Job>> queue;  // guarded by mu
  bool stopping = false;                   // guarded by mu
  std::string name;
};

WorkerPool::WorkerPool(std::size_t threads, std::string name) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  threads_.reserve(threads);
  // Each thread holds its own shared_ptr to State, so State outlives a pool that is destroyed from
  // inside one of its jobs.
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back(work, state_);
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  for (auto& t : threads_) {
    // A thread cannot join itself (std::thread::join throws resource_deadlock_would_occur), so it
    // is detached and ends on its own once its job returns.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

std::shared_ptr<WorkerPool> WorkerPool::Shared() {
  // Built once, on the first call, and shared by every caller.
  static const std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>(2, "ConnTasks");
  return pool;
}

void WorkerPool::Post(std::shared_ptr<Job> job) {
  {
    std::lock_guard lock(state_->mu);
    state_->queue.push_back(std::move(job));
  }
  state_->cv.notify_one();
}

std::size_t WorkerPool::RunPending() {
  std::size_t ran = 0;
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::lock_guard lock(state_->mu);
      // Jobs posted by a running job go into the same queue and are picked up here, so the
      // function returns only when the queue is empty.
      if (state_->queue.empty()) return ran;
      job = std::move(state_->queue.front());
      state_->queue.pop_front();
    }
    job->Run();
    ++ran;
  }
}

void WorkerPool::work(std::shared_ptr<State> state) {
  SetThreadName(state->name);
  std::unique_lock lock(state->mu);
  for (;;) {
    state->cv.wait(lock, [&] { return !state->queue.empty() || state->stopping; });
    // The wait returns with an empty queue only once stopping is set, so jobs queued before the
    // destructor still run.
    if (state->queue.empty()) return;
    std::shared_ptr<Job> job = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    try {
      job->Run();
    } catch (...) {
      // Hands any exception that escapes a job to DieOfEscapedException, together with the pool
      // name.
      DieOfEscapedException(state->name, std::current_exception());
    }
    job.reset();  // may destroy the job (and with it the pool): outside the lock
    lock.lock();
  }
}

}  // namespace qv::tcp
