# One Debian package from the normal build: `cmake --build build --target
# package` (or scripts/package.sh) writes velto_VERSION_ARCH.deb into the
# build folder. The install tree is laid out from the root (opt/, usr/), so
# the package is installed at "/".
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VELTO_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop companion of the Velto keyboard")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VELTO_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${VELTO_HOMEPAGE})
# The extended description; CPack puts the summary above it.
set(CPACK_PACKAGE_DESCRIPTION "Velto sets up the wired Velto keyboard: a settings window that records
shortcuts straight from the keyboard (system shortcuts and the Fn key
included), a firmware tool that upgrades the keyboard and restores its
factory firmware after keeping a verified backup and a journal, and a
microphone level meter.

The udev rules give the keyboard to the user at the local seat, so none of
the tools needs root.")
# Dependencies come from the programs themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${VELTO_MAINTAINER_SCRIPTS})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
