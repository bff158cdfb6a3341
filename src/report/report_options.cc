/*
 * Turns the arguments after "report" into ReportOptions and supplies the --help text.
 * ParseReportOptions walks the arguments once, sorting each into a capture name or an option and
 * checking each option's value as it is met; --since and --until go through ParseTime. The checks
 * that need every argument (help, binding, captures) run only after the loop. Every failure is an
 * Error built by Bad, so each message ends by pointing the user at --help.
 */
#include "report/report_options.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

namespace qv::report {
namespace {

// Appends the pointer to --help, so every parse error tells the user where the accepted forms are
// listed.
Error Bad(const std::string& what) { return Error::New(what + " (see qv-es-query report --help)"); }

}  // namespace

std::string ReportUsage() {
  return "Usage: qv-es-query report --binding=HOST:PORT[,...] [options] CAPTURE...\n"
         "\n"
         "Reads captures of an Elasticsearch server's traffic (pcap or pcapng, gzip-compressed or not; "
         "\"-\"\n"
         "for standard input) and reports what the cluster spent its time on: totals, query shapes ranked,\n"
         "breakdowns by verb, index family, client, user and error, per-second series and capture health.\n"
         "\n"
         "Options:\n"
         "  --binding=HOST:PORT[,...]  the server endpoints whose traffic is read (required)\n"
         "  --format=text|json|html    the report's form (default text)\n"
         "  --output=FILE              write the report to FILE instead of standard output\n"
         "  --top=N                    list the N first shapes (default 20 in text, all in json and html;\n"
         "                             0: all)\n"
         "  --by=time|count|p99|errors rank the shapes by total time (default), count, 99th percentile\n"
         "                             latency or errors\n"
         "  --since=TIME               leave out requests before TIME\n"
         "  --until=TIME               leave out requests at or after TIME\n"
         "                             TIME: 2026-12-17T08:00:00Z (a fraction and +hh:mm allowed) or\n"
         "                             Unix seconds\n"
         "  --help                     this text\n"
         "\n"
         "Exit status 0 when the report was written, 1 for a bad option or an unreadable capture.\n";
}

Result<query::TimePoint> ParseTime(const std::string& text) {
  const Error bad =
      Bad("--since/--until: \"" + text + "\" is not a time; use 2026-12-17T08:00:00Z or Unix seconds");
  // Rejected up front, because the Unix-seconds test below would otherwise accept an empty string.
  if (text.empty()) return {{}, bad};
  char* end = nullptr;
  const double unix = std::strtod(text.c_str(), &end);
  // The character test keeps strtod from taking signs, exponents or hex: "1765958400.5" passes and
  // becomes that many seconds, while "-5" or "1e9" fall through to the date form and fail there.
  if (end != nullptr && *end == '\0' && std::isfinite(unix) &&
      text.find_first_not_of("0123456789.") == std::string::npos) {
    return {query::TimePoint(
                std::chrono::duration_cast<query::TimePoint::duration>(std::chrono::duration<double>(unix))),
            {}};
  }
  std::tm tm{};
  int consumed = 0;
  // %n records how far the six fields reached, so the fraction and zone are read from that point;
  // fewer than six fields means the text is neither form.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6) {
    return {{}, bad};
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC, unlike mktime, so the host's time zone plays no part; whole
  // seconds become nanoseconds before the fraction is added.
  std::int64_t ns = static_cast<std::int64_t>(timegm(&tm)) * 1000000000;
  const char* p = text.c_str() + consumed;
  if (*p == '.') {
    // The first fraction digit is tenths of a second, 100000000 ns, and each later digit is worth
    // a tenth of the one before: ".123" adds 123000000 ns, and digits past the ninth add nothing
    // once scale reaches 0.
    std::int64_t scale = 100000000;
    for (++p; *p >= '0' && *p <= '9'; ++p, scale /= 10) ns += (*p - '0') * scale;
  }
  // A bare "Z" ends the text with no adjustment; the offset form must be exactly six characters
  // such as "+02:00".
  if (*p == 'Z' && p[1] == '\0') {
  } else if ((*p == '+' || *p == '-') && std::strlen(p) == 6 && p[3] == ':') {
    const int h = std::atoi(p + 1), m = std::atoi(p + 4);
    const std::int64_t off = (static_cast<std::int64_t>(h) * 3600 + m * 60) * 1000000000;
    // An offset tells how far local time is ahead of UTC, so a "+" offset is subtracted:
    // 10:00:00+02:00 gives 08:00:00 UTC, and a "-" offset is added instead.
    ns += *p == '+' ? -off : off;
  } else {
    return {{}, bad};
  }
  return {
      query::TimePoint(std::chrono::duration_cast<query::TimePoint::duration>(std::chrono::nanoseconds(ns))),
      {}};
}

Result<ReportOptions> ParseReportOptions(const std::vector<std::string>& args) {
  ReportOptions o;
  bool optionsEnd = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" names standard input; any argument not starting with a dash is a capture, as is
    // every argument after "--".
    if (optionsEnd || a == "-" || !a.starts_with("-")) {
      o.captures.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnd = true;
      continue;
    }
    // One or two leading dashes are taken alike, so "-top=5" and "--top=5" both give name "top"
    // and value "5".
    std::string name = a.substr(a.starts_with("--") ? 2 : 1);
    std::optional<std::string> value;
    if (const std::size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Help is only noted here; the loop still runs to the end, so a later bad option still fails,
    // but the required-option checks after the loop are skipped.
    if (name == "help" || name == "h") {
      o.help = true;
      continue;
    }
    // Every option besides help takes a value; a name not listed is refused at once rather than
    // ignored.
    static const char* const kValued[] = {"binding", "format", "output", "top", "by", "since", "until"};
    if (std::find(std::begin(kValued), std::end(kValued), name) == std::end(kValued)) {
      return {{}, Bad("unknown option -" + std::string(a.starts_with("--") ? "-" : "") + name)};
    }
    // Without "=", the next argument is the value whatever it looks like, so "--output -" takes
    // "-" as the file name; a valued option given last fails.
    if (!value) {
      if (i + 1 >= args.size()) return {{}, Bad("--" + name + " needs a value")};
      value = args[++i];
    }
    const std::string& v = *value;
    // Options may repeat; each later occurrence overwrites the earlier value.
    if (name == "binding") {
      o.bindings = v;
    } else if (name == "format") {
      if (v == "text") {
        o.format = Format::kText;
      } else if (v == "json") {
        o.format = Format::kJson;
      } else if (v == "html") {
        o.format = Format::kHtml;
      } else {
        return {{}, Bad("--format: \"" + v + "\" is not one of text, json, html")};
      }
    } else if (name == "output") {
      if (v.empty()) return {{}, Bad("--output needs a file name")};
      o.output = v;
    } else if (name == "top") {
      char* end = nullptr;
      // strtoll with the end check refuses "", "5x" and negatives; "--top=0" is the way to ask for
      // all shapes.
      const long long n = std::strtoll(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n < 0)
        return {{}, Bad("--top: \"" + v + "\" is not a number of shapes (0 or more)")};
      o.top = static_cast<std::size_t>(n);
    } else if (name == "by") {
      if (v == "time") {
        o.by = RankBy::kTime;
      } else if (v == "count") {
        o.by = RankBy::kCount;
      } else if (v == "p99") {
        o.by = RankBy::kP99;
      } else if (v == "errors") {
        o.by = RankBy::kErrors;
      } else {
        return {{}, Bad("--by: \"" + v + "\" is not one of time, count, p99, errors")};
      }
    } else {
      // Only since and until reach this branch, as every other listed name is handled above.
      auto t = ParseTime(v);
      if (t.err) return {{}, t.err};
      (name == "since" ? o.window.since : o.window.until) = t.value;
    }
  }
  // With --help the options are returned even without binding or captures, so the caller can print
  // the usage.
  if (o.help) return {std::move(o), {}};
  if (o.bindings.empty())
    return {{}, Bad("--binding=HOST:PORT is required: the server whose traffic to read")};
  if (o.captures.empty())
    return {{}, Bad("no capture given: name one or more files, or - for standard input")};
  return {std::move(o), {}};
}

}  // namespace qv::report
