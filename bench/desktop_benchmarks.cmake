# The desktop app's launch and memory against a bare web view
# (bench/desktop_figures.sh). Both programs need a display and run only
# from that script, so they live apart from the benchmarks scripts/bench.sh
# runs as they are.
pkg_check_modules(BENCH_WEB_VIEW REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
pkg_check_modules(BENCH_X11 REQUIRED IMPORTED_TARGET x11)
find_package(Threads REQUIRED)
add_executable(desktop_floor ${CMAKE_CURRENT_SOURCE_DIR}/desktop_floor.c)
target_link_libraries(desktop_floor PRIVATE PkgConfig::BENCH_WEB_VIEW Threads::Threads)
add_executable(launch_meter ${CMAKE_CURRENT_SOURCE_DIR}/launch_meter.c)
target_link_libraries(launch_meter PRIVATE PkgConfig::BENCH_X11)
set_target_properties(desktop_floor launch_meter PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench/desktop)
