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
