#include "http/buffer_budget.h"

namespace qv::http {

namespace {

constexpr std::size_t kDefaultBudgetBytes = std::size_t{256} << 20;

}  // namespace

bool BufferBudget::TryCharge(std::size_t n) {
  const std::size_t limit = limit_.load(std::memory_order_relaxed);
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (limit != 0 && (n > limit || used > limit - n)) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

BudgetCharge& BudgetCharge::operator=(BudgetCharge&& o) noexcept {
  if (this != &o) {
    Reset();
    budget_ = o.budget_;
    bytes_ = o.bytes_;
    o.bytes_ = 0;
  }
  return *this;
}

bool BudgetCharge::Take(BufferBudget& budget, std::size_t n) {
  Reset();
  if (!budget.TryCharge(n)) return false;
  budget_ = &budget;
  bytes_ = n;
  return true;
}

void BudgetCharge::Reset() {
  if (bytes_ != 0) budget_->Release(bytes_);
  bytes_ = 0;
}

const std::shared_ptr<BufferBudget>& ProgramBufferBudget() {
  static const std::shared_ptr<BufferBudget> budget = std::make_shared<BufferBudget>(kDefaultBudgetBytes);
  return budget;
}

}  // namespace qv::http
