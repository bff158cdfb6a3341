#include "base/cancel.h"

#include <algorithm>
#include <utility>

namespace qv {

bool CancelToken::Cancel() {
  // Closing before taking the children: a Child() that runs after our swap sees the token cancelled.
  if (!done_.CloseOnce()) return false;
  std::vector<std::weak_ptr<CancelToken>> children;
  {
    std::lock_guard lock(mu_);
    children.swap(children_);
  }
  for (auto& weak : children) {
    if (auto child = weak.lock()) child->Cancel();
  }
  return true;
}

std::shared_ptr<CancelToken> CancelToken::Child() {
  auto child = MakeCancelToken();
  {
    std::lock_guard lock(mu_);
    if (!Cancelled()) {
      // Children that are gone are dropped here, so a long-lived parent does not collect them.
      std::erase_if(children_, [](const std::weak_ptr<CancelToken>& w) { return w.expired(); });
      children_.push_back(child);
      return child;
    }
  }
  child->Cancel();
  return child;
}

}  // namespace qv
