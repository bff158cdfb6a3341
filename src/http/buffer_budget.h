#pragma once
// BufferBudget: the bytes that the decoding handlers of the process may hold in buffers at once, over
// all their connections (the kept heads of bodies and the segments that wait behind a gap). A handler
// charges the most a buffer may grow to before it keeps one and gives the charge back with the buffer;
// a charge that does not fit is refused, and the handler then keeps the request line alone.
//
// Any thread may charge and release: the total is one atomic.

#include <atomic>
#include <cstddef>
#include <memory>

namespace qv::http {

class BufferBudget {
 public:
  // `limit` 0: no limit.
  explicit BufferBudget(std::size_t limit) : limit_(limit) {}
  BufferBudget(const BufferBudget&) = delete;
  BufferBudget& operator=(const BufferBudget&) = delete;

  void SetLimit(std::size_t limit) { limit_.store(limit, std::memory_order_relaxed); }
  // Adds `n` bytes unless the total would then exceed the limit.
  bool TryCharge(std::size_t n);
  void Release(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t Used() const { return used_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> limit_;
  std::atomic<std::size_t> used_{0};
};

// Bytes held against a budget, given back when the charge is reset, replaced or destroyed. The budget
// must outlive the charge.
class BudgetCharge {
 public:
  BudgetCharge() = default;
  ~BudgetCharge() { Reset(); }
  BudgetCharge(BudgetCharge&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_) { o.bytes_ = 0; }
  BudgetCharge& operator=(BudgetCharge&& o) noexcept;

  // Gives back what is held, then charges `n` bytes; false (holding nothing) when they do not fit.
  bool Take(BufferBudget& budget, std::size_t n);
  void Reset();
  std::size_t Bytes() const { return bytes_; }

 private:
  BufferBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

// The budget of the agent's decoding handlers (option `es-buffer-budget`; 256 MiB until set).
const std::shared_ptr<BufferBudget>& ProgramBufferBudget();

}  // namespace qv::http
