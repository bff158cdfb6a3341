/*
 * Keeps one process-wide monotonic checkpoint behind a mutex: SetCheckPoint stores the clock's
 * time, IsAlive measures from it, and ResetCheckPoint clears it so IsAlive is false again.
 */
#include "host/dbstatus.h"

#include <chrono>
#include <mutex>
#include <optional>

namespace qv::host {
namespace {

constexpr auto kAliveFor = std::chrono::seconds(15);

std::mutex g_mu;
std::optional<Clock::MonoTime> g_checkpoint;  // guarded by g_mu

}  // namespace

void SetCheckPoint(const Clock& clock) {
  const auto now = clock.Monotonic();
  std::lock_guard<std::mutex> lock(g_mu);
  g_checkpoint = now;
}

bool IsAlive(const Clock& clock) {
  const auto now = clock.Monotonic();
  std::lock_guard<std::mutex> lock(g_mu);
  // The comparison is strict, so exactly 15 seconds after the checkpoint already reads as not
  // alive.
  return g_checkpoint.has_value() && now - *g_checkpoint < kAliveFor;
}

void ResetCheckPoint() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_checkpoint.reset();
}

}  // namespace qv::host
