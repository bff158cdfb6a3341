/*
 * Checks ErrorCode's choice of code. It takes the error type if there is one, else the hidden
 * error, else the status as text. The cases give a status code only for 429 and 503, while 200,
 * 201 and 0 give an empty code.
 */
#include "es/error_code.h"

#include <gtest/gtest.h>

namespace qv::es {
namespace {

TEST(ErrorCode, TheErrorTypeElseTheHiddenErrorElseTheStatus) {
  struct Case {
    int status;
    std::string errorType, hiddenError, want;
  };
  const Case cases[] = {
      {200, "", "", ""},
      {201, "", "", ""},
      {200, "", "bulk_item_errors", "bulk_item_errors"},
      {404, "index_not_found_exception", "", "index_not_found_exception"},
      {429, "", "", "429"},
      {503, "", "", "503"},
      {400, "parsing_exception", "timed_out", "parsing_exception"},
      {0, "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorCode(c.status, c.errorType, c.hiddenError), c.want) << c.status << " " << c.errorType;
  }
}

}  // namespace
}  // namespace qv::es
