#pragma once
// Random identifiers from the system's cryptographically secure source.

#include <cstddef>
#include <string>

namespace qv::host {

// `count` random bytes (OpenSSL RAND_bytes) as lower-case hexadecimal: 32 characters by default. Any
// thread. The random source failing is not survivable: qv::Panic.
std::string Rand(std::size_t count = 16);

}  // namespace qv::host
