#pragma once
// What a realistic capture holds, tallied while it is generated and written beside it as one JSON
// object: exchanges per endpoint family (verb) with their errors, statuses and bytes, errors overall,
// and what the file's connections and answers were like. An error is named as the decoder names it:
// the error type of a failed answer's body, else its HTTP status, or the error a 200 answer hides.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "conversation_writer.h"

namespace capgen {

struct ExchangeFacts {
  std::string verb;
  std::string error;  // empty: none
  int status = 200;
  std::uint64_t requestBytes = 0;   // head and body as sent
  std::uint64_t responseBytes = 0;  // head and body as sent
  bool gzipRequest = false;
  bool gzipResponse = false;
  bool chunked = false;
  long shape = -1;  // the search shape, or -1
};

class Truth {
 public:
  explicit Truth(std::size_t shapes) : shapeSeen_(shapes, false) {}

  void Record(const ExchangeFacts& f);
  // An exchange the client reset before its answer ended: in the file, but not a whole exchange.
  void RecordReset() { ++resets_; }
  void RecordPipelined(std::uint64_t n) { pipelined_ += n; }

  // Writes the tally and the file's figures; false when the file cannot be written.
  bool Write(const std::string& path, std::uint64_t seed, const WriterStats& file) const;

 private:
  struct PerVerb {
    std::uint64_t count = 0;
    std::uint64_t errorCount = 0;
    std::map<std::string, std::uint64_t> errors;
    std::map<int, std::uint64_t> statuses;
    std::uint64_t requestBytes = 0;
    std::uint64_t responseBytes = 0;
  };
  std::map<std::string, PerVerb> verbs_;
  std::map<std::string, std::uint64_t> errors_;
  std::vector<bool> shapeSeen_;
  std::uint64_t exchanges_ = 0;
  std::uint64_t resets_ = 0;
  std::uint64_t pipelined_ = 0;
  std::uint64_t gzipRequests_ = 0;
  std::uint64_t gzipAnswers_ = 0;
  std::uint64_t chunkedAnswers_ = 0;
  std::uint64_t minAnswer_ = UINT64_MAX;
  std::uint64_t maxAnswer_ = 0;
  std::uint64_t answerBytes_ = 0;
};

}  // namespace capgen
