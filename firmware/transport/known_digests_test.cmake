# cmake -DGENERATOR=<known_digests.cmake> -DWORK=<scratch folder> -P known_digests_test.cmake
#
# Runs the digest header generator on a good manifest and on broken ones: the
# good one must give every constant, each broken one must stop with an error.
cmake_minimum_required(VERSION 3.25)
set(keys
  fingerprint33 program33 fingerprint34 program34 fingerprint35 program35
  fingerprint36 program36 factoryFingerprint factoryProgram factoryKeymap)
string(REPEAT "ab" 32 hex)

function(manifest out)  # manifest(<var> [<key>=<value> overrides...] [-<key> to drop] [+<key> to add])
  set(json "{}")
  foreach(key IN LISTS keys)
    if(NOT "-${key}" IN_LIST ARGN)
      string(JSON json SET "${json}" ${key} "\"${hex}\"")
    endif()
  endforeach()
  foreach(change IN LISTS ARGN)
    if(change MATCHES "^([A-Za-z0-9]+)=(.*)$")
      string(JSON json SET "${json}" ${CMAKE_MATCH_1} "\"${CMAKE_MATCH_2}\"")
    elseif(change MATCHES "^\\+(.*)$")
      string(JSON json SET "${json}" ${CMAKE_MATCH_1} "\"${hex}\"")
    endif()
  endforeach()
  set(${out} "${json}" PARENT_SCOPE)
endfunction()

function(generate name json result)
  file(WRITE ${WORK}/${name}.json "${json}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${WORK}/${name}.json -DOUTPUT=${WORK}/${name}.h -P ${GENERATOR}
    RESULT_VARIABLE code OUTPUT_QUIET ERROR_QUIET)
  set(${result} ${code} PARENT_SCOPE)
endfunction()

file(MAKE_DIRECTORY ${WORK})

manifest(good)
generate(good "${good}" code)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "a good manifest was refused")
endif()
file(READ ${WORK}/good.h header)
foreach(key IN LISTS keys)
  if(NOT header MATCHES "std::string_view ${key} = \"${hex}\";")
    message(FATAL_ERROR "the header lacks ${key}")
  endif()
endforeach()

string(REPEAT "AB" 32 upper)
string(REPEAT "ab" 31 short)
manifest(missing -factoryKeymap)
manifest(extra +program37)
manifest(uppercase program34=${upper})
manifest(shorter fingerprint36=${short})
manifest(longer factoryProgram=${hex}00)
manifest(nothex program33=${short}zz)
set(broken missing extra uppercase shorter longer nothex)
set(array "[\"${hex}\"]")
list(APPEND broken array)
set(text "not json")
list(APPEND broken text)
foreach(name IN LISTS broken)
  generate(${name} "${${name}}" code)
  if(code EQUAL 0)
    message(FATAL_ERROR "the manifest \"${name}\" was accepted")
  endif()
endforeach()
