# The Debian package of the agent (`cpack -G DEB` or the `package` target in a build directory):
# the executable, its tray module, an example configuration, the padlock icon, the license and a
# README. Tests, benchmarks and the local policy service have no install rules.

set(PROCTOR_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(PROCTOR_ICON_DIR ${PROJECT_SOURCE_DIR}/src/ui/resources)

# The agent reads /etc/proctor-agent whatever the installation prefix, so the example goes there
# too. A commented-out example is the only file in /etc: the real file holds secrets and is the
# administrator's to write.
install(FILES ${PROCTOR_PACKAGING_DIR}/agent.conf.example DESTINATION /etc/proctor-agent)

# The padlock the tray shows, as the application's icon. hicolor has no 44x44 directory: the
# 44-pixel drawing is the 22x22 icon at scale 2.
foreach(size 16 22 24 32 64)
  install(FILES ${PROCTOR_ICON_DIR}/padlock_${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
    RENAME proctor-agent.png)
endforeach()
install(FILES ${PROCTOR_ICON_DIR}/padlock_44.png
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/22x22@2/apps
  RENAME proctor-agent.png)

install(FILES ${PROCTOR_PACKAGING_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
install(FILES ${PROCTOR_PACKAGING_DIR}/README.Debian DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_NAME proctor-agent)
set(CPACK_PACKAGE_VENDOR "proctor-agent developers")
set(CPACK_PACKAGE_CONTACT "proctor-agent developers <maintainers@proctor-agent.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Proctoring agent that an exam client runs during an online exam")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "The exam client starts the agent as a child process and talks to it over standard input and\n"
  "output. The agent reports running applications that the policy service forbids, ends one\n"
  "on the exam client's request, and reports the audio output devices with whether the\n"
  "policy service's device registry approves each. On a display it shows a padlock in the\n"
  "system tray with the current audio output device.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROCTOR_PACKAGING_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROCTOR_PACKAGING_DIR}/conffiles)
# The libraries the executable and the modules link, found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What Qt loads at run time, which dpkg-shlibdeps cannot see. The xcb and offscreen platform
# plugins ship in libqt6gui6, which the tray module links (qt6-qpa-plugins holds only the VNC
# platform and a touch input plugin). The popover's text needs at least one font.
if(PROCTOR_BUILD_GUI)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-dejavu-core")
endif()

include(CPack)

# Builds the package and checks its dependencies, contents and the agent it holds. The check
# takes the time of a packaging run, so only release builds, whose binaries are the ones worth
# packaging, run it.
if(PROCTOR_BUILD_TESTS AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
  add_subdirectory(tests/package)
endif()
