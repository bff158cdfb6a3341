#pragma once
// The report as one self-contained HTML page, made from the report document (report_document.h):
// totals, the ranked shapes table (sortable by each column), per shape a latency histogram and a
// per-second chart as inline SVG, the breakdowns and the capture health. The page fetches nothing
// (its content security policy forbids it), reads without JavaScript, and carries one small script
// that sorts the tables.

#include <string>

#include "report/report_document.h"

namespace qv::report {

std::string RenderHtml(const Json& doc);

// `text` with &, <, >, " and ' escaped.
std::string HtmlEscape(std::string_view text);

}  // namespace qv::report
