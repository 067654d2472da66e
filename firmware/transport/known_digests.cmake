# cmake -DMANIFEST=<digests.json> -DOUTPUT=<header> -P known_digests.cmake
#
# Turns a digest manifest (one flat JSON object, each value 64 lowercase hex
# characters) into the header of digest constants the image classifiers
# compare with. The header is only rewritten when its text changes, so an
# unchanged manifest rebuilds nothing.
cmake_minimum_required(VERSION 3.25)
set(keys
  fingerprint33 program33 fingerprint34 program34 fingerprint35 program35
  fingerprint36 program36 factoryFingerprint factoryProgram factoryKeymap)

file(READ "${MANIFEST}" manifest)
string(JSON kind ERROR_VARIABLE error TYPE "${manifest}")
if(error OR NOT kind STREQUAL "OBJECT")
  message(FATAL_ERROR "${MANIFEST}: not a JSON object ${error}")
endif()
string(JSON count LENGTH "${manifest}")
list(LENGTH keys expected)
if(NOT count EQUAL expected)
  message(FATAL_ERROR "${MANIFEST}: ${count} entries, expected exactly: ${keys}")
endif()

set(constants "")
foreach(key IN LISTS keys)
  string(JSON value ERROR_VARIABLE error GET "${manifest}" ${key})
  if(error)
    message(FATAL_ERROR "${MANIFEST}: missing \"${key}\"")
  endif()
  if(NOT value MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "${MANIFEST}: \"${key}\" is not lowercase hexadecimal")
  endif()
  string(LENGTH "${value}" length)
  if(NOT length EQUAL 64)
    message(FATAL_ERROR "${MANIFEST}: \"${key}\" has ${length} characters, not 64")
  endif()
  string(APPEND constants "inline constexpr std::string_view ${key} = \"${value}\";\n")
endforeach()

file(WRITE "${OUTPUT}.new" "// Generated from ${MANIFEST} by firmware/transport/known_digests.cmake.
#pragma once

#include <string_view>

// SHA-256 digest texts of the approved firmware builds.
namespace velto::firmware::known {

${constants}
}  // namespace velto::firmware::known
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
