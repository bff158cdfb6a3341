#pragma once
// CancelToken: a cancellation that travels down to the tasks and requests working for a caller.

#include <memory>
#include <mutex>
#include <vector>

#include "base/signal.h"

namespace qv {

// A cancellation flag with a signal to wait on. Share it by std::shared_ptr (MakeCancelToken).
// Cancel is idempotent and may be called by anyone; Child tokens are cancelled with their parent
// (never the other way round). Wait with Done(): Done().Wait(), Done().WaitFor(d), or
// Select().OnSignal(token->Done(), ...). Every operation may be called from any thread.
class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Cancels this token and all its children. Returns whether this call did it.
  bool Cancel();
  bool Cancelled() const { return done_.Closed(); }
  // Closed on cancellation.
  Signal& Done() { return done_; }

  // A new token cancelled when this one is (at once if this one already is).
  std::shared_ptr<CancelToken> Child();

 private:
  Signal done_;
  std::mutex mu_;
  std::vector<std::weak_ptr<CancelToken>> children_;  // guarded by mu_
};

inline std::shared_ptr<CancelToken> MakeCancelToken() { return std::make_shared<CancelToken>(); }

}  // namespace qv
