velto_benchmark(service_load SOURCES service_load.cc LIBS velto_service_testing)
target_compile_definitions(service_load PRIVATE VELTO_CORE_PATH="$<TARGET_FILE:velto-core>")
add_dependencies(service_load velto-core)

# The keyboard screen's records: their age on a stream client, and the API's
# latency beside no stream, 100 streams and 100 page-like clients refused
# and coming back. A plain program; it prints its figures.
add_executable(dashboard_record_age dashboard_record_age.cc)
target_link_libraries(dashboard_record_age PRIVATE velto_service velto_service_testing velto_platform_poll_loop velto_platform_evdev_keys)
target_compile_definitions(dashboard_record_age PRIVATE VELTO_PAGE_ROOT="${CMAKE_SOURCE_DIR}/service/page")
