# Installation of the man pages, the shell completion and the package
# documents, and the Debian packages `make package` builds with CPack:
# quarbsl (the window, quarbsl-cli and their files) and quarbsl-sim (the
# simulator, for trying the updater without a device).
include(GNUInstallDirs)

set(QUARBSL_MAINTAINER "QuarBSL Maintainers <quarbsl@quarnel.example>")
set(QUARBSL_PACKAGE_DOCS ${PROJECT_BINARY_DIR}/package-docs)
find_program(QUARBSL_GZIP gzip REQUIRED)

# Compressed files as Debian wants them: highest compression, no name or time.
function(quarbsl_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${QUARBSL_GZIP} -9n -c ${source} > ${output}
    DEPENDS ${source}
    VERBATIM)
endfunction()

set(QUARBSL_GZ_FILES "")
foreach(page quarbsl quarbsl-cli quarbsl-sim)
  set(out ${QUARBSL_PACKAGE_DOCS}/${page}.1.gz)
  quarbsl_gzip(${PROJECT_SOURCE_DIR}/docs/man/${page}.1 ${out})
  list(APPEND QUARBSL_GZ_FILES ${out})
endforeach()
foreach(package quarbsl quarbsl-sim)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog ${QUARBSL_PACKAGE_DOCS}/${package}/changelog @ONLY)
  file(READ ${QUARBSL_PACKAGE_DOCS}/${package}/changelog text)
  string(REPLACE "quarbsl (" "${package} (" text "${text}")
  file(WRITE ${QUARBSL_PACKAGE_DOCS}/${package}/changelog "${text}")
  quarbsl_gzip(${QUARBSL_PACKAGE_DOCS}/${package}/changelog ${QUARBSL_PACKAGE_DOCS}/${package}/changelog.gz)
  list(APPEND QUARBSL_GZ_FILES ${QUARBSL_PACKAGE_DOCS}/${package}/changelog.gz)
endforeach()
# The description of quarbsl-cli's --json events, and the table of failures.
foreach(doc json-events failures)
  quarbsl_gzip(${PROJECT_SOURCE_DIR}/docs/${doc}.md ${QUARBSL_PACKAGE_DOCS}/${doc}.md.gz)
  list(APPEND QUARBSL_GZ_FILES ${QUARBSL_PACKAGE_DOCS}/${doc}.md.gz)
endforeach()
add_custom_target(quarbsl-package-docs ALL DEPENDS ${QUARBSL_GZ_FILES})

set(man1 ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${QUARBSL_PACKAGE_DOCS}/quarbsl.1.gz ${QUARBSL_PACKAGE_DOCS}/quarbsl-cli.1.gz
        DESTINATION ${man1} COMPONENT quarbsl)
install(FILES ${QUARBSL_PACKAGE_DOCS}/quarbsl-sim.1.gz DESTINATION ${man1} COMPONENT sim)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/quarbsl-cli.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME quarbsl-cli COMPONENT quarbsl)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${QUARBSL_PACKAGE_DOCS}/quarbsl/changelog.gz
              ${QUARBSL_PACKAGE_DOCS}/json-events.md.gz ${QUARBSL_PACKAGE_DOCS}/failures.md.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quarbsl COMPONENT quarbsl)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${QUARBSL_PACKAGE_DOCS}/quarbsl-sim/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quarbsl-sim COMPONENT sim)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarbsl)
set(CPACK_PACKAGE_VENDOR "Quarnel Devices, Inc")
set(CPACK_PACKAGE_CONTACT "${QUARBSL_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_COMPONENTS_ALL quarbsl sim)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUARBSL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.quarnel.example/quarbsl")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_QUARBSL_PACKAGE_NAME quarbsl)
set(CPACK_DEBIAN_QUARBSL_DESCRIPTION "firmware updater for SDI-12 digital sensors on a Sendra reader
The ORBIS 62 Sensor Firmware Updater replaces the firmware of a digital
sensor plugged into a Sendra hand-held reader on a serial port. It
identifies the reader and the sensor, saves the sensor's settings, starts
the sensor's firmware loader, erases and writes the flash, lets the sensor
restart, has the new firmware check itself and writes the settings back,
logging every step.
.
This package holds the desktop program quarbsl and the command-line
updater quarbsl-cli.")
set(CPACK_DEBIAN_SIM_PACKAGE_NAME quarbsl-sim)
set(CPACK_DEBIAN_SIM_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_SIM_DESCRIPTION "simulated Sendra reader and digital sensor for QuarBSL
quarbsl-sim runs a simulated Sendra reader with an ORBIS 62 digital sensor
behind it on a pseudo-terminal, so that the updaters of the quarbsl package
can be tried, and their faults shown, without a device. Options cut the
line, silence steps or change the sensor's state.")
set(CPACK_DEBIAN_SIM_PACKAGE_SUGGESTS quarbsl)

include(CPack)
