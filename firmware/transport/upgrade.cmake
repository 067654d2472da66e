# The backup store, journals and the upgrade command line (velto-update).
# Included from firmware/CMakeLists.txt, so paths are relative to firmware/.

pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
find_package(nlohmann_json 3 REQUIRED)

# Without libusb and hidapi, like the library below it: the product links the
# real ones, the tests the simulated keyboard's stand-ins.
add_library(velto_upgrade_core STATIC
  transport/backup_store.cc
  transport/journal.cc
  transport/updater_cli.cc)
target_link_libraries(velto_upgrade_core PUBLIC
  velto_firmware_transport_core velto_firmware_known_digests
  velto_platform_unique_fd PkgConfig::UUID nlohmann_json::nlohmann_json)

add_executable(velto-update transport/velto_update.cc)
target_link_libraries(velto-update PRIVATE velto_upgrade_core velto_firmware_transport)
velto_bundle_program(velto-update Firmware)

# The upgrade package lies beside the tool. By default it is the synthetic
# build set's; a release names the real package file.
set(VELTO_FIRMWARE_PACKAGE "" CACHE FILEPATH
  "Upgrade package (Velto-firmware.bin) to ship; empty: the synthetic build set's")
if(VELTO_FIRMWARE_PACKAGE)
  set(package_source ${VELTO_FIRMWARE_PACKAGE})
  set(package_producer "")
else()
  set(package_source ${CMAKE_BINARY_DIR}/buildset/Velto-firmware.bin)
  set(package_producer velto_buildset)
endif()
set(package_file ${VELTO_CONTENTS}/Firmware/Velto-firmware.bin)
add_custom_command(
  OUTPUT ${package_file}
  COMMAND ${CMAKE_COMMAND} -E copy ${package_source} ${package_file}
  DEPENDS ${package_source} ${package_producer}
  COMMENT "Placing the upgrade package into the bundle"
  VERBATIM)
add_custom_target(velto_upgrade_package ALL DEPENDS ${package_file})
install(FILES ${package_file} DESTINATION ${VELTO_BUNDLE_INSTALL_DIR}/Contents/Firmware)

velto_test(backup_store_test SOURCES transport/backup_store_test.cc LIBS velto_upgrade_core)
# The test sees which folders are flushed, and fails one on purpose.
target_link_options(backup_store_test PRIVATE -Wl,--wrap=fsync)
