enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

# velto_test(<name> SOURCES <files>... [LIBS <libs>...])
# One GoogleTest program; its cases are listed to CTest when ctest runs, so a
# sanitizer build does not run every test binary at link time.
function(velto_test name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # A parameter's printed value can hold pointer bytes, which differ from
  # one run of the program to the next: test names never carry it.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
endfunction()

find_package(benchmark REQUIRED)

# velto_benchmark(<name> SOURCES <files>... [LIBS <libs>...])
# Benchmarks are built with everything else and run by hand or by
# scripts/bench.sh; they report figures and never fail a build. Without
# VELTO_BENCHMARKS (the sanitizer build) there are none.
function(velto_benchmark name)
  if(NOT VELTO_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
