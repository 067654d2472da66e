velto_benchmark(service_load SOURCES service_load.cc LIBS velto_service_testing)
target_compile_definitions(service_load PRIVATE VELTO_CORE_PATH="$<TARGET_FILE:velto-core>")
add_dependencies(service_load velto-core)
