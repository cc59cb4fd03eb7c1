# Included by CTest before it runs the tests: registers one test per GoogleTest suite of a test
# binary (its tests run together in one process: a sanitizer process costs a quarter of a second
# to start and end, a thousand of them minutes), except for the suites in QUILLO_SUITE_ISOLATED,
# whose tests get a process each. Set by the includer: QUILLO_SUITE_BIN (the binary),
# QUILLO_SUITE_DIR (working directory), QUILLO_SUITE_ENV (one environment entry),
# QUILLO_SUITE_LABELS (may be empty) and QUILLO_SUITE_ISOLATED.
if(NOT EXISTS "${QUILLO_SUITE_BIN}")
  get_filename_component(missing "${QUILLO_SUITE_BIN}" NAME)
  add_test("${missing}_NOT_BUILT" "${QUILLO_SUITE_BIN}")
  return()
endif()
execute_process(
  COMMAND "${QUILLO_SUITE_BIN}" --gtest_list_tests
  WORKING_DIRECTORY "${QUILLO_SUITE_DIR}"
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE rc
  TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${QUILLO_SUITE_BIN} failed (${rc}):\n${listing}")
endif()
get_filename_component(binary "${QUILLO_SUITE_BIN}" NAME)
string(REPLACE ";" "," listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
foreach(line IN LISTS lines)
  # A suite line starts at the first column: "Suite." or "Prefix/Suite.", maybe with a comment;
  # its tests follow, indented.
  if(line MATCHES "^([^ #]+)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    # A parameterised suite "Prefix/Suite" is isolated when "Suite" is.
    string(REGEX REPLACE "^.*/" "" base_suite "${suite}")
    list(FIND QUILLO_SUITE_ISOLATED "${base_suite}" isolated)
    if(NOT isolated EQUAL -1)
      continue()  # its tests are registered one by one below
    endif()
    set(name "${suite}")
    set(filter "${suite}.*")
  elseif(line MATCHES "^  ([^ #]+)" AND NOT suite STREQUAL "")
    # Taken first: string(REGEX) below overwrites CMAKE_MATCH_1.
    set(test_name "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "^.*/" "" base_suite "${suite}")
    list(FIND QUILLO_SUITE_ISOLATED "${base_suite}" isolated)
    if(isolated EQUAL -1)
      continue()
    endif()
    set(name "${suite}.${test_name}")
    set(filter "${name}")
  else()
    continue()
  endif()
  list(FIND QUILLO_SUITES_SEEN "${name}" seen)
  if(NOT seen EQUAL -1)
    set(name "${name}@${binary}")
  endif()
  list(APPEND QUILLO_SUITES_SEEN "${name}")
  add_test("${name}" "${QUILLO_SUITE_BIN}" "--gtest_filter=${filter}")
  # A filter that selects nothing would pass silently: that is a failure.
  set_tests_properties("${name}" PROPERTIES WORKING_DIRECTORY "${QUILLO_SUITE_DIR}" ENVIRONMENT "${QUILLO_SUITE_ENV}"
                                            FAIL_REGULAR_EXPRESSION "Running 0 tests from")
  if(QUILLO_SUITE_LABELS)
    set_tests_properties("${name}" PROPERTIES LABELS "${QUILLO_SUITE_LABELS}")
  endif()
endforeach()
