#pragma once
// CRC-64 as ECMA-182 reflected with all-ones start and final inversion (the CRC-64/XZ variant).

#include <cstdint>
#include <string_view>

namespace qv::host {

uint64_t Crc64(std::string_view data);

}  // namespace qv::host
