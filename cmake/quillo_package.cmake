# quillo_package declares one package: the directory's sources as one static library, its
# dependencies, and its tests (one GoogleTest binary, each test registered with CTest).
#
#   quillo_package(
#     [NAME name]            # default: the directory path relative to the root, / and - as _
#     SOURCES a.cpp b.cpp    # may be empty for a header-only package
#     DEPS base fmt::fmt     # public link dependencies
#     TESTS a_test.cpp       # test sources, linked with gtest_main and the package
#     TEST_DEPS testsupport  # extra dependencies of the tests
#     TEST_LABELS e2e        # CTest labels
#     NO_UNITY a.cpp         # sources (of either list) compiled on their own, outside the batches
#     UNITY_BATCH 4          # sources per batch of the library (default QUILLO_UNITY_BATCH)
#     TEST_UNITY_BATCH 2)    # sources per batch of the tests (default QUILLO_UNITY_TEST_BATCH)
#
# Sources are compiled in unity batches: a batch is one compile step that includes several .cpp
# files, so headers and the template instances they share are compiled once per batch instead of
# once per file. A .cpp file therefore must not define at namespace scope what another file of the
# same target defines (give helpers distinct names or put them in a named namespace), and must not
# leave a `using namespace` or a macro behind for the next file. A batch must stay under 90 s:
# scripts/build-report names the costliest steps and the files in each batch.

option(QUILLO_UNITY "Compile the sources of each target in unity batches" ON)
set(QUILLO_UNITY_BATCH 8 CACHE STRING "Library sources per unity batch")
set(QUILLO_UNITY_TEST_BATCH 4 CACHE STRING "Test sources per unity batch")

# quillo_unity turns unity batches on for a target.
function(quillo_unity target batch)
  if(QUILLO_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                                               UNITY_BUILD_BATCH_SIZE ${batch})
  endif()
endfunction()

function(quillo_package_name out)
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REGEX REPLACE "[/-]" "_" name "${rel}")
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

function(quillo_setup_pch)
  file(WRITE "${PROJECT_BINARY_DIR}/pch_stub.cpp" "")
  add_library(quillo_pch STATIC "${PROJECT_BINARY_DIR}/pch_stub.cpp")
  target_link_libraries(quillo_pch PUBLIC fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
  target_precompile_headers(quillo_pch PRIVATE
    <algorithm> <atomic> <chrono> <cstdint> <expected> <functional> <map> <memory> <mutex>
    <optional> <span> <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>
    <fmt/format.h> <nlohmann/json.hpp>)
  if(QUILLO_BUILD_TESTS)
    file(WRITE "${PROJECT_BINARY_DIR}/pch_test_stub.cpp" "")
    add_library(quillo_test_pch STATIC "${PROJECT_BINARY_DIR}/pch_test_stub.cpp")
    target_link_libraries(quillo_test_pch PUBLIC GTest::gtest GTest::gmock fmt::fmt nlohmann_json::nlohmann_json)
    target_precompile_headers(quillo_test_pch PRIVATE
      <algorithm> <chrono> <functional> <map> <memory> <string> <string_view> <thread> <vector>
      <fmt/format.h> <nlohmann/json.hpp> <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endfunction()

function(quillo_package)
  cmake_parse_arguments(P "" "NAME;UNITY_BATCH;TEST_UNITY_BATCH"
                        "SOURCES;DEPS;TESTS;TEST_DEPS;TEST_LABELS;NO_UNITY" ${ARGN})
  if(NOT P_NAME)
    quillo_package_name(P_NAME)
  endif()
  if(NOT P_UNITY_BATCH)
    set(P_UNITY_BATCH ${QUILLO_UNITY_BATCH})
  endif()
  if(NOT P_TEST_UNITY_BATCH)
    set(P_TEST_UNITY_BATCH ${QUILLO_UNITY_TEST_BATCH})
  endif()
  if(P_NO_UNITY)
    set_source_files_properties(${P_NO_UNITY} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  if(P_SOURCES)
    add_library(${P_NAME} STATIC ${P_SOURCES})
    target_include_directories(${P_NAME} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${P_NAME} PUBLIC ${P_DEPS} Threads::Threads)
    target_precompile_headers(${P_NAME} REUSE_FROM quillo_pch)
    quillo_unity(${P_NAME} ${P_UNITY_BATCH})
  else()
    add_library(${P_NAME} INTERFACE)
    target_include_directories(${P_NAME} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${P_NAME} INTERFACE ${P_DEPS} Threads::Threads)
  endif()
  if(P_TESTS AND QUILLO_BUILD_TESTS)
    add_executable(${P_NAME}_test ${P_TESTS})
    target_link_libraries(${P_NAME}_test PRIVATE ${P_NAME} ${P_TEST_DEPS} GTest::gtest_main GTest::gmock)
    target_precompile_headers(${P_NAME}_test REUSE_FROM quillo_test_pch)
    quillo_unity(${P_NAME}_test ${P_TEST_UNITY_BATCH})
    target_compile_definitions(${P_NAME}_test PRIVATE
      QUILLO_TEST_BUILD_DIR="${PROJECT_BINARY_DIR}" QUILLO_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    # An empty LABELS value would swallow the next property name, so labels go in only when given.
    # One variable per ENVIRONMENT entry: a list separator would not survive test discovery.
    # Tests can also use the QUILLO_TEST_BUILD_DIR / QUILLO_TEST_SOURCE_DIR compile definitions.
    set(props ENVIRONMENT "QUILLO_BUILD_DIR=${PROJECT_BINARY_DIR}")
    if(P_TEST_LABELS)
      list(APPEND props LABELS "${P_TEST_LABELS}")
    endif()
    gtest_discover_tests(${P_NAME}_test
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
      PROPERTIES ${props})
  endif()
endfunction()

# quillo_program declares one executable built from a package's entry source.
function(quillo_program name)
  cmake_parse_arguments(P "" "OUTPUT_NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_DEPS})
  target_precompile_headers(${name} REUSE_FROM quillo_pch)
  quillo_unity(${name} ${QUILLO_UNITY_BATCH})
  if(P_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${P_OUTPUT_NAME})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bin")
endfunction()
