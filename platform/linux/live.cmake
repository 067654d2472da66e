# The live keyboard's Linux side: the keyboard's input nodes, the virtual
# keyboard, the firmware tools' upgrade lock and the firmware's identity.

# The firmware tools' upgrade lock, watched from outside with inotify and the kernel's lock table.
add_library(velto_platform_upgrade_lock STATIC upgrade_lock_watch.cc proc_locks.cc)
target_link_libraries(velto_platform_upgrade_lock PUBLIC velto_platform_unique_fd)
velto_test(proc_locks_test SOURCES proc_locks_test.cc LIBS velto_platform_upgrade_lock)
velto_test(upgrade_lock_watch_test SOURCES upgrade_lock_watch_test.cc
  LIBS velto_platform_upgrade_lock velto_platform_poll_loop)

# The runtime's virtual keyboard: uinput through libevdev, else a fallback.
pkg_check_modules(LIBEVDEV REQUIRED IMPORTED_TARGET libevdev)
add_library(velto_platform_uinput STATIC uinput_keyboard.cc)
target_link_libraries(velto_platform_uinput PUBLIC velto_platform_unique_fd PkgConfig::LIBEVDEV)
velto_test(uinput_keyboard_test SOURCES uinput_keyboard_test.cc LIBS velto_platform_uinput)

# What the keyboard's firmware says of itself: identity and VIA over hidraw.
pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET hidapi-hidraw)
add_library(velto_platform_hidraw_identity STATIC hidraw_identity.cc)
target_link_libraries(velto_platform_hidraw_identity PUBLIC PkgConfig::HIDAPI)

# Tests on the simulated keyboard's umockdev test bed (sim/umockdev), run
# under its preload library, on the system's libraries: the model's folder
# also holds the stand-in libusb and hidapi, so these tests find the model
# through a folder of its own that holds nothing else.
add_library(velto_platform_umockdev_main STATIC testing/umockdev_main.cc)
target_link_libraries(velto_platform_umockdev_main PUBLIC velto_sim_umockdev GTest::gtest)
set(velto_model_only_dir ${CMAKE_CURRENT_BINARY_DIR}/sim-model)
# velto_bed_test(<name> SOURCES <files>... LIBS <libs>...): the bed's main
# is named ahead of GoogleTest's, so the linker takes it.
function(velto_bed_test name)
  velto_test(${name} ${ARGN} velto_platform_umockdev_main)
  set_target_properties(${name} PROPERTIES SKIP_BUILD_RPATH TRUE)
  target_link_options(${name} PRIVATE -Wl,-rpath,${velto_model_only_dir})
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${velto_model_only_dir}
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:velto_sim> ${velto_model_only_dir}/$<TARGET_FILE_NAME:velto_sim>)
endfunction()
velto_bed_test(hidraw_identity_test SOURCES hidraw_identity_test.cc LIBS velto_platform_hidraw_identity)

# The keyboard's input nodes: libudev enumeration and hotplug, each node read
# and grabbed with libevdev on the main loop.
pkg_check_modules(LIBUDEV REQUIRED IMPORTED_TARGET libudev)
add_library(velto_platform_hid_descriptor STATIC hid_report_descriptor.cc)
velto_test(hid_report_descriptor_test SOURCES hid_report_descriptor_test.cc LIBS velto_platform_hid_descriptor)
add_library(velto_platform_keyboard_source STATIC udev_keyboard_source.cc evdev_keyboard_node.cc keyboard_raw_hid.cc)
target_link_libraries(velto_platform_keyboard_source PUBLIC velto_platform_hid_descriptor velto_platform_unique_fd
                      PkgConfig::LIBUDEV PkgConfig::LIBEVDEV)

# Everything the live runtime needs of the session, in one place for velto-core.
add_library(velto_platform_live STATIC live_platform.cc)
target_link_libraries(velto_platform_live PUBLIC velto_platform_keyboard_source velto_platform_uinput
                      velto_platform_upgrade_lock velto_platform_hidraw_identity velto_platform_session_text)
velto_test(live_platform_test SOURCES live_platform_test.cc LIBS velto_platform_live velto_x_text_bed)
velto_bed_test(udev_keyboard_source_test SOURCES udev_keyboard_source_test.cc
  LIBS velto_platform_keyboard_source velto_platform_uinput velto_platform_poll_loop velto_keys)
velto_test(evdev_keyboard_node_test SOURCES evdev_keyboard_node_test.cc
  LIBS velto_platform_keyboard_source velto_platform_poll_loop)
velto_bed_test(uinput_keyboard_bed_test SOURCES uinput_keyboard_bed_test.cc LIBS velto_platform_uinput)
