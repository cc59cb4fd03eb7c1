# quillo_test_shards registers a GoogleTest binary with CTest as a few shards: each shard is one
# process that runs every N-th test of the binary (GTEST_TOTAL_SHARDS / GTEST_SHARD_INDEX). A
# sanitizer process of a large test binary costs one to two seconds to start and end (registering
# and unregistering its globals, the leak scan at exit), so a process per suite or per test would
# spend most of the test run starting processes; a few shards per binary keep two to eight cores
# busy instead. The tests of a shard run one after the other in one process, so a test must leave
# nothing behind for the next (threads, log set-up, current directory; the environment only through
# testsupport::ScopedEnv).
#
#   quillo_test_shards(target DIR dir TESTS count WEIGHT weight [LABELS labels...])
#
# count is the number of tests of the binary and weight their cost in ordinary tests (a test that
# starts programs or moves much data weighs more: quillo_package's TEST_WEIGHT). The binary gets
# one shard per QUILLO_TEST_SHARD_WEIGHT of weight, at least one and at most QUILLO_TEST_MAX_SHARDS
# and its number of tests; a shard's COST is its share of the weight, so that CTest starts the
# heaviest first. A binary whose tests start programs (an average weight of 10 or more) may have
# up to QUILLO_TEST_HEAVY_MAX_SHARDS: its process starts cost little beside its tests, and shorter
# shards keep each one far from the time limit on a loaded two-core machine and end the run evenly.
if(NOT DEFINED QUILLO_TEST_SHARD_WEIGHT)
  set(QUILLO_TEST_SHARD_WEIGHT 100)
endif()
if(NOT DEFINED QUILLO_TEST_MAX_SHARDS)
  set(QUILLO_TEST_MAX_SHARDS 8)
endif()
if(NOT DEFINED QUILLO_TEST_HEAVY_MAX_SHARDS)
  set(QUILLO_TEST_HEAVY_MAX_SHARDS 16)
endif()

# quillo_test_alone takes the tests of a binary that match a GoogleTest filter out of its shards
# into an entry of their own, NAME, which declares the PROCESSORS it keeps busy: `ctest -j N` runs
# beside it only what the other slots hold (with N at or below PROCESSORS, nothing). It is for a test
# that loads the machine by design, such as a burst of two hundred sandboxes at once: run in a shard
# beside three others on four cores, it slowed their sandboxes past their start limit. TIMEOUT, in
# seconds, is the entry's own time limit where the test's bounds are longer than the test command's
# limit for an entry (QUILLO_TEST_TIMEOUT, 300 s): on fewer cores than it declares, such a test takes
# longer by design.
#
#   quillo_test_alone(target NAME name FILTER pattern PROCESSORS count [TIMEOUT seconds])
function(quillo_test_alone target)
  cmake_parse_arguments(A "" "NAME;FILTER;PROCESSORS;TIMEOUT" "" ${ARGN})
  if(NOT A_NAME OR NOT A_FILTER OR NOT A_PROCESSORS)
    message(FATAL_ERROR "quillo_test_alone(${target}): NAME, FILTER and PROCESSORS are required")
  endif()
  set_property(GLOBAL APPEND PROPERTY QUILLO_TEST_ALONE_${target}
               "${A_NAME}|${A_FILTER}|${A_PROCESSORS}|${A_TIMEOUT}")
endfunction()

function(quillo_test_shards target)
  cmake_parse_arguments(S "" "DIR;TESTS;WEIGHT" "LABELS" ${ARGN})
  math(EXPR shards "(${S_WEIGHT} + ${QUILLO_TEST_SHARD_WEIGHT} - 1) / ${QUILLO_TEST_SHARD_WEIGHT}")
  set(max_shards ${QUILLO_TEST_MAX_SHARDS})
  if(S_TESTS GREATER 0)
    math(EXPR average "${S_WEIGHT} / ${S_TESTS}")
    if(average GREATER_EQUAL 10)
      set(max_shards ${QUILLO_TEST_HEAVY_MAX_SHARDS})
    endif()
  endif()
  foreach(cap IN ITEMS ${max_shards} ${S_TESTS})
    if(shards GREATER cap)
      set(shards ${cap})
    endif()
  endforeach()
  if(shards LESS 1)
    set(shards 1)
  endif()
  math(EXPR cost "(${S_WEIGHT} + ${shards} - 1) / ${shards}")
  # The tests that run alone are left out of the shards, and each group gets its entry.
  get_property(alone GLOBAL PROPERTY QUILLO_TEST_ALONE_${target})
  set(filter "")
  foreach(entry IN LISTS alone)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 alone_name)
    list(GET parts 1 alone_filter)
    list(GET parts 2 alone_processors)
    list(GET parts 3 alone_timeout)
    if(filter STREQUAL "")
      set(filter ";GTEST_FILTER=-${alone_filter}")
    else()
      string(APPEND filter ":${alone_filter}")
    endif()
    set(name "${target}-${alone_name}")
    add_test(NAME "${name}" COMMAND "$<TARGET_FILE:${target}>" WORKING_DIRECTORY "${S_DIR}")
    set_tests_properties("${name}" PROPERTIES
      ENVIRONMENT "QUILLO_BUILD_DIR=${PROJECT_BINARY_DIR};GTEST_FILTER=${alone_filter}"
      FAIL_REGULAR_EXPRESSION "Running 0 tests from"
      PROCESSORS ${alone_processors}
      COST ${cost})
    if(alone_timeout)
      set_tests_properties("${name}" PROPERTIES TIMEOUT ${alone_timeout})
    endif()
    if(S_LABELS)
      set_tests_properties("${name}" PROPERTIES LABELS "${S_LABELS}")
    endif()
  endforeach()
  math(EXPR last "${shards} - 1")
  foreach(i RANGE ${last})
    math(EXPR n "${i} + 1")
    set(name "${target}-${n}-of-${shards}")
    add_test(NAME "${name}" COMMAND "$<TARGET_FILE:${target}>" WORKING_DIRECTORY "${S_DIR}")
    # A shard that selects nothing would pass silently: that is a failure.
    set_tests_properties("${name}" PROPERTIES
      ENVIRONMENT "QUILLO_BUILD_DIR=${PROJECT_BINARY_DIR};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}${filter}"
      FAIL_REGULAR_EXPRESSION "Running 0 tests from"
      COST ${cost})
    if(S_LABELS)
      set_tests_properties("${name}" PROPERTIES LABELS "${S_LABELS}")
    endif()
  endforeach()
endfunction()
