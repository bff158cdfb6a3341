#pragma once
// The report as text for a terminal, made from the report document (report_document.h).

#include <string>

#include "report/report_document.h"

namespace qv::report {

std::string RenderText(const Json& doc);

}  // namespace qv::report
