# quillo_package declares one package: the directory's sources as one static library, its
# dependencies, and its tests. The tests of all packages of one top-level module (base, rer-over,
# quillo, nex, ...) are linked into one GoogleTest binary per module, `<module>_tests`, created by
# quillo_finish_tests() at the end of the root CMakeLists; CTest runs each binary in a few shards.
#
#   quillo_package(
#     [NAME name]            # default: the directory path relative to the root, / and - as _
#     SOURCES a.cpp b.cpp    # may be empty for a header-only package
#     DEPS base fmt::fmt     # public link dependencies
#     TESTS a_test.cpp       # test sources, linked with gtest_main and the package
#     TEST_DEPS testsupport  # extra dependencies of the tests
#     TEST_LABELS e2e        # CTest labels (tests with labels get a binary of their own per module)
#     TEST_GROUP name        # the test binary to join instead of the module's (name_tests)
#     TEST_BUILD_DEPS quillo # targets that must be built before the tests run (programs they start)
#     TEST_WEIGHT 20         # what one test costs in ordinary tests (default 1): programs it starts,
#                            # much data; the binary's shards follow (cmake/quillo_suite_tests.cmake)
#     NO_UNITY a.cpp         # sources (of either list) compiled on their own, outside the batches
#     PIC)                   # position-independent, symbols hidden: code that goes into a shared
#                            # library (quillo_shared_library below) and into its tests
#
# Sources are compiled in unity batches: a batch is one compile step that includes several .cpp
# files, so the precompiled header and the template instances they share are loaded and compiled
# once per batch instead of once per file. Batches are filled in the order the files are listed up
# to QUILLO_UNITY_BYTES of source, so that no step grows past the 90 s limit as files grow. A .cpp
# file therefore must not define at namespace scope what another file of the same target defines
# (give helpers distinct names or put them in a named namespace), and must not leave a `using
# namespace` or a macro behind for the next file; test files of different packages of a module
# share batches too. scripts/build-report names the costliest steps and the files in each batch.

include("${CMAKE_CURRENT_LIST_DIR}/quillo_suite_tests.cmake")

option(QUILLO_UNITY "Compile the sources of each target in unity batches" ON)
# Most bytes of library and of test source in one unity batch (-D on the command line overrides).
# An optimised build fills library batches twice as far: its costliest step was 20 s, far under the
# limit, and each batch fewer compiles once less what the files of a package share (the
# precompiled header's instances, their headers' inline code).
if(NOT DEFINED QUILLO_UNITY_BYTES)
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    set(QUILLO_UNITY_BYTES 240000)
  else()
    set(QUILLO_UNITY_BYTES 120000)
  endif()
endif()
# Test batches are filled no further than library ones: a test file's mocks and matchers cost more
# to compile per byte, and at 180000 the largest batches of quillo_tests took over 90 s on two cores
# (120000 costs some 5 % more compiling in all).
if(NOT DEFINED QUILLO_UNITY_TEST_BYTES)
  set(QUILLO_UNITY_TEST_BYTES 120000)
endif()
if(QUILLO_UNITY)
  # In a batch every .cpp file is an included file, and g++ then warns about its private types in
  # anonymous namespaces as it would about a header's; a .cpp file's own types are meant that way.
  add_compile_options(-Wno-subobject-linkage)
endif()

# quillo_source_path gives the path of a target's source: absolute as given, else relative to the
# calling directory.
function(quillo_source_path out src)
  if(IS_ABSOLUTE "${src}")
    set(${out} "${src}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_CURRENT_SOURCE_DIR}/${src}" PARENT_SCOPE)
  endif()
endfunction()

# The headers that change with a new configuration key or a new method, and those that include
# them for their users: a source that includes one is batched after the others, so that a change of
# such a header rebuilds the few batches of its users, not every batch one of them happened to land
# in. `scripts/build-report --touch quillo/core/config.h` shows the share.
set(QUILLO_UNITY_APART_INCLUDES
    quillo/core/config.h quillo/core/config_manager.h quillo/core/config_codec.h quillo/cmd/quillo/run.h
    quillo/internal/servercmd/servercmd.h quillo/protocol/method_table.h)
string(REPLACE ";" "|" quillo_unity_apart_regex "${QUILLO_UNITY_APART_INCLUDES}")
string(REPLACE "." "\\." quillo_unity_apart_regex "${quillo_unity_apart_regex}")
set(QUILLO_UNITY_APART_REGEX "^#include \"(${quillo_unity_apart_regex})\"")

# quillo_unity puts the sources of a target into unity batches of at most `bytes` of source each,
# the sources that include a header of QUILLO_UNITY_APART_INCLUDES after all the others. Source
# paths are taken relative to the calling directory unless absolute.
function(quillo_unity target bytes)
  if(NOT QUILLO_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(plain "")
  set(apart "")
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    get_source_file_property(skip ${src} SKIP_UNITY_BUILD_INCLUSION)
    if(skip)
      continue()
    endif()
    quillo_source_path(path "${src}")
    set(found "")
    if(EXISTS "${path}")
      file(STRINGS "${path}" found REGEX "${QUILLO_UNITY_APART_REGEX}" LIMIT_COUNT 1)
    endif()
    if(found)
      list(APPEND apart "${src}")
    else()
      list(APPEND plain "${src}")
    endif()
  endforeach()
  set(group 0)
  set(filled 0)
  # The sources batched apart come last; they share at most the last batch of the others, so that
  # the batches are as many as before.
  foreach(src IN LISTS plain apart)
    quillo_source_path(path "${src}")
    set(size 0)
    if(EXISTS "${path}")
      file(SIZE "${path}" size)
    endif()
    if(filled GREATER 0)
      math(EXPR next "${filled} + ${size}")
      if(next GREATER bytes)
        math(EXPR group "${group} + 1")
        set(filled 0)
      endif()
    endif()
    math(EXPR filled "${filled} + ${size}")
    set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP "${target}_${group}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()

function(quillo_package_name out)
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REGEX REPLACE "[/-]" "_" name "${rel}")
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

# Four precompiled headers for library code (the standard library and fmt; the same plus the JSON
# document types, which cost most of a second a unit to load; the same plus the agents' common
# headers, with or without JSON) and one for tests. A package whose sources mention nlohmann gets
# one with JSON; a package that links the agent host's package (adk_runtime_desktop) gets one with
# the agents' shared state and the stable headers the host's interfaces include (the agent, the
# model gateway, credentials), most of the half megabyte that nearly every unit of those packages
# parses. Two thirds of the agents' units never name a JSON document: they load those headers
# without the JSON types (half a second less a unit, in every build). All with JSON declare its
# instances extern (base/json_instances.h): they are compiled once, in base. All three declare the standard string
# types extern (base/std_instances.h): they are compiled once, in quillo_std_instances, which every
# target that uses one of the headers links.
# quillo_empty_source makes an empty source file once: written again at every configure, it would
# be recompiled (and its target relinked) although nothing changed.
function(quillo_empty_source path)
  if(NOT EXISTS "${path}")
    file(WRITE "${path}" "")
  endif()
endfunction()

# The headers of the library precompiled headers; the string instances are declared first, before
# any other header can instantiate a member. The list holds the standard headers that more than a
# third of the units include (directly or through the tree's headers): each one left out is parsed
# again by each of those units, while one more in the header costs every unit a few milliseconds
# to load.
set(QUILLO_PCH_STD_HEADERS "${PROJECT_SOURCE_DIR}/base/std_instances.h"
  <algorithm> <any> <array> <atomic> <chrono> <concepts> <condition_variable> <cstdint> <cstring>
  <deque> <expected> <functional> <list> <map> <memory> <mutex> <optional> <set> <shared_mutex>
  <source_location> <span> <string> <string_view> <thread> <tuple> <typeinfo> <unordered_map>
  <unordered_set> <utility> <variant> <vector>
  <fmt/format.h>)

function(quillo_setup_pch)
  set(std_headers ${QUILLO_PCH_STD_HEADERS})
  add_library(quillo_std_instances STATIC "${PROJECT_SOURCE_DIR}/base/std_instances.cpp")
  target_include_directories(quillo_std_instances PRIVATE "${PROJECT_SOURCE_DIR}")
  quillo_empty_source("${PROJECT_BINARY_DIR}/pch_stub.cpp")
  add_library(quillo_pch STATIC "${PROJECT_BINARY_DIR}/pch_stub.cpp")
  target_include_directories(quillo_pch PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(quillo_pch PUBLIC fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
  target_precompile_headers(quillo_pch PRIVATE ${std_headers})
  quillo_empty_source("${PROJECT_BINARY_DIR}/pch_json_stub.cpp")
  add_library(quillo_pch_json STATIC "${PROJECT_BINARY_DIR}/pch_json_stub.cpp")
  target_include_directories(quillo_pch_json PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(quillo_pch_json PUBLIC fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
  target_precompile_headers(quillo_pch_json PRIVATE ${std_headers} "${PROJECT_SOURCE_DIR}/base/json_instances.h")
  # The host's interfaces (adk/runtime/desktop/host.h) and the tools' execution context
  # (adk/extagent/hostops/exec_context.h) change often and are not in it: a touch of either would
  # rebuild every unit of those packages. What they include that seldom changes is.
  set(agent_headers "${PROJECT_SOURCE_DIR}/adk/extagent/common/shared_state.h"
    "${PROJECT_SOURCE_DIR}/rer-over/ollmagent/agents/agent.h"
    "${PROJECT_SOURCE_DIR}/rer-over/ollmagent/llm/gateway.h"
    "${PROJECT_SOURCE_DIR}/rer-over/ollmagent/llm/media.h"
    "${PROJECT_SOURCE_DIR}/rer-over/ollmagent/llm/model_config.h"
    "${PROJECT_SOURCE_DIR}/rer-over/qvoclients/credentials/credentials.h"
    "${PROJECT_SOURCE_DIR}/rer-over/qvoclients/publicapi/agent_runtime.h"
    "${PROJECT_SOURCE_DIR}/base/json_record.h")
  quillo_empty_source("${PROJECT_BINARY_DIR}/pch_agent_stub.cpp")
  add_library(quillo_pch_agent STATIC "${PROJECT_BINARY_DIR}/pch_agent_stub.cpp")
  target_include_directories(quillo_pch_agent PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(quillo_pch_agent PUBLIC fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
  target_precompile_headers(quillo_pch_agent PRIVATE ${std_headers} ${agent_headers})
  quillo_empty_source("${PROJECT_BINARY_DIR}/pch_agent_json_stub.cpp")
  add_library(quillo_pch_agent_json STATIC "${PROJECT_BINARY_DIR}/pch_agent_json_stub.cpp")
  target_include_directories(quillo_pch_agent_json PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(quillo_pch_agent_json PUBLIC fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
  target_precompile_headers(quillo_pch_agent_json PRIVATE ${std_headers} "${PROJECT_SOURCE_DIR}/base/json_instances.h"
    ${agent_headers})
  if(QUILLO_BUILD_TESTS)
    quillo_empty_source("${PROJECT_BINARY_DIR}/pch_test_stub.cpp")
    add_library(quillo_test_pch STATIC "${PROJECT_BINARY_DIR}/pch_test_stub.cpp")
  target_include_directories(quillo_test_pch PRIVATE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(quillo_test_pch PUBLIC GTest::gtest GTest::gmock fmt::fmt nlohmann_json::nlohmann_json)
    target_compile_options(quillo_test_pch PRIVATE ${QUILLO_TEST_COMPILE_OPTIONS})
    target_precompile_headers(quillo_test_pch PRIVATE ${std_headers}
      "${PROJECT_SOURCE_DIR}/base/json_instances.h" <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  # A precompiled header holds the absolute paths of the headers it read. One made in another tree
  # (another clone, a work tree of the same repository) and served by the cache would name that
  # tree's headers, and a unit that then includes one of them again from its own tree defines it
  # twice. So these compiles are cached under this tree's own paths alone: without the base folder
  # and with the working folder in the key (the units that use them follow the header's content).
  if(QUILLO_CCACHE)
    foreach(t quillo_pch quillo_pch_json quillo_pch_agent quillo_pch_agent_json quillo_test_pch)
      if(TARGET ${t})
        set_target_properties(${t} PROPERTIES
          CXX_COMPILER_LAUNCHER "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;CCACHE_HASHDIR=1;${QUILLO_CCACHE}")
      endif()
    endforeach()
  endif()
endfunction()

# quillo_uses_pic sets out to TRUE when target is compiled position-independent: itself or a
# library it links is one of ours made so (quillo_pic_target), or a library such as Qt 5 puts -fPIC
# on its users.
function(quillo_uses_pic out target)
  quillo_link_closure(all ${target})
  foreach(t IN LISTS all)
    get_target_property(pic ${t} QUILLO_PIC)
    get_target_property(options ${t} INTERFACE_COMPILE_OPTIONS)
    if(pic OR options MATCHES "-fPIC")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# quillo_pch_for picks the precompiled header of a library or program from its sources; the agent
# host's one is given at the end (quillo_finish_pch), once what each target links is known. The
# precompiled headers are built without -fPIC, which a position-independent target cannot load:
# such a target (a shared library, its code, a program on Qt) compiles without one.
function(quillo_pch_for target)
  quillo_uses_pic(pic ${target})
  if(pic)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(pch quillo_pch)
  set(agent OFF)
  foreach(src IN LISTS sources)
    quillo_source_path(path "${src}")
    if(EXISTS "${path}")
      if(pch STREQUAL "quillo_pch")
        file(STRINGS "${path}" uses REGEX "nlohmann" LIMIT_COUNT 1)
        if(uses)
          set(pch quillo_pch_json)
        endif()
      endif()
      if(NOT agent)
        file(STRINGS "${path}" uses REGEX "#include \"(adk/|quillo/core/agent/|quillo/core/runs/)" LIMIT_COUNT 1)
        if(uses)
          set(agent ON)
        endif()
      endif()
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES QUILLO_PCH ${pch} QUILLO_PCH_AGENT ${agent})
  set_property(GLOBAL APPEND PROPERTY QUILLO_PCH_TARGETS ${target})
  target_link_libraries(${target} PRIVATE quillo_std_instances)
endfunction()

# quillo_finish_pch gives each target quillo_pch_for chose for its precompiled header: the agent
# host's one when it links that package (directly or through others) and its sources include the
# agents' headers (of adk/, quillo/core/agent or quillo/core/runs), as nearly every unit that
# reaches the host's interfaces does; a unit that links the host without including them would
# only load the larger header for nothing. Called once, at the end of the root CMakeLists.
function(quillo_finish_pch)
  get_property(targets GLOBAL PROPERTY QUILLO_PCH_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(pch ${t} QUILLO_PCH)
    get_target_property(includes_agents ${t} QUILLO_PCH_AGENT)
    if(includes_agents)
      quillo_links_to(links_host ${t} adk_runtime_desktop)
      if(links_host AND pch STREQUAL "quillo_pch_json")
        set(pch quillo_pch_agent_json)
      elseif(links_host)
        set(pch quillo_pch_agent)
      endif()
    endif()
    target_precompile_headers(${t} REUSE_FROM ${pch})
  endforeach()
endfunction()

# quillo_bench_pch_for picks a benchmark program's precompiled header. The sanitizer build only
# compiles the benchmarks, and without the sanitizers (bench/CMakeLists.txt): they share one
# precompiled header built as they are (quillo_bench_pch, with the standard headers, JSON and the
# benchmark library). Other builds compile them as any program.
function(quillo_bench_pch_for target)
  if(NOT TARGET quillo_bench_pch)
    quillo_pch_for(${target})
    return()
  endif()
  quillo_uses_pic(pic ${target})
  if(pic)
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM quillo_bench_pch)
  target_link_libraries(${target} PRIVATE quillo_std_instances)
endfunction()

function(quillo_package)
  cmake_parse_arguments(P "PIC" "NAME;TEST_GROUP;TEST_WEIGHT"
                        "SOURCES;DEPS;TESTS;TEST_DEPS;TEST_LABELS;TEST_BUILD_DEPS;NO_UNITY" ${ARGN})
  if(NOT P_NAME)
    quillo_package_name(P_NAME)
  endif()
  if(P_NO_UNITY)
    set_source_files_properties(${P_NO_UNITY} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  if(P_SOURCES)
    add_library(${P_NAME} STATIC ${P_SOURCES})
    target_include_directories(${P_NAME} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${P_NAME} PUBLIC ${P_DEPS} Threads::Threads)
    if(P_PIC)
      quillo_pic_target(${P_NAME})
    endif()
    quillo_pch_for(${P_NAME})
    quillo_unity(${P_NAME} ${QUILLO_UNITY_BYTES})
  else()
    add_library(${P_NAME} INTERFACE)
    target_include_directories(${P_NAME} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${P_NAME} INTERFACE ${P_DEPS} Threads::Threads)
  endif()
  if(P_TESTS AND QUILLO_BUILD_TESTS)
    # The test binary this package joins: its module's, or one per module and label set.
    if(NOT P_TEST_GROUP)
      file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
      string(REGEX REPLACE "/.*" "" module "${rel}")
      string(REGEX REPLACE "-" "_" P_TEST_GROUP "${module}")
      if(P_TEST_LABELS)
        string(JOIN "_" labels ${P_TEST_LABELS})
        set(P_TEST_GROUP "${P_TEST_GROUP}_${labels}")
      endif()
    endif()
    set(sources "")
    # The tests are counted in the sources (a parameterised test once), for the shards.
    set(count 0)
    foreach(t IN LISTS P_TESTS)
      list(APPEND sources "${CMAKE_CURRENT_SOURCE_DIR}/${t}")
      file(STRINGS "${CMAKE_CURRENT_SOURCE_DIR}/${t}" found REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
      list(LENGTH found n)
      math(EXPR count "${count} + ${n}")
    endforeach()
    if(NOT P_TEST_WEIGHT)
      set(P_TEST_WEIGHT 1)
    endif()
    math(EXPR weight "${count} * ${P_TEST_WEIGHT}")
    get_property(had_count GLOBAL PROPERTY QUILLO_TEST_${P_TEST_GROUP}_COUNT)
    get_property(had_weight GLOBAL PROPERTY QUILLO_TEST_${P_TEST_GROUP}_WEIGHT)
    if(had_count)
      math(EXPR count "${count} + ${had_count}")
      math(EXPR weight "${weight} + ${had_weight}")
    endif()
    set_property(GLOBAL PROPERTY QUILLO_TEST_${P_TEST_GROUP}_COUNT ${count})
    set_property(GLOBAL PROPERTY QUILLO_TEST_${P_TEST_GROUP}_WEIGHT ${weight})
    foreach(t IN LISTS P_NO_UNITY)
      list(APPEND no_unity "${CMAKE_CURRENT_SOURCE_DIR}/${t}")
    endforeach()
    get_property(groups GLOBAL PROPERTY QUILLO_TEST_GROUPS)
    if(NOT P_TEST_GROUP IN_LIST groups)
      set_property(GLOBAL APPEND PROPERTY QUILLO_TEST_GROUPS ${P_TEST_GROUP})
      set_property(GLOBAL PROPERTY QUILLO_TEST_${P_TEST_GROUP}_LABELS "${P_TEST_LABELS}")
    endif()
    set_property(GLOBAL APPEND PROPERTY QUILLO_TEST_${P_TEST_GROUP}_SOURCES ${sources})
    set_property(GLOBAL APPEND PROPERTY QUILLO_TEST_${P_TEST_GROUP}_NO_UNITY ${no_unity})
    set_property(GLOBAL APPEND PROPERTY QUILLO_TEST_${P_TEST_GROUP}_LIBS ${P_NAME} ${P_TEST_DEPS})
    set_property(GLOBAL APPEND PROPERTY QUILLO_TEST_${P_TEST_GROUP}_BUILD_DEPS ${P_TEST_BUILD_DEPS})
  endif()
endfunction()

# quillo_link_closure sets out to target and every target it links, directly or through others.
function(quillo_link_closure out target)
  set(seen "")
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo t)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" t "${t}")
    if(t IN_LIST seen OR NOT TARGET "${t}")
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${t} LINK_LIBRARIES)
      if(direct)
        list(APPEND todo ${direct})
      endif()
    endif()
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND todo ${iface})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# quillo_links_to sets out to TRUE when target links lib, directly or through other targets.
function(quillo_links_to out target lib)
  quillo_link_closure(all ${target})
  if(lib IN_LIST all)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# quillo_finish_tests creates the test binaries the packages asked for: one per module (and label
# set), each test registered with CTest. Called once, at the end of the root CMakeLists.
function(quillo_finish_tests)
  if(NOT QUILLO_BUILD_TESTS)
    return()
  endif()
  get_property(groups GLOBAL PROPERTY QUILLO_TEST_GROUPS)
  foreach(g IN LISTS groups)
    get_property(sources GLOBAL PROPERTY QUILLO_TEST_${g}_SOURCES)
    get_property(no_unity GLOBAL PROPERTY QUILLO_TEST_${g}_NO_UNITY)
    get_property(libs GLOBAL PROPERTY QUILLO_TEST_${g}_LIBS)
    get_property(labels GLOBAL PROPERTY QUILLO_TEST_${g}_LABELS)
    get_property(build_deps GLOBAL PROPERTY QUILLO_TEST_${g}_BUILD_DEPS)
    list(REMOVE_DUPLICATES libs)
    set(target ${g}_tests)
    add_executable(${target} ${sources})
    if(no_unity)
      set_source_files_properties(${no_unity} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
    target_link_libraries(${target} PRIVATE ${libs} GTest::gtest_main GTest::gmock testsupport_hang_report)
    target_compile_options(${target} PRIVATE ${QUILLO_TEST_COMPILE_OPTIONS})
    # The tests of position-independent code are compiled so too, without the test header.
    quillo_uses_pic(pic ${target})
    if(NOT pic)
      target_precompile_headers(${target} REUSE_FROM quillo_test_pch)
      target_link_libraries(${target} PRIVATE quillo_std_instances)
    endif()
    quillo_unity(${target} ${QUILLO_UNITY_TEST_BYTES})
    target_compile_definitions(${target} PRIVATE
      QUILLO_TEST_BUILD_DIR="${PROJECT_BINARY_DIR}" QUILLO_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/tests")
    # A position-dependent binary starts without relocating its millions of sanitizer and
    # type-info pointers first.
    target_link_options(${target} PRIVATE -no-pie)
    if(build_deps)
      add_dependencies(${target} ${build_deps})
    endif()
    # A test binary that handles images loads the codec library at its start, as a program that
    # links it would: opened later, while threads of earlier tests live, its image library's
    # thread-local data trips the leak checker's scan at exit (the programs open it on the first
    # image, and nothing checks them for leaks then).
    quillo_links_to(images ${target} rer_over_pkg_imageutil)
    if(images)
      target_link_libraries(${target} PRIVATE quillo_imagecodec)
      target_link_options(${target} PRIVATE -Wl,--no-as-needed $<TARGET_FILE:quillo_imagecodec> -Wl,--as-needed)
    endif()
    get_property(count GLOBAL PROPERTY QUILLO_TEST_${g}_COUNT)
    get_property(weight GLOBAL PROPERTY QUILLO_TEST_${g}_WEIGHT)
    file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/tests/${g}")
    # Tests can also use the QUILLO_TEST_BUILD_DIR / QUILLO_TEST_SOURCE_DIR compile definitions.
    quillo_test_shards(${target} DIR "${PROJECT_BINARY_DIR}/tests/${g}" TESTS ${count} WEIGHT ${weight}
                       LABELS ${labels})
  endforeach()
endfunction()

# quillo_program declares one executable built from a package's entry source.
function(quillo_program name)
  cmake_parse_arguments(P "" "OUTPUT_NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_DEPS})
  quillo_pch_for(${name})
  quillo_unity(${name} ${QUILLO_UNITY_BYTES})
  if(P_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${P_OUTPUT_NAME})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bin")
  if(QUILLO_SANITIZE)
    # The whole-program tests start the sanitized programs hundreds of times: position-dependent,
    # a start skips relocating millions of pointers (1.5 s a start becomes 0.9 s). The programs of
    # other builds stay position-independent.
    target_link_options(${name} PRIVATE -no-pie)
  endif()
endfunction()

# quillo_pic_target makes a target's code position-independent with its symbols hidden, so that a
# shared library built from it exports only what it marks for export.
function(quillo_pic_target target)
  set_target_properties(${target} PROPERTIES
    QUILLO_PIC ON
    POSITION_INDEPENDENT_CODE ON
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# quillo_shared_library declares a library that a program loads at run time (dlopen) or links as a
# shared object: position-independent, every symbol hidden but those its sources export, built into
# the lib folder beside the programs' (build/lib), as a loader finds it from build/bin/<program>.
# Code it shares with another such library is a quillo_package(... PIC); what it links statically
# stays inside it (--exclude-libs), so two libraries in one process never export the same names.
#
#   quillo_shared_library(name
#     [MODULE]               # loaded with dlopen only, never linked (default: SHARED)
#     [NODELETE]             # stays mapped when its loader closes it: for a library that leaves
#                            # pointers into its code and data in registries of a library the process
#                            # keeps (Qt's meta types, its settings cache, the static texts of Qt)
#     SOURCES a.cpp          # its own sources (the exported entry)
#     DEPS pkg Qt5::Core     # what it links, privately
#     OUTPUT_NAME name)      # the file's name without lib and .so (default: name)
function(quillo_shared_library name)
  cmake_parse_arguments(P "MODULE;NODELETE" "OUTPUT_NAME" "SOURCES;DEPS" ${ARGN})
  set(kind SHARED)
  if(P_MODULE)
    set(kind MODULE)
  endif()
  add_library(${name} ${kind} ${P_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${P_DEPS} Threads::Threads)
  quillo_pic_target(${name})
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL)
  if(P_NODELETE)
    target_link_options(${name} PRIVATE -Wl,-z,nodelete)
  endif()
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/lib")
  if(P_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${P_OUTPUT_NAME})
  endif()
  quillo_unity(${name} ${QUILLO_UNITY_BYTES})
endfunction()

# quillo_opened_on_first_use gives a target the headers of a shared library that its code opens on
# first use (base/shared_library.h) instead of linking it, and the library's soname as a compile
# definition: a program that links the target does not map the library at start.
#
#   quillo_opened_on_first_use(target
#     DEFINE QUILLO_FREETYPE_SONAME        # the definition that holds the soname ("libfreetype.so.6")
#     LIBRARY ${FREETYPE_LIBRARY}          # the library's file
#     INCLUDES ${FREETYPE_INCLUDE_DIRS})   # its headers
function(quillo_opened_on_first_use target)
  cmake_parse_arguments(P "" "DEFINE;LIBRARY" "INCLUDES" ${ARGN})
  if(P_INCLUDES)
    target_include_directories(${target} SYSTEM PRIVATE ${P_INCLUDES})
  endif()
  # The soname is what the loader searches for, as it would for a program linked with the library.
  execute_process(COMMAND "${CMAKE_OBJDUMP}" -p "${P_LIBRARY}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  string(REGEX MATCH "SONAME +([^ \n]+)" found "${dynamic}")
  if(NOT rc EQUAL 0 OR NOT found)
    message(FATAL_ERROR "${target}: no soname in ${P_LIBRARY}")
  endif()
  target_compile_definitions(${target} PRIVATE ${P_DEFINE}="${CMAKE_MATCH_1}")
endfunction()
