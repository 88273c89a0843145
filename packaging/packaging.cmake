# Installation of everything but the binary (man page, examples, systemd unit) and the .deb package.
include(GNUInstallDirs)

set(KORVANTA_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
  "Directory of the systemd unit, relative to the installation prefix")

# man page with the project's version filled in (build/korvanta.1, for
# man -l), compressed as Debian installs man pages. It follows the version
# through the configured header, which configure rewrites only when the
# version text changes.
set(korvanta_man ${CMAKE_BINARY_DIR}/korvanta.1)
set(korvanta_man_gz ${CMAKE_BINARY_DIR}/korvanta.1.gz)
add_custom_command(OUTPUT ${korvanta_man} ${korvanta_man_gz}
  COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_SOURCE_DIR}/docs/korvanta.1 -DOUT=${korvanta_man}
          -DVERSION=${PROJECT_VERSION} -DVERSION_TEXT=${KORVANTA_VERSION_TEXT}
          -P ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
  COMMAND gzip -9 -n -c ${korvanta_man} > ${korvanta_man_gz}
  DEPENDS ${CMAKE_SOURCE_DIR}/docs/korvanta.1 ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
          ${KORVANTA_GENERATED_DIR}/version.hpp
  VERBATIM)
add_custom_target(korvanta_man ALL DEPENDS ${korvanta_man_gz})
install(FILES ${korvanta_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# examples: runnable pipelines, hardware templates, overlay configurations,
# and the settings file of the systemd unit
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/pipelines ${CMAKE_SOURCE_DIR}/examples/overlay
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/korvanta.default
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# korvanta.default names its files in /etc/korvanta whatever the prefix, so a
# system install (the .deb's /usr, cmake's default /usr/local) makes that
# directory; an install under any other prefix leaves /etc alone.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\" OR CMAKE_INSTALL_PREFIX STREQUAL \"/usr/local\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}/etc/korvanta\")
  endif()
")

# The unit names the binary by its installed path. That path is known only
# at install time (cpack installs under its own prefix, /usr, whatever the
# build was configured with), so the unit is written then.
install(CODE "
  set(KORVANTA_INSTALLED_BIN \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/korvanta\")
  configure_file(\"${CMAKE_SOURCE_DIR}/packaging/korvanta.service.in\"
                 \"${CMAKE_BINARY_DIR}/packaging/korvanta.service\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${KORVANTA_SYSTEMD_UNITDIR}\"
       TYPE FILE FILES \"${CMAKE_BINARY_DIR}/packaging/korvanta.service\")
")

# The receiver's man page, unit and settings, in the bonding build that has it.
if(KORVANTA_BONDING)
  set(korvanta_receiver_man ${CMAKE_BINARY_DIR}/korvanta-receiver.1)
  set(korvanta_receiver_man_gz ${CMAKE_BINARY_DIR}/korvanta-receiver.1.gz)
  add_custom_command(OUTPUT ${korvanta_receiver_man} ${korvanta_receiver_man_gz}
    COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_SOURCE_DIR}/docs/korvanta-receiver.1 -DOUT=${korvanta_receiver_man}
            -DVERSION=${PROJECT_VERSION} -DVERSION_TEXT=${KORVANTA_VERSION_TEXT}
            -P ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
    COMMAND gzip -9 -n -c ${korvanta_receiver_man} > ${korvanta_receiver_man_gz}
    DEPENDS ${CMAKE_SOURCE_DIR}/docs/korvanta-receiver.1 ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
            ${KORVANTA_GENERATED_DIR}/version.hpp
    VERBATIM)
  add_custom_target(korvanta_receiver_man ALL DEPENDS ${korvanta_receiver_man_gz})
  install(FILES ${korvanta_receiver_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/korvanta-receiver.default
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
  install(CODE "
    set(KORVANTA_RECEIVER_INSTALLED_BIN \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/korvanta-receiver\")
    configure_file(\"${CMAKE_SOURCE_DIR}/packaging/korvanta-receiver.service.in\"
                   \"${CMAKE_BINARY_DIR}/packaging/korvanta-receiver.service\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${KORVANTA_SYSTEMD_UNITDIR}\"
         TYPE FILE FILES \"${CMAKE_BINARY_DIR}/packaging/korvanta-receiver.service\")
  ")
endif()

# .deb package: cpack -G DEB in the build directory
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "korvanta")
set(CPACK_PACKAGE_VENDOR "korvanta")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "live video sender: a GStreamer pipeline sent as an SRT caller")
set(CPACK_PACKAGE_DESCRIPTION "korvanta runs a GStreamer pipeline read from a file and sends what reaches\nits appsink element as an SRT caller, adapting the encoder bitrate to the\nlink every 20 ms, smoothing timestamps and drawing a status overlay with\nthe traffic of each network interface. It ends on every fault, and its\nsystemd unit restarts it.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(KORVANTA_PACKAGE_MAINTAINER "korvanta maintainers <korvanta@localhost>" CACHE STRING
  "Maintainer field of the .deb package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KORVANTA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "video")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Library dependencies come from dpkg-shlibdeps; the plug-ins that the
# runnable example pipelines use are loaded at run time, so they are named
# here: base (test sources, appsink), good (gdkpixbufoverlay, aacparse),
# bad (h264parse, mpegtsmux, voaacenc, openh264enc), ugly (x264enc) and
# x (textoverlay).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-plugins-ugly, gstreamer1.0-x")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gstreamer1.0-libav, gstreamer1.0-alsa, fonts-dejavu-core")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "srt-tools, ffmpeg")
include(CPack)
