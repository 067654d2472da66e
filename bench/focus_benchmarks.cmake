# The keyboard following the application in front.
add_executable(focus_switch ${CMAKE_CURRENT_SOURCE_DIR}/focus_switch.cc)
target_link_libraries(focus_switch PRIVATE velto_focus_x11 velto_live_rules velto_platform_poll_loop)
set_target_properties(focus_switch PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
