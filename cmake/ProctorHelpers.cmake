# proctor_add_library(NAME SOURCES... DEPS...): a static library of the agent with src/ on its include path.
function(proctor_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# proctor_add_test(NAME SOURCES... DEPS... [LABELS...] [TIMEOUT seconds]): a GoogleTest executable
# registered with ctest; its time limit (120 s unless given) and its waits are stretched by
# PROCTOR_TEST_TIME_SCALE.
function(proctor_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  math(EXPR timeout "${ARG_TIMEOUT} * ${PROCTOR_TEST_TIME_SCALE}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS)
  # The properties are set once ctest knows the discovered tests: values holding a semicolon
  # (two labels, the environment) would split in gtest_discover_tests' PROPERTIES, and a time
  # limit given there would change only when the executable is linked again.
  set(properties_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${properties_file}
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES TIMEOUT ${timeout} ENVIRONMENT\n"
    "    [==[PROCTOR_SOURCE_DIR=${PROJECT_SOURCE_DIR};PROCTOR_BINARY_DIR=${PROJECT_BINARY_DIR};"
    "PROCTOR_TEST_TIME_SCALE=${PROCTOR_TEST_TIME_SCALE}]==])\n")
  if(ARG_LABELS)
    file(APPEND ${properties_file}
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS [==[${ARG_LABELS}]==])\n")
  endif()
  file(APPEND ${properties_file} "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties_file})
endfunction()
