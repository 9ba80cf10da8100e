# proctor_add_library(NAME SOURCES... DEPS...): a static library of the agent with src/ on its include path.
function(proctor_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# GoogleTest's and GoogleMock's headers cost each test source about as much CPU to parse as the
# rest of it takes to compile: they are compiled once per build, in proctor_test_headers, and
# every test target reuses that. GCC takes a precompiled header only with the flags it was made
# with and the macros it saw: Qt asks -fPIC of whoever links it and libpulse defines _REENTRANT
# (a no-op for glibc), so every test source gets both, and one header serves them all.
function(proctor_use_test_headers name)
  if(NOT TARGET proctor_test_headers)
    set(source ${PROJECT_BINARY_DIR}/generated/proctor_test_headers.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// The precompiled test headers are made for this file.\n")
    add_library(proctor_test_headers OBJECT ${source})
    target_link_libraries(proctor_test_headers PRIVATE GTest::gtest GTest::gmock)
    target_compile_options(proctor_test_headers PRIVATE -fPIC)
    target_compile_definitions(proctor_test_headers PRIVATE _REENTRANT)
    target_precompile_headers(proctor_test_headers PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
  endif()
  target_compile_options(${name} PRIVATE -fPIC)
  target_compile_definitions(${name} PRIVATE _REENTRANT)
  target_precompile_headers(${name} REUSE_FROM proctor_test_headers)
endfunction()

# proctor_add_test(NAME SOURCES... DEPS... [LABELS...] [TIMEOUT seconds]): a GoogleTest executable
# registered with ctest; its time limit (120 s unless given) and its waits are stretched by
# PROCTOR_TEST_TIME_SCALE.
function(proctor_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  proctor_use_test_headers(${name})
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
