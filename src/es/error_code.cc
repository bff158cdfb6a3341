/*
 * Picks a failed exchange's code: the body's error type or the status from 400 up, else the hidden
 * error.
 */
#include "es/error_code.h"

namespace qv::es {

std::string ErrorCode(int status, std::string_view errorType, std::string_view hiddenError) {
  if (status >= 400) {
    if (!errorType.empty()) return std::string(errorType);
    return std::to_string(status);
  }
  return std::string(hiddenError);
}

}  // namespace qv::es
