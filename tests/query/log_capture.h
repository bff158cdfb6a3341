#pragma once
// Captures the process log for the life of the object, at DEBUG level.

#include "support/log_capture.h"

namespace qv::query::testing {

using qv::testing::LogCapture;

}  // namespace qv::query::testing
