#pragma once
// Test support: the log lines written while a test runs, with a bounded wait for one to appear.

#include "support/log_capture.h"

namespace qv::tcp::testing {

using WaitingLog = qv::testing::LogCapture;

}  // namespace qv::tcp::testing
