#pragma once
// The usage terms printed by --license: those of this program and of the software it includes or loads.

#include <string_view>

namespace qv::agent {

std::string_view LicenseText();

}  // namespace qv::agent
