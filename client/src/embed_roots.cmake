# Turns the Mozilla root certificates of Debian's ca-certificates into a C++ source holding them as one
# PEM text, one certificate after the other in file name order.
# Run as: cmake -DROOTS_DIR=<folder of .crt files> -DOUTPUT=<builtin_roots.cpp> -P embed_roots.cmake
file(GLOB roots LIST_DIRECTORIES false "${ROOTS_DIR}/*.crt")
list(SORT roots)
if(NOT roots)
  message(FATAL_ERROR "no root certificates in ${ROOTS_DIR}: install ca-certificates")
endif()
set(literals "")
foreach(root IN LISTS roots)
  file(READ "${root}" pem)
  string(REPLACE "\r\n" "\n" pem "${pem}")
  string(STRIP "${pem}" pem)
  string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----" begins "${pem}")
  list(LENGTH begins begin_count)
  if(NOT begin_count EQUAL 1 OR NOT pem MATCHES "^-----BEGIN CERTIFICATE-----\n[A-Za-z0-9+/=\n]+\n-----END CERTIFICATE-----$")
    message(FATAL_ERROR "${root} is not one PEM certificate")
  endif()
  get_filename_component(name "${root}" NAME)
  string(APPEND literals "    // ${name}\n    R\"pem(${pem}\n)pem\"\n")
endforeach()
list(LENGTH roots count)
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from ${ROOTS_DIR} (${count} certificates); do not edit.
#include <string_view>

#include \"tw/client/proxy_client.hpp\"

namespace tw::client {

namespace {
constexpr std::string_view roots =
${literals};
}  // namespace

std::string_view builtin_root_certificates() { return roots; }

}  // namespace tw::client
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
