#pragma once
// Login outcomes reported by protocol handlers, and the process-wide queue they go on.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/chan.h"

namespace qv::query {

// The outcome of one login seen by a handler. Any value other than the two named ones is another
// outcome.
enum class LoginEvent : std::uint8_t {
  kBlocked = 0,
  kFailed = 1,
};

// `loginEvents`: from the handlers that recognise logins to SampleLoginFailureEvents.
using LoginEventQueue = Chan<LoginEvent>;
inline constexpr std::size_t kLoginEventsCapacity = 64;

// Publishes the queue where handlers find it (the run sequence, before any sniffer runs).
void SetLoginEvents(std::shared_ptr<LoginEventQueue> queue);
// The published queue; absent before SetLoginEvents and after the sampling task saw it closed.
// Handlers send on it (waiting for room) while the capture runs; the run sequence closes it only
// after every sniffer has ended. Any thread.
std::shared_ptr<LoginEventQueue> LoginEvents();
// Forgets the published queue if it is still `queue` (the sampling task, once the queue is closed).
void ClearLoginEvents(const std::shared_ptr<LoginEventQueue>& queue);

}  // namespace qv::query
