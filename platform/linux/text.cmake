# Text in the session's layout and the X11 fallback of the live keyboard:
# keymaps through libxkbcommon, the X server through xcb (XKB, XTest).

pkg_check_modules(XKBCOMMON REQUIRED IMPORTED_TARGET xkbcommon)
add_library(velto_platform_xkb STATIC xkb_stroke_finder.cc xkb_session_keymap.cc)
target_link_libraries(velto_platform_xkb PUBLIC PkgConfig::XKBCOMMON)
velto_test(xkb_stroke_finder_test SOURCES xkb_stroke_finder_test.cc LIBS velto_platform_xkb)

pkg_check_modules(XCB_TEXT REQUIRED IMPORTED_TARGET xcb xcb-xkb xcb-xtest xkbcommon-x11)
add_library(velto_platform_x11_text STATIC xcb_connection.cc x11_keymap_source.cc xtest_virtual_keyboard.cc
            xtest_unicode_typer.cc)
target_link_libraries(velto_platform_x11_text PUBLIC velto_platform_xkb PkgConfig::XCB_TEXT)

# The X11 tests each start a private Xvfb and a plain Xlib client that
# prints the keys it gets.
pkg_check_modules(XLIB_READER REQUIRED IMPORTED_TARGET x11)
add_executable(velto_x_key_reader testing/x_key_reader.cc)
target_link_libraries(velto_x_key_reader PRIVATE PkgConfig::XLIB_READER)
add_library(velto_x_text_bed STATIC testing/x_text_bed.cc)
target_link_libraries(velto_x_text_bed PUBLIC velto_platform_x11_text velto_platform_poll_loop GTest::gtest)
target_compile_definitions(velto_x_text_bed PRIVATE VELTO_X_KEY_READER="$<TARGET_FILE:velto_x_key_reader>")
add_dependencies(velto_x_text_bed velto_x_key_reader)
velto_test(x11_keymap_source_test SOURCES x11_keymap_source_test.cc LIBS velto_x_text_bed)
velto_test(xtest_virtual_keyboard_test SOURCES xtest_virtual_keyboard_test.cc LIBS velto_x_text_bed)
velto_test(xtest_unicode_typer_test SOURCES xtest_unicode_typer_test.cc LIBS velto_x_text_bed)

# Wayland: the seat's keymap, and the virtual-keyboard protocol for the
# typer. Debian's wayland-protocols lacks that protocol, so its XML lives in
# protocols/ and wayland-scanner turns it into code here.
pkg_check_modules(WAYLAND_CLIENT REQUIRED IMPORTED_TARGET wayland-client)
pkg_check_modules(WAYLAND_SCANNER REQUIRED wayland-scanner)
pkg_get_variable(WAYLAND_SCANNER_PROGRAM wayland-scanner wayland_scanner)
pkg_check_modules(WAYLAND_PROTOCOLS REQUIRED wayland-protocols)
pkg_get_variable(WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)

# velto_wayland_protocol(<target> <xml>): a static library with the
# protocol's client code, its header on the include path.
function(velto_wayland_protocol target xml)
  get_filename_component(base ${xml} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/wayland)
  add_custom_command(
    OUTPUT ${out}/${base}-client-protocol.h ${out}/${base}-protocol.c
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND ${WAYLAND_SCANNER_PROGRAM} client-header ${xml} ${out}/${base}-client-protocol.h
    COMMAND ${WAYLAND_SCANNER_PROGRAM} private-code ${xml} ${out}/${base}-protocol.c
    DEPENDS ${xml} VERBATIM)
  add_library(${target} STATIC ${out}/${base}-protocol.c ${out}/${base}-client-protocol.h)
  target_include_directories(${target} PUBLIC ${out})
  target_link_libraries(${target} PUBLIC PkgConfig::WAYLAND_CLIENT)
endfunction()

velto_wayland_protocol(velto_wayland_virtual_keyboard
                       ${CMAKE_CURRENT_SOURCE_DIR}/protocols/virtual-keyboard-unstable-v1.xml)
add_library(velto_platform_typer_keymap STATIC wayland_typer_keymap.cc)
target_link_libraries(velto_platform_typer_keymap PUBLIC PkgConfig::XKBCOMMON)
velto_test(wayland_typer_keymap_test SOURCES wayland_typer_keymap_test.cc
           LIBS velto_platform_typer_keymap velto_platform_xkb)
add_library(velto_platform_wayland_text STATIC wayland_connection.cc wayland_keymap_source.cc
            wayland_unicode_typer.cc)
target_link_libraries(velto_platform_wayland_text PUBLIC velto_platform_xkb velto_platform_typer_keymap
                      velto_wayland_virtual_keyboard velto_platform_unique_fd PkgConfig::WAYLAND_CLIENT)

# makeSessionText: the pieces above for the session the program runs in.
add_library(velto_platform_session_text STATIC session_text.cc)
target_link_libraries(velto_platform_session_text PUBLIC velto_platform_x11_text velto_platform_wayland_text)

# The Wayland tests run a private headless sway and a plain Wayland client.
velto_wayland_protocol(velto_wayland_xdg_shell ${WAYLAND_PROTOCOLS_DIR}/stable/xdg-shell/xdg-shell.xml)
add_executable(velto_wayland_key_reader testing/wayland_key_reader.cc)
target_link_libraries(velto_wayland_key_reader PRIVATE velto_wayland_xdg_shell PkgConfig::XKBCOMMON)
add_library(velto_sway_bed STATIC testing/sway_bed.cc)
velto_test(wayland_text_test SOURCES wayland_text_test.cc
           LIBS velto_platform_wayland_text velto_sway_bed velto_x_text_bed velto_platform_poll_loop)
target_compile_definitions(wayland_text_test PRIVATE VELTO_WAYLAND_KEY_READER="$<TARGET_FILE:velto_wayland_key_reader>")
add_dependencies(wayland_text_test velto_wayland_key_reader)
velto_test(session_text_test SOURCES session_text_test.cc
           LIBS velto_platform_session_text velto_sway_bed velto_platform_poll_loop)
