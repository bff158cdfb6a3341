#pragma once
// Liveness of the watched database: a checkpoint set whenever its traffic is handled.

#include "base/clock.h"

namespace qv::host {

// Stores the clock's current time as the checkpoint. Any thread (the per-digest metrics task).
void SetCheckPoint(const Clock& clock = Clock::Real());

// True when less than 15 seconds have passed since the checkpoint, on the same clock; false while no
// checkpoint was ever set. Any thread (the packet statistics sampler).
bool IsAlive(const Clock& clock = Clock::Real());

// Forgets the checkpoint (tests).
void ResetCheckPoint();

}  // namespace qv::host
