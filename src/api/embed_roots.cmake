# cmake -DIN=<PEM bundle> -DOUT=<file.cc> -P embed_roots.cmake
# Writes the certificates of the system's CA bundle as a C++ character array (the trust roots used with
# override-os-certs). Only the PEM certificate blocks are kept.
if(NOT EXISTS "${IN}")
  message(FATAL_ERROR "CA bundle ${IN} not found (install ca-certificates)")
endif()
file(STRINGS "${IN}" lines)
set(body "")
set(inside FALSE)
set(count 0)
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "-----BEGIN CERTIFICATE-----")
    set(inside TRUE)
    math(EXPR count "${count} + 1")
  endif()
  if(inside)
    if(NOT line MATCHES "^[-A-Za-z0-9+/= ]+$")
      message(FATAL_ERROR "unexpected text in a certificate of ${IN}: ${line}")
    endif()
    string(APPEND body "\"${line}\\n\"\n")
  endif()
  if(line STREQUAL "-----END CERTIFICATE-----")
    set(inside FALSE)
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "no certificate in ${IN}")
endif()
file(WRITE "${OUT}.tmp" "// Generated at build time from ${IN} (${count} certificates); do not edit.
#include <cstddef>
extern const char kQvEmbeddedRootsPem[];
extern const std::size_t kQvEmbeddedRootsPemSize;
const char kQvEmbeddedRootsPem[] =
${body};
const std::size_t kQvEmbeddedRootsPemSize = sizeof(kQvEmbeddedRootsPem) - 1;
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
