# cmake -DSOURCE=<Velto.app> -DDEST=<sim-bundle/Velto.app> -DLIBS="<lib;...>" [-DPACKAGE=<file>] -P assemble_bundle.cmake
# A fresh copy of the bundle with the simulated keyboard's libraries in
# Contents/Firmware, where the firmware tools' RUNPATH $ORIGIN finds them
# before the real libusb and hidapi.
file(REMOVE_RECURSE ${DEST})
if(EXISTS ${SOURCE})
  file(COPY ${SOURCE}/ DESTINATION ${DEST})
endif()
file(MAKE_DIRECTORY ${DEST}/Contents/Firmware)
# The default build's package, unless the bundle brings its own.
if(PACKAGE AND NOT EXISTS ${DEST}/Contents/Firmware/Velto-firmware.bin)
  file(COPY ${PACKAGE} DESTINATION ${DEST}/Contents/Firmware)
endif()
foreach(lib ${LIBS})
  file(COPY ${lib} DESTINATION ${DEST}/Contents/Firmware FOLLOW_SYMLINK_CHAIN)
endforeach()
