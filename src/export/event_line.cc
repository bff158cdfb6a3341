/*
 * Turns one decoded exchange into its JSON log line. EventLine splits the event's text into the
 * request line and the kept body, and takes the method and target from that line. It strips
 * query-string values from the target with PathWithoutValues and fills an ordered JSON object, so
 * the keys always appear in the same order. Fields that only HTTP exchanges have come through a
 * dynamic cast and fall back to empty or 0 for other kinds of event.
 */
#include "export/event_line.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "query/http_exchange.h"

namespace qv::exporter {

namespace {

std::string rfc3339Micros(query::TimePoint t) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  // This is floor division, so a time before the epoch still gets a fraction in 0..999999. For us
  // = -1, secs is (-1 - 999999) / 1000000 = -1 and frac is -1 + 1000000 = 999999, which prints as
  // 23:59:59.999999 of the day before.
  const std::time_t secs = static_cast<std::time_t>(us >= 0 ? us / 1000000 : (us - 999999) / 1000000);
  const long frac = static_cast<long>(us - static_cast<long long>(secs) * 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

}  // namespace

std::string PathWithoutValues(std::string_view target) {
  // A target without '?' is returned unchanged.
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view rest = target.substr(q + 1);
  bool first = true;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    std::string_view param = rest.substr(0, amp);
    // Each parameter keeps only its name. "q=a&size=10&=x&&flag" becomes "q&size&flag": "=x" and
    // the empty piece have no name and are skipped together with their '&'. The '?' itself is
    // always kept, so "/a?=1" gives "/a?".
    param = param.substr(0, param.find('='));
    if (!param.empty()) {
      if (!first) out += '&';
      out += param;
      first = false;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

std::string EventLine(const query::QueryEvent& e, bool includeBody) {
  // The text is the request line, then (after a line break) the body head kept.
  const std::string_view text = e.Text();
  // eol is npos when no body was kept, and substr with npos then takes the whole text as the
  // request line.
  const std::size_t eol = text.find('\n');
  const std::string_view line = text.substr(0, eol);
  const std::size_t sp1 = line.find(' ');
  const std::string_view method = line.substr(0, sp1);
  // A request line with no space gives an empty target, and so an empty path.
  std::string_view target = sp1 == std::string_view::npos ? std::string_view() : line.substr(sp1 + 1);
  // Cuts off the protocol version that follows the second space.
  target = target.substr(0, target.find(' '));
  // This is null for events that are not HTTP exchanges, and each use below checks it.
  const auto* x = dynamic_cast<const query::HttpExchange*>(&e);

  nlohmann::ordered_json j;
  j["ts"] = rfc3339Micros(e.Timestamp());
  j["client"] = e.Origin();
  j["server"] = x != nullptr ? x->Server() : std::string_view();
  j["verb"] = e.Verb();
  j["index"] = e.Database();
  j["method"] = method;
  j["path"] = PathWithoutValues(target);
  j["digest"] = e.Digest();
  // Written as decimal text, so a reader that parses JSON numbers as doubles still gets every
  // digit.
  j["query_id"] = std::to_string(e.QueryID());
  j["status"] = x != nullptr ? x->Status() : 0;
  if (!e.Error().empty()) j["error"] = e.Error();
  j["latency_us"] = std::chrono::duration_cast<std::chrono::microseconds>(e.Duration()).count();
  j["request_bytes"] = x != nullptr ? x->RequestBytes() : 0;
  j["response_bytes"] = x != nullptr ? x->ResponseBytes() : 0;
  j["rows_sent"] = e.SentRows();
  j["rows_examined"] = e.ExaminedRows();
  j["rows_affected"] = e.AffectedRows();
  // A negative TookMs means the answer gave none, and the key is then left out.
  if (x != nullptr && x->TookMs() >= 0) j["took_ms"] = x->TookMs();
  if (!e.User().empty()) j["user"] = e.User();
  if (x != nullptr && !x->OpaqueId().empty()) j["opaque_id"] = x->OpaqueId();
  // The body is written only when asked for and when the text has a line break; a break with
  // nothing after it still gives "body":"".
  if (includeBody && eol != std::string_view::npos) j["body"] = text.substr(eol + 1);
  // The settings work together. Indent -1 gives compact output on a single line, and ensure_ascii
  // false keeps UTF-8 as it is. The replace handler turns bytes that are not valid UTF-8 into
  // U+FFFD instead of throwing.
  std::string out = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += '\n';
  return out;
}

}  // namespace qv::exporter
