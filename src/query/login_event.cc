/*
 * Keeps the process-wide login-event queue in a function-local static guarded by one mutex, so
 * handlers on any thread see a consistent pointer while it is set and cleared.
 */
#include "query/login_event.h"

#include <mutex>
#include <utility>

namespace qv::query {

namespace {

std::mutex& loginEventsMu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<LoginEventQueue>& loginEvents() {  // guarded by loginEventsMu()
  static std::shared_ptr<LoginEventQueue> queue;
  return queue;
}

}  // namespace

void SetLoginEvents(std::shared_ptr<LoginEventQueue> queue) {
  std::lock_guard lock(loginEventsMu());
  loginEvents() = std::move(queue);
}

std::shared_ptr<LoginEventQueue> LoginEvents() {
  std::lock_guard lock(loginEventsMu());
  return loginEvents();
}

void ClearLoginEvents(const std::shared_ptr<LoginEventQueue>& queue) {
  std::lock_guard lock(loginEventsMu());
  if (loginEvents() == queue) loginEvents().reset();
}

}  // namespace qv::query
