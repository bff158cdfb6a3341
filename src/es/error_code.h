#pragma once
// The code a failed exchange is known by, in labels, event logs and reports: the error type the answer
// body names, else the error hidden behind a successful status (a failed _bulk item, a timed-out
// search...), else the HTTP status of a failed answer.

#include <string>
#include <string_view>

namespace qv::es {

// `errorType`: what ErrorTypeOf found in an error answer's body (may be empty); `hiddenError`: what an
// answer summary found behind a status below 400 (may be empty). Empty when the exchange did not fail.
std::string ErrorCode(int status, std::string_view errorType, std::string_view hiddenError);

}  // namespace qv::es
