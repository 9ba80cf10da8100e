# The Debian package of the agent (`cmake --build --preset release --target package`, or
# `cpack -G DEB` in a build directory): the executable, its status-bar module (the tray icon and
# the popover), an example configuration, the padlock icon, the license, the changelog and a
# README. Tests, benchmarks and
# the local policy service have no install rules. The package is reproducible: its times are
# those of the last commit, and the binaries hold no path of the build machine.
# The self-contained bundle (`--target bundle`): tools/make_bundle.py.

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
# The changelog and the manual page, compressed as Debian packages do: best compression, no
# name or time in the gzip header.
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
foreach(document changelog proctor-agent.1)
  execute_process(COMMAND gzip -9nc ${PROCTOR_PACKAGING_DIR}/${document}
    OUTPUT_FILE ${PROJECT_BINARY_DIR}/packaging/${document}.gz COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROCTOR_PACKAGING_DIR}/${document})
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_BINARY_DIR}/packaging/proctor-agent.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The time of the last commit is the time of every file in the package, so that packaging one
# build twice gives the same bytes: cpack reads SOURCE_DATE_EPOCH from its environment, and this
# script, which it runs first, sets it unless the caller has.
set(PROCTOR_CPACK_CONFIG ${PROJECT_BINARY_DIR}/packaging/cpack_project_config.cmake)
file(WRITE ${PROCTOR_CPACK_CONFIG} "\
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C [[${PROJECT_SOURCE_DIR}]] log -1 --format=%ct
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0 OR epoch STREQUAL \"\")
    set(epoch 0)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} \${epoch})
endif()
")
set(CPACK_PROJECT_CONFIG_FILE ${PROCTOR_CPACK_CONFIG})

set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_NAME proctor-agent)
set(CPACK_PACKAGE_VENDOR "proctor-agent developers")
set(CPACK_PACKAGE_CONTACT "proctor-agent developers <maintainers@proctor-agent.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Proctoring agent that an exam client runs during an online exam")
# Debian's control file wants the lines of the long description within 80 columns.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "The exam client starts the agent as a child process and talks to it over\n"
  "standard input and output. The agent reports running applications that the\n"
  "policy service forbids, ends one on the exam client's request, and reports\n"
  "the audio output devices with whether the policy service's device registry\n"
  "approves each. On a display it shows a padlock in the system tray with the\n"
  "current audio output device.")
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

# Debian's own python3 where there is one for the scripts below: they need only its standard
# library.
find_program(PROCTOR_BUNDLE_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT PROCTOR_BUNDLE_PYTHON3)
  find_program(PROCTOR_BUNDLE_PYTHON3 python3 REQUIRED)
endif()

# The package of each Debian release, in packages/debian12 and packages/debian13 of the build
# directory: tools/make_packages.py builds the other releases' in Debian roots (as root).
add_custom_target(packages
  COMMAND ${PROCTOR_BUNDLE_PYTHON3} ${PROJECT_SOURCE_DIR}/tools/make_packages.py
    --build-dir ${PROJECT_BINARY_DIR}
  USES_TERMINAL)
add_dependencies(packages proctor-agent)

# The self-contained bundle, proctor-agent-VERSION-linux-ARCH.tar.xz in the build directory.
add_custom_target(bundle
  COMMAND ${PROCTOR_BUNDLE_PYTHON3} ${PROJECT_SOURCE_DIR}/tools/make_bundle.py
    --build-dir ${PROJECT_BINARY_DIR}
  USES_TERMINAL)
add_dependencies(bundle proctor-agent)

# Builds the package and checks its dependencies, contents and the agent it holds. The check
# takes the time of a packaging run, so only release builds, whose binaries are the ones worth
# packaging, run it.
if(PROCTOR_BUILD_TESTS AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
  add_subdirectory(tests/package)
endif()
