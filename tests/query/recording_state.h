#pragma once
// A check-in handle for tests: records every state it is given; the test can wait for them.

#include "support/recording_state.h"

namespace qv::query::testing {

using qv::testing::RecordingState;

}  // namespace qv::query::testing
