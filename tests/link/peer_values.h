/*
 * Builds the fixed query samples and metric records that the reference gob peer is expected to
 * exchange, and turns the peer's text dump into raw byte streams keyed by section title. Hex and
 * Unhex convert between raw bytes and space-separated two-digit lowercase hex words, the same word
 * format ParseDump reads, so tests can compare streams byte for byte and print them readably.
 */
#pragma once
// The fixed values that the reference gob peer sends and dumps, as our records, and the reading of
// its dump output.

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/query_sample.h"
#include "link/metric_agent_data.h"

namespace qv::link::testing {

// Three samples: q1 sets only the basic fields, q2 fills most optional fields (origin, a string
// plan, failed rules, an explain error, internal bytes), and q3 has a sample error, a map plan and
// an empty-text reason; unset fields keep their defaults.
inline std::vector<api::QuerySample> PeerQuerySamples() {
  api::QuerySample q1;
  q1.Query = 1;
  q1.Database = "shop";
  q1.User = "app";
  q1.Host = 7;
  q1.Ts = 1700000000;
  q1.Latency = 1.5;
  q1.Text = "SELECT 1";

  api::QuerySample q2;
  q2.Query = 2;
  q2.Database = "shop";
  q2.User = "app";
  q2.Origin = "10.0.0.5:40000";
  q2.ApplicationName = "cli";
  q2.Host = 7;
  q2.Ts = 1700000001;
  q2.Latency = 0.25;
  q2.Text = "SELECT * FROM t WHERE";
  q2.Truncated = true;
  q2.SampleWarnings = 3;
  q2.Plan = api::AnyValue::String("scan t");
  q2.FailedRules = {{"R1", "no index"}};
  q2.ExplainError = api::ExplainError{42, "E42", "denied"};
  q2.ConnectionId = "c-9";
  // The length 3 is passed so that the embedded zero byte stays in the string instead of ending
  // it.
  q2.Internal = {{"k", std::string("\x00\x01\xff", 3)}};

  api::QuerySample q3;
  q3.Query = 3;
  q3.Host = 7;
  q3.Ts = 1700000002;
  q3.SampleError = "timeout";
  q3.Plan = api::AnyValue::FromMap({{"node", api::AnyValue::String("scan")}});
  q3.TextEmptyReason = "too long";
  return {q1, q2, q3};
}

inline std::vector<MetricAgentData> PeerMetrics() {
  return {{0, "agent.version", "1.0"}, {1, "samples.received", "3"}, {2, "status", "ok"}};
}

// `gobpeer dump` output: for each "## title (N bytes)" section, the bytes of all its message lines
// ("len=N first=ID hex hex ...").
inline std::map<std::string, std::string> ParseDump(const std::string& text) {
  std::map<std::string, std::string> streams;
  std::istringstream lines(text);
  std::string line;
  std::string title;
  while (std::getline(lines, line)) {
    if (line.rfind("## ", 0) == 0) {
      // The title is the text between "## " and the last " (", so "## samples (12 bytes)" gives
      // "samples"; streams[title] creates an empty entry so that a section with no message lines
      // still appears.
      title = line.substr(3, line.rfind(" (") - 3);
      streams[title];
    } else if (line.rfind("len=", 0) == 0) {
      std::istringstream words(line);
      std::string word;
      // Each remaining word is read as base 16 into one byte of the current section; lines before
      // any header land under the empty title.
      words >> word >> word;  // len=, first=
      while (words >> word) streams[title].push_back(static_cast<char>(std::stoi(word, nullptr, 16)));
    }
  }
  return streams;
}

inline std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    // High nibble first, then low nibble, so a byte 5 becomes "05" and 255 becomes "ff".
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

inline std::string Unhex(const std::string& hex) {
  std::string out;
  std::istringstream words(hex);
  std::string word;
  while (words >> word) out.push_back(static_cast<char>(std::stoi(word, nullptr, 16)));
  return out;
}

}  // namespace qv::link::testing
