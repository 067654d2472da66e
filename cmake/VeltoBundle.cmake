# The bundle is assembled in the build tree exactly as it ships:
# build/Velto.app/Contents/{bin,Helpers,Firmware,Resources}, with Info.plist at
# the top. Programs are linked straight into their place, so tests and the
# README commands run the real layout without an install step.
set(VELTO_BUNDLE ${CMAKE_BINARY_DIR}/Velto.app)
set(VELTO_CONTENTS ${VELTO_BUNDLE}/Contents)

# The install tree is the Debian package's tree: the bundle under
# /opt/velto, the desktop's files under /usr. It is laid out relative to the
# root, so `cmake --install` with a prefix (or DESTDIR) stages exactly what
# the package holds; without one it installs there as the package would.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/" CACHE PATH "Install root; the tree below it is the package's" FORCE)
endif()
set(VELTO_BUNDLE_INSTALL_DIR opt/velto/Velto.app)

# velto_bundle_program(<target> <folder under Contents>)
# Puts the executable in the bundle and lets it load libraries from its own
# folder first (the firmware tools carry their own libusb there).
function(velto_bundle_program target folder)
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${VELTO_CONTENTS}/${folder}
    BUILD_RPATH "$ORIGIN"
    INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${target} RUNTIME DESTINATION ${VELTO_BUNDLE_INSTALL_DIR}/Contents/${folder})
endfunction()

# velto_bundle_resources(<folder under Contents/Resources> <files>...)
function(velto_bundle_resources folder)
  foreach(file ${ARGN})
    get_filename_component(name ${file} NAME)
    configure_file(${file} ${VELTO_CONTENTS}/Resources/${folder}/${name} COPYONLY)
  endforeach()
  install(FILES ${ARGN} DESTINATION ${VELTO_BUNDLE_INSTALL_DIR}/Contents/Resources/${folder})
endfunction()
