/*
 * Computes the CRC-64 of a byte string with liblzma, as a fresh computation starting from zero.
 */
#include "host/crc64.h"

#include <lzma.h>

namespace qv::host {

uint64_t Crc64(std::string_view data) {
  return lzma_crc64(reinterpret_cast<const uint8_t*>(data.data()), data.size(), 0);
}

}  // namespace qv::host
