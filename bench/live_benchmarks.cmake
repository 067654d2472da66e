# One key event through the live runtime against a pass-through floor.
velto_benchmark(live_key_path SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/live_key_path_bench.cc LIBS velto_live)
