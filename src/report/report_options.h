#pragma once
// The command line of `qv-es-query report` (the arguments after "report").

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "query/event.h"
#include "report/aggregator.h"

namespace qv::report {

enum class Format { kText, kJson, kHtml };

struct ReportOptions {
  std::string bindings;  // HOST:PORT[,...]
  Format format = Format::kText;
  std::string output;              // empty: standard output
  std::optional<std::size_t> top;  // shapes listed; absent: 20 in text, all otherwise
  Aggregator::Window window;
  RankBy by = RankBy::kTime;
  std::vector<std::string> captures;
  bool help = false;
};

// Options take "--name=value" or "--name value" (one dash works too); "--" ends them. Errors name the
// option and say what it takes.
Result<ReportOptions> ParseReportOptions(const std::vector<std::string>& args);

// The --help text.
std::string ReportUsage();

// "2026-12-17T08:00:00Z" (fraction and a +hh:mm offset allowed) or Unix seconds ("1765958400.5").
Result<query::TimePoint> ParseTime(const std::string& text);

}  // namespace qv::report
