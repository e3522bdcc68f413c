# Warnings and sanitizers for our own targets.
set(VELNOR_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
# GCC 12's flow-based warnings misfire on inlined standard-library code in optimised builds; keep them
# visible but not fatal there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  list(APPEND VELNOR_WARNINGS -Wno-error=restrict -Wno-error=stringop-overflow -Wno-error=array-bounds
       -Wno-error=maybe-uninitialized -Wno-error=stringop-overread)
endif()

set(VELNOR_SANITIZER_FLAGS "")
if(VELNOR_SANITIZE STREQUAL "address,undefined")
  set(VELNOR_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # clang 14's function-type check fails in its back end on coroutines ("Cannot represent a difference
  # across sections").
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    list(APPEND VELNOR_SANITIZER_FLAGS -fno-sanitize=function)
  endif()
elseif(VELNOR_SANITIZE STREQUAL "thread")
  set(VELNOR_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT VELNOR_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELNOR_SANITIZE must be empty, address,undefined or thread, not '${VELNOR_SANITIZE}'")
endif()

function(velnor_target_defaults target)
  target_compile_options(${target} PRIVATE ${VELNOR_WARNINGS} ${VELNOR_SANITIZER_FLAGS})
  target_link_options(${target} PRIVATE ${VELNOR_SANITIZER_FLAGS})
endfunction()

# A library from every .cpp under the given folders.
function(velnor_library target)
  cmake_parse_arguments(ARG "" "EXCLUDE" "DIRS;DEPS" ${ARGN})
  set(sources)
  foreach(dir ${ARG_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(NOT sources)
    set(stub ${CMAKE_BINARY_DIR}/stubs/${target}.cpp)
    file(WRITE ${stub} "// no sources yet\n")
    set(sources ${stub})
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  velnor_target_defaults(${target})
endfunction()

# What nearly every test file pays for before its first line: GoogleTest and the heavier standard
# headers, compiled once and shared by all test executables (their flags are the same). GoogleMock and
# nlohmann-json stay out: few tests use them, and loading a larger header costs the others more than it
# saves. The clang preset builds without it (CMAKE_DISABLE_PRECOMPILE_HEADERS), which shows a missing
# include.
set(VELNOR_TEST_PCH_HEADERS
  <gtest/gtest.h>
  <algorithm> <atomic> <chrono> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional>
  <sstream> <string> <string_view> <thread> <vector>)

# One test executable per source folder, from every .cpp in tests/<folder>.
# ALONE: gtest filter patterns of tests that run with nothing beside them (ctest's RUN_SERIAL), such
# as recordings in real time that a loaded machine would starve.
function(velnor_test_folder folder)
  cmake_parse_arguments(ARG "" "" "DEPS;ALONE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/Fixtures/")
  if(NOT sources)
    return()
  endif()
  string(TOLOWER ${folder} lower)
  set(target test_${lower})
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE velnor_testing ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # Pull in the test-host marker so the application knows it runs inside a test executable.
  target_link_options(${target} PRIVATE -Wl,--undefined=velnor_test_host_marker)
  velnor_target_defaults(${target})
  get_property(pch_owner GLOBAL PROPERTY VELNOR_TEST_PCH_OWNER)
  if(pch_owner)
    target_precompile_headers(${target} REUSE_FROM ${pch_owner})
  else()
    target_precompile_headers(${target} PRIVATE ${VELNOR_TEST_PCH_HEADERS})
    set_property(GLOBAL PROPERTY VELNOR_TEST_PCH_OWNER ${target})
  endif()
  # What ccache needs to reuse results built with the precompiled header.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -fpch-preprocess)
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Xclang -fno-pch-timestamp)
  endif()
  if(ARG_ALONE)
    list(JOIN ARG_ALONE ":" alone)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "-${alone}"
      PROPERTIES ENVIRONMENT "VELNOR_BUNDLE_DIR=${VELNOR_BUNDLE_DIR}")
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "${alone}"
      PROPERTIES ENVIRONMENT "VELNOR_BUNDLE_DIR=${VELNOR_BUNDLE_DIR}" RUN_SERIAL TRUE)
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "VELNOR_BUNDLE_DIR=${VELNOR_BUNDLE_DIR}")
  endif()
endfunction()

# The application bundle layout: Velnor.app/Contents/Info.json with the information keys.
function(velnor_generate_bundle)
  set(VELNOR_BUNDLE_DIR ${CMAKE_BINARY_DIR}/Velnor.app PARENT_SCOPE)
  set(bundle ${CMAKE_BINARY_DIR}/Velnor.app)
  file(MAKE_DIRECTORY ${bundle}/Contents/Resources ${bundle}/Contents/MacOS)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/Info.json.in ${bundle}/Contents/Info.json @ONLY)
endfunction()
