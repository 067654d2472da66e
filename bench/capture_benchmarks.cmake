# Keyboard capture end to end: from the X server to the settings page.
add_executable(capture_latency ${CMAKE_CURRENT_SOURCE_DIR}/capture_latency.cc
               ${CMAKE_SOURCE_DIR}/tests/desktop/x_client.cc)
target_link_libraries(capture_latency PRIVATE velto_app_harness velto_capture PkgConfig::XTEST)
set_target_properties(capture_latency PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
