# cmake -DINPUT=<script.js> -DOUTPUT=<header> -DNAME=<constant> -P embed_script.cmake
#
# Compiles a script resource into the program as one string constant. The
# header is only rewritten when its text changes.
cmake_minimum_required(VERSION 3.25)
file(READ "${INPUT}" text)
set(delimiter "velto_script")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw string delimiter ${delimiter}")
endif()
set(header "// Generated from ${INPUT}; edit that file instead.
#pragma once

#include <string_view>

namespace velto::shell {

inline constexpr std::string_view ${NAME} = R\"${delimiter}(${text})${delimiter}\";

}  // namespace velto::shell
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL header)
  file(WRITE "${OUTPUT}" "${header}")
endif()
