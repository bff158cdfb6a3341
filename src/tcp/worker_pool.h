#pragma once
// WorkerPool: a few threads that run short jobs posted from any thread. It carries the tasks of
// asynchronous connections, so that thousands of them share a handful of threads.

#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qv::tcp {

// Something a worker runs. A job is posted as a shared_ptr: the pool keeps it alive until its Run
// has returned.
class Job {
 public:
  virtual ~Job() = default;
  virtual void Run() = 0;
};

// Posted jobs run in posting order, each on one of the pool's threads; jobs may run concurrently
// with each other (serial execution per owner is the business of Mailbox). A job must not let an
// exception escape: that ends the process, as an unguarded task's panic does.
//
// A pool made with 0 threads is driven by hand: jobs run only inside RunPending, on the thread that
// calls it (tests step through asynchronous work deterministically that way).
//
// Any thread may Post. The destructor runs the jobs still queued, then ends the threads; it may be
// reached on one of the pool's own threads (when a job held the last reference), in which case that
// thread finishes on its own.
class WorkerPool {
 public:
  // `threads` workers named `name`; 0: a pool driven by RunPending.
  WorkerPool(std::size_t threads, std::string name);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The process-wide pool of the sniffers (two threads, started on first use).
  static std::shared_ptr<WorkerPool> Shared();

  void Post(std::shared_ptr<Job> job);

  // A pool without threads: runs queued jobs, and the jobs they post, until none is left. Returns
  // how many ran.
  std::size_t RunPending();

  std::size_t Threads() const { return threads_.size(); }

 private:
  struct State;
  static void work(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;  // shared with the threads, so it outlives a self-destruction
  std::vector<std::thread> threads_;
};

}  // namespace qv::tcp
