/*
 * Renders the report document as fixed-width text: a header of totals, latency, traffic and
 * capture health, then a ranked table of query shapes and one table per breakdown. Every figure is
 * read from the document by key, so the text shows the same values as the JSON form. Line formats
 * each row through one snprintf buffer, Micros and Cut keep columns narrow, and a section with no
 * entries is left out entirely.
 */
#include "report/text_report.h"

#include <cstdio>
#include <string_view>

namespace qv::report {
namespace {

// Each call adds exactly one line; anything past the 1024-byte buffer is cut off by snprintf
// rather than written beyond it.
template <typename... A>
void Line(std::string& out, const char* format, A... args) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, format, args...);
  out += buf;
  out += '\n';
}

// "1.2ms", "850us", "3.10s".
std::string Micros(std::uint64_t us) {
  // Picks the largest unit the value reaches: 1500000 gives "1.50s", 1234 gives "1.2ms", 850 gives
  // "850us".
  char buf[32];
  if (us >= 1000000) {
    std::snprintf(buf, sizeof buf, "%.2fs", static_cast<double>(us) / 1e6);
  } else if (us >= 1000) {
    std::snprintf(buf, sizeof buf, "%.1fms", static_cast<double>(us) / 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%lluus", static_cast<unsigned long long>(us));
  }
  return buf;
}

// Joins an object of code to count as "404 3, 500 1" in the document's key order, or "none" when
// it has no entries.
std::string CodesText(const Json& codes) {
  std::string out;
  for (const auto& [code, n] : codes.items()) {
    if (!out.empty()) out += ", ";
    out += code + " " + std::to_string(n.get<std::uint64_t>());
  }
  return out.empty() ? "none" : out;
}

// Keeps the result at most n characters, the last three being "...": Cut("abcdef", 5) is "ab...".
// Callers pass n of 40 or 100.
std::string Cut(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(0, n - 3)) + "...";
}

std::uint64_t U(const Json& j) { return j.get<std::uint64_t>(); }

// A breakdown with no entries prints nothing, not even its title.
void Groups(std::string& out, const char* title, const Json& groups) {
  if (groups.empty()) return;
  Line(out, "");
  Line(out, "%s", title);
  Line(out, "  %-40s %10s %8s %10s %10s", "", "count", "errors", "mean", "max");
  for (const auto& [name, g] : groups.items()) {
    // The mean is a double in the document and is truncated to whole microseconds before Micros
    // formats it.
    Line(out, "  %-40s %10llu %8llu %10s %10s", Cut(name, 40).c_str(),
         static_cast<unsigned long long>(U(g["count"])), static_cast<unsigned long long>(U(g["error_count"])),
         Micros(static_cast<std::uint64_t>(g["latency_us"]["mean"].get<double>())).c_str(),
         Micros(U(g["latency_us"]["max"])).c_str());
  }
}

}  // namespace

std::string RenderText(const Json& doc) {
  std::string out;
  const Json& t = doc["totals"];
  const Json& r = doc["report"];
  const Json& c = doc["capture"];
  Line(out, "qv-es-query report: %s", r["bindings"].get<std::string>().c_str());
  // With no exchanges there is no time span to show, so a notice replaces the time line; the lines
  // after it still print.
  if (U(t["exchanges"]) == 0) {
    Line(out, "No exchanges with the binding were found in the capture.");
  } else {
    Line(out, "Time      %s .. %s (%.3f s)", t["start"].get<std::string>().c_str(),
         t["end"].get<std::string>().c_str(), t["span_s"].get<double>());
  }
  Line(out, "Exchanges %llu, %.2f/s mean, %llu in the busiest second; %llu shapes",
       static_cast<unsigned long long>(U(t["exchanges"])), t["requests_per_s"]["mean"].get<double>(),
       static_cast<unsigned long long>(U(t["requests_per_s"]["peak"])),
       static_cast<unsigned long long>(U(t["shapes"])));
  Line(out, "Errors    %llu: %s", static_cast<unsigned long long>(U(t["error_count"])),
       CodesText(t["errors"]).c_str());
  const Json& l = t["latency_us"];
  // The trailing text appears only when the document says the percentiles were estimated rather
  // than taken from every exchange.
  Line(out, "Latency   p50 %s  p95 %s  p99 %s  p99.9 %s  max %s%s", Micros(U(l["p50"])).c_str(),
       Micros(U(l["p95"])).c_str(), Micros(U(l["p99"])).c_str(), Micros(U(l["p999"])).c_str(),
       Micros(U(l["max"])).c_str(),
       r["percentiles_exact"].get<bool>() ? "" : "  (estimated: too many exchanges to keep)");
  Line(out, "Traffic   %llu request bytes, %llu response bytes; %llu connections from %llu clients",
       static_cast<unsigned long long>(U(t["bytes"]["requests"])),
       static_cast<unsigned long long>(U(t["bytes"]["responses"])),
       static_cast<unsigned long long>(U(t["connections"])),
       static_cast<unsigned long long>(U(t["clients"])));
  Line(out, "Capture   %llu exchanges lost to gaps, %llu bytes never captured, %llu unparseable messages",
       static_cast<unsigned long long>(U(c["exchanges_lost_gap"])),
       static_cast<unsigned long long>(U(c["bytes_uncaptured"])),
       static_cast<unsigned long long>(U(c["messages_unparseable"])));
  // The TLS line appears only when such connections were seen.
  if (U(c["tls_connections"]) > 0) {
    Line(out, "          %llu TLS connections: their queries cannot be read",
         static_cast<unsigned long long>(U(c["tls_connections"])));
  }
  for (const Json& note : c["notes"]) Line(out, "Note      %s", note.get<std::string>().c_str());

  const Json& shapes = doc["shapes"];
  if (!shapes.empty()) {
    Line(out, "");
    Line(out, "Query shapes by %s", r["ranked_by"].get<std::string>().c_str());
    Line(out, "%4s %6s %8s %8s %9s %9s %9s %9s %7s  %s", "rank", "time%", "count", "rate/s", "p50", "p95",
         "p99", "max", "errors", "verb / digest");
    for (const Json& s : shapes) {
      const Json& sl = s["latency_us"];
      // share_of_time is a fraction shown as a percentage: 0.125 prints as " 12.5%".
      Line(out, "%4llu %5.1f%% %8llu %8.2f %9s %9s %9s %9s %7llu  %s %s",
           static_cast<unsigned long long>(U(s["rank"])), s["share_of_time"].get<double>() * 100,
           static_cast<unsigned long long>(U(s["count"])), s["rate_per_s"].get<double>(),
           Micros(U(sl["p50"])).c_str(), Micros(U(sl["p95"])).c_str(), Micros(U(sl["p99"])).c_str(),
           Micros(U(sl["max"])).c_str(), static_cast<unsigned long long>(U(s["error_count"])),
           s["verb"].get<std::string>().c_str(), Cut(s["digest"].get<std::string>(), 100).c_str());
    }
  }
  Groups(out, "By verb", doc["verbs"]);
  Groups(out, "By index family", doc["index_families"]);
  Groups(out, "By client", doc["clients"]);
  Groups(out, "By user", doc["users"]);
  // Error codes carry only a count each, so they get their own two-column table instead of Groups.
  if (!doc["errors"].empty()) {
    Line(out, "");
    Line(out, "By error code");
    for (const auto& [code, n] : doc["errors"].items()) {
      Line(out, "  %-40s %10llu", Cut(code, 40).c_str(), static_cast<unsigned long long>(U(n)));
    }
  }
  return out;
}

}  // namespace qv::report
