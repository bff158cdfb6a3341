/*
 * Renders the report document as one self-contained HTML page. RenderHtml reads the document's
 * sections in a fixed order and appends markup to one string: report, totals, capture, shapes, the
 * four breakdown maps and per_second. Num and Micros format numbers for display, while NumCell
 * keeps the raw value in data-v so the inline script can sort by it. Each shape gets a histogram
 * and a series chart, both drawn as SVG by hand. Every shape's series uses the per_second time
 * range as its x axis. Text taken from the document passes through HtmlEscape before it reaches
 * the page.
 */
#include "report/html_report.h"

#include <algorithm>
#include <cstdio>

namespace qv::report {
namespace {

// Inline stylesheet; the page's content security policy allows inline styles, so no separate file
// is loaded.
constexpr const char* kStyle = R"(body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#222}
table{border-collapse:collapse;margin:.5em 0 1.5em}th,td{padding:2px 8px;border-bottom:1px solid #ddd;text-align:right}
th{background:#f3f3f3;cursor:pointer}td.t,th.t{text-align:left}code{font-size:12px;word-break:break-all}
.shape{border-top:2px solid #888;margin-top:1.5em}svg{background:#fafafa;margin-right:1em}pre{white-space:pre-wrap;max-height:12em;overflow:auto;background:#f6f6f6;padding:.5em}
rect.b{fill:#4a7ab5}polyline{fill:none;stroke:#4a7ab5;stroke-width:1.5}polyline.e{stroke:#c0392b})";

// Sorts a table by the clicked column: numbers by their data-v, the rest as text; a second click
// reverses.
constexpr const char* kScript = R"(document.querySelectorAll('table.sortable th').forEach(function(th,i){
th.addEventListener('click',function(){var tb=th.closest('table').tBodies[0];var rows=Array.from(tb.rows);
var up=th.dataset.dir!=='up';th.dataset.dir=up?'up':'down';rows.sort(function(a,b){
var x=a.cells[i].dataset.v,y=b.cells[i].dataset.v;var r=(x!==undefined&&y!==undefined)?(Number(x)-Number(y)):
a.cells[i].textContent.localeCompare(b.cells[i].textContent);return up?r:-r;});
rows.forEach(function(r){tb.appendChild(r);});});});)";

// Picks the unit by magnitude: 1500000 gives "1.50 s", 2500 gives "2.5 ms" and 999 gives "999 µs".
// The µs sign takes two bytes in UTF-8, which the 32-byte buffer leaves room for.
std::string Micros(std::uint64_t us) {
  char buf[32];
  if (us >= 1000000) {
    std::snprintf(buf, sizeof buf, "%.2f s", static_cast<double>(us) / 1e6);
  } else if (us >= 1000) {
    std::snprintf(buf, sizeof buf, "%.1f ms", static_cast<double>(us) / 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%llu µs", static_cast<unsigned long long>(us));
  }
  return buf;
}

// Reads an unsigned count from the document; callers use it on fields the document writes as
// unsigned integers.
std::uint64_t U(const Json& j) { return j.get<std::uint64_t>(); }

// Floats are cut to four significant digits, so 0.123456 becomes "0.1235". Anything else is
// written as its JSON text, so an integer keeps every digit and a null shows as "null".
std::string Num(const Json& j) {
  if (j.is_number_float()) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.4g", j.get<double>());
    return buf;
  }
  return j.dump();
}

// A numeric cell that sorts by its value.
std::string NumCell(const std::string& value, const std::string& shown) {
  // The sort key goes into the attribute as given, so callers pass Num output; only the shown text
  // is escaped.
  return "<td data-v=\"" + value + "\">" + HtmlEscape(shown) + "</td>";
}

// Joins an error-code map into "code count" pairs separated by commas, e.g. {"404":3,"500":1}
// gives "404 3, 500 1". An empty map gives an empty string, which callers test for.
std::string CodesText(const Json& codes) {
  std::string out;
  for (const auto& [code, n] : codes.items()) {
    if (!out.empty()) out += ", ";
    out += code + " " + std::to_string(U(n));
  }
  return out;
}

// Bars of the shape's latency histogram, one per power of two of microseconds.
std::string HistogramSvg(const Json& hist) {
  // Drawing width and bar height in pixels; 20 more pixels below the bars hold the axis labels.
  constexpr int kW = 360, kH = 120;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bars;  // upper bound, count
  // Each bucket is widened to the next all-ones bound 2^k−1 at or above its le, so buckets with le
  // 4, 5, 6 and 7 all become one bar up to 7. Comparing only with the last bar works because the
  // document lists buckets in ascending order.
  for (const Json& b : hist) {
    std::uint64_t le = U(b["le"]);
    std::uint64_t p2 = 1;
    while (p2 - 1 < le) p2 <<= 1;
    if (!bars.empty() && bars.back().first == p2 - 1) {
      bars.back().second += U(b["count"]);
    } else {
      bars.emplace_back(p2 - 1, U(b["count"]));
    }
  }
  // Starting at 1 keeps the height division defined when there are no bars or every count is zero.
  std::uint64_t top = 1;
  for (const auto& b : bars) top = std::max(top, b.second);
  std::string svg = "<svg class=\"hist\" width=\"" + std::to_string(kW) + "\" height=\"" +
                    std::to_string(kH + 20) + "\" role=\"img\" aria-label=\"latency histogram\">";
  // Bars share the width equally. Each is drawn 2 pixels narrower (at least 1) and shifted right
  // by 1, which leaves gaps between neighbours.
  const double w = bars.empty() ? kW : static_cast<double>(kW) / static_cast<double>(bars.size());
  char buf[256];
  for (std::size_t i = 0; i < bars.size(); ++i) {
    // Heights scale so the fullest bar is kH tall; SVG y grows downward, hence kH − h.
    const double h = static_cast<double>(bars[i].second) * kH / static_cast<double>(top);
    std::snprintf(buf, sizeof buf, "<rect class=\"b\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\">",
                  i * w + 1, kH - h, std::max(1.0, w - 2), h);
    svg += buf;
    svg += "<title>up to " + HtmlEscape(Micros(bars[i].first)) + ": " + std::to_string(bars[i].second) +
           "</title></rect>";
  }
  // Only the first and last bars' bounds label the axis, at its left and right edges.
  if (!bars.empty()) {
    svg += "<text x=\"0\" y=\"" + std::to_string(kH + 14) + "\" font-size=\"11\">" +
           HtmlEscape(Micros(bars.front().first)) + "</text><text x=\"" + std::to_string(kW) + "\" y=\"" +
           std::to_string(kH + 14) + "\" font-size=\"11\" text-anchor=\"end\">" +
           HtmlEscape(Micros(bars.back().first)) + "</text>";
  }
  return svg + "</svg>";
}

// Requests (and errors) per bin of the shape's series.
std::string SeriesSvg(const Json& series, std::int64_t firstSec, std::int64_t lastSec) {
  constexpr int kW = 480, kH = 120;
  // The peak is taken over request counts only. The error line uses the same scale, so both lines
  // share one axis.
  std::uint64_t top = 1;
  for (const Json& p : series) top = std::max(top, U(p[1]));
  // At least one second, so a capture whose traffic falls in a single second does not divide by
  // zero.
  const double span = static_cast<double>(std::max<std::int64_t>(1, lastSec - firstSec));
  std::string req, err;
  char buf[64];
  for (const Json& p : series) {
    // Maps a bin start linearly from firstSec..lastSec onto 0..kW: with firstSec 100 and lastSec
    // 200, a bin at 150 lands at x 240. A bin that starts before firstSec is pinned to the left
    // edge.
    const double x = std::max(0.0, static_cast<double>(p[0].get<std::int64_t>() - firstSec) * kW / span);
    std::snprintf(buf, sizeof buf, "%.1f,%.1f ", x,
                  kH - static_cast<double>(U(p[1])) * kH / static_cast<double>(top));
    req += buf;
    std::snprintf(buf, sizeof buf, "%.1f,%.1f ", x,
                  kH - static_cast<double>(U(p[2])) * kH / static_cast<double>(top));
    err += buf;
  }
  return "<svg class=\"series\" width=\"" + std::to_string(kW) + "\" height=\"" + std::to_string(kH + 20) +
         "\" role=\"img\" aria-label=\"requests per second\"><polyline points=\"" + req +
         "\"/><polyline class=\"e\" points=\"" + err + "\"/><text x=\"0\" y=\"" + std::to_string(kH + 14) +
         "\" font-size=\"11\">peak " + std::to_string(top) + " per bin</text></svg>";
}

// Writes one sortable table per breakdown map, one row per name; an empty map writes nothing, not
// even its heading.
void GroupTable(std::string& out, const char* title, const Json& groups) {
  if (groups.empty()) return;
  out += "<h2>" + std::string(title) +
         "</h2><table class=\"sortable\"><thead><tr><th class=\"t\">name</th>"
         "<th>count</th><th>errors</th><th>mean</th><th>max</th><th class=\"t\">error "
         "codes</th></tr></thead><tbody>";
  for (const auto& [name, g] : groups.items()) {
    const Json& l = g["latency_us"];
    // The mean is a float in the document. It is truncated to whole microseconds for display,
    // while the cell still sorts by the exact value.
    out += "<tr><td class=\"t\">" + HtmlEscape(name) + "</td>" + NumCell(Num(g["count"]), Num(g["count"])) +
           NumCell(Num(g["error_count"]), Num(g["error_count"])) +
           NumCell(Num(l["mean"]), Micros(static_cast<std::uint64_t>(l["mean"].get<double>()))) +
           NumCell(Num(l["max"]), Micros(U(l["max"]))) + "<td class=\"t\">" +
           HtmlEscape(CodesText(g["errors"])) + "</td></tr>";
  }
  out += "</tbody></table>";
}

}  // namespace

// Escapes byte by byte; every other byte, multi-byte UTF-8 included, is copied unchanged, so the
// output is never shorter than the input.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string RenderHtml(const Json& doc) {
  const Json& t = doc["totals"];
  const Json& r = doc["report"];
  const Json& c = doc["capture"];
  // The policy forbids every fetch and allows only the inline style and script, so the page needs
  // nothing beyond this file.
  std::string out =
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
      "script-src 'unsafe-inline'\"><title>qv-es-query report: " +
      HtmlEscape(r["bindings"].get<std::string>()) + "</title><style>" + kStyle + "</style></head><body>";
  out += "<h1>Elasticsearch traffic of " + HtmlEscape(r["bindings"].get<std::string>()) + "</h1>";

  out += "<h2>Totals</h2><table id=\"totals\"><tbody>";
  // Appends a two-cell row with both cells escaped; it captures out by reference, so the capture
  // health table below reuses it.
  auto row = [&](const std::string& name, const std::string& value) {
    out += "<tr><th class=\"t\">" + HtmlEscape(name) + "</th><td class=\"t\">" + HtmlEscape(value) +
           "</td></tr>";
  };
  // The document writes start and end as null when there were no exchanges, so the time row
  // appears only when there were some.
  if (U(t["exchanges"]) > 0) {
    row("time", t["start"].get<std::string>() + " .. " + t["end"].get<std::string>() + " (" +
                    Num(t["span_s"]) + " s)");
  }
  row("exchanges", Num(t["exchanges"]) + " (" + std::to_string(U(t["shapes"])) + " shapes)");
  row("requests per second",
      Num(t["requests_per_s"]["mean"]) + " mean, " + Num(t["requests_per_s"]["peak"]) + " peak");
  row("errors", Num(t["error_count"]) + (t["errors"].empty() ? "" : ": " + CodesText(t["errors"])));
  const Json& l = t["latency_us"];
  // The suffix reports whether the aggregator computed the percentiles from every value or
  // estimated them.
  row("latency", "p50 " + Micros(U(l["p50"])) + ", p95 " + Micros(U(l["p95"])) + ", p99 " +
                     Micros(U(l["p99"])) + ", p99.9 " + Micros(U(l["p999"])) + ", max " +
                     Micros(U(l["max"])) +
                     (r["percentiles_exact"].get<bool>() ? " (exact)" : " (estimated)"));
  row("bytes", Num(t["bytes"]["requests"]) + " requests, " + Num(t["bytes"]["responses"]) + " responses");
  row("connections", Num(t["connections"]) + " from " + Num(t["clients"]) + " clients");
  out += "</tbody></table>";

  out += "<h2>Capture health</h2><table id=\"capture\"><tbody>";
  row("exchanges lost to gaps", Num(c["exchanges_lost_gap"]));
  row("exchanges lost otherwise", Num(c["exchanges_lost_other"]));
  row("bytes never captured", Num(c["bytes_uncaptured"]));
  row("unparseable messages", Num(c["messages_unparseable"]));
  // Traffic on TLS connections cannot be decoded, so a nonzero count gets a note saying so.
  row("TLS connections",
      Num(c["tls_connections"]) + (U(c["tls_connections"]) > 0 ? ": their queries cannot be read" : ""));
  for (const Json& note : c["notes"]) row("note", note.get<std::string>());
  out += "</tbody></table>";

  const Json& shapes = doc["shapes"];
  out +=
      "<h2>Query shapes</h2><table id=\"shapes\" class=\"sortable\"><thead><tr><th>rank</th><th>time %</th>"
      "<th>count</th><th>rate/s</th><th>p50</th><th>p95</th><th>p99</th><th>max</th><th>errors</th>"
      "<th>took p50</th><th class=\"t\">verb</th><th class=\"t\">digest</th></tr></thead><tbody>";
  for (const Json& s : shapes) {
    const Json& sl = s["latency_us"];
    // The ID serves both as the row's attribute and, prefixed with q, as the anchor of the shape's
    // section below.
    const std::string id = s["query_id"].get<std::string>();
    // share_of_time is a fraction shown times 100 as a percent (0.1234 shows as 12.34), while the
    // cell sorts by the fraction. The took cell is blank when no took value was recorded. The
    // table shows only the first 160 bytes of the digest; the section below shows all of it.
    out +=
        "<tr data-query-id=\"" + id + "\">" + NumCell(Num(s["rank"]), Num(s["rank"])) +
        NumCell(Num(s["share_of_time"]), Num(Json(s["share_of_time"].get<double>() * 100))) +
        NumCell(Num(s["count"]), Num(s["count"])) + NumCell(Num(s["rate_per_s"]), Num(s["rate_per_s"])) +
        NumCell(Num(sl["p50"]), Micros(U(sl["p50"]))) + NumCell(Num(sl["p95"]), Micros(U(sl["p95"]))) +
        NumCell(Num(sl["p99"]), Micros(U(sl["p99"]))) + NumCell(Num(sl["max"]), Micros(U(sl["max"]))) +
        NumCell(Num(s["error_count"]), Num(s["error_count"])) +
        NumCell(Num(s["took_ms"]["p50"]), U(s["took_ms"]["count"]) ? Num(s["took_ms"]["p50"]) + " ms" : "") +
        "<td class=\"t\">" + HtmlEscape(s["verb"].get<std::string>()) + "</td><td class=\"t\"><a href=\"#q" +
        id + "\"><code>" + HtmlEscape(s["digest"].get<std::string>().substr(0, 160)) +
        "</code></a></td></tr>";
  }
  out += "</tbody></table>";

  const Json& perSecond = doc["per_second"];
  // Both ends are 0 when the per-second list is empty.
  const std::int64_t firstSec = perSecond.empty() ? 0 : perSecond.front()["t"].get<std::int64_t>();
  const std::int64_t lastSec = perSecond.empty() ? 0 : perSecond.back()["t"].get<std::int64_t>();
  for (const Json& s : shapes) {
    const std::string id = s["query_id"].get<std::string>();
    // Each shape's section holds the full digest and its statistics; indices appear as their JSON
    // text.
    out += "<div class=\"shape\" id=\"q" + id + "\"><h3>#" + Num(s["rank"]) + " " +
           HtmlEscape(s["verb"].get<std::string>()) + "</h3><p><code>" +
           HtmlEscape(s["digest"].get<std::string>()) + "</code></p><p>query ID " + id + "; indices " +
           HtmlEscape(s["indices"].dump()) + "; errors " +
           HtmlEscape(CodesText(s["errors"]).empty() ? "none" : CodesText(s["errors"])) + "; rows sent " +
           Num(s["rows"]["sent"]) + ", examined " + Num(s["rows"]["examined"]) + ", affected " +
           Num(s["rows"]["affected"]) + "; bytes " + Num(s["bytes"]["requests"]) + " in, " +
           Num(s["bytes"]["responses"]) + " out; took p50 " + Num(s["took_ms"]["p50"]) + " ms, p99 " +
           Num(s["took_ms"]["p99"]) + " ms</p><p>clients:";
    for (const Json& cl : s["top_clients"])
      out += " " + HtmlEscape(cl["client"].get<std::string>()) + " (" + Num(cl["count"]) + ")";
    out += "; users:";
    for (const Json& u : s["top_users"])
      out += " " + HtmlEscape(u["user"].get<std::string>()) + " (" + Num(u["count"]) + ")";
    out += "</p>" + HistogramSvg(s["histogram_us"]) + SeriesSvg(s["series"], firstSec, lastSec);
    out += "<pre>" + HtmlEscape(s["example"].get<std::string>()) + "</pre></div>";
  }

  GroupTable(out, "By verb", doc["verbs"]);
  GroupTable(out, "By index family", doc["index_families"]);
  GroupTable(out, "By client", doc["clients"]);
  GroupTable(out, "By user", doc["users"]);

  // A long capture's seconds are listed in the JSON report only: the page stays small.
  out += "<h2>Per second</h2>";
  if (perSecond.size() > kMaxSeriesPoints) {
    out +=
        "<p>" + std::to_string(perSecond.size()) + " seconds with traffic: the JSON report lists each.</p>";
  } else {
    out +=
        "<table class=\"sortable\"><thead><tr><th>time</th><th>requests</th><th>errors</th>"
        "<th>p99 (bucket bound)</th></tr></thead><tbody>";
    for (const Json& p : perSecond) {
      // A second is turned into nanoseconds for UtcText, and its first 19 characters keep the date
      // and time to the second, dropping the fraction and the Z.
      out += "<tr>" + NumCell(Num(p["t"]), UtcText(p["t"].get<std::int64_t>() * 1000000000).substr(0, 19)) +
             NumCell(Num(p["requests"]), Num(p["requests"])) + NumCell(Num(p["errors"]), Num(p["errors"])) +
             NumCell(Num(p["p99_us"]), Micros(U(p["p99_us"]))) + "</tr>";
    }
    out += "</tbody></table>";
  }
  // The script comes at the end of the body, after every sortable table exists, so its
  // querySelectorAll finds them all.
  out += "<script>";
  out += kScript;
  out += "</script></body></html>\n";
  return out;
}

}  // namespace qv::report
