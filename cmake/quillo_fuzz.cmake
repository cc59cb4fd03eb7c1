# quillo_fuzz_target declares a libFuzzer target that its folder's build script builds with clang 16
# (a compiler of its own, so outside the CMake targets), and a test that runs it over its seeds and
# then fuzzes for QUILLO_FUZZ_SECONDS, so that neither the target nor the code it covers rots
# unnoticed. The build here is -O0: a third of the compile time of the -O1 that a long run by hand
# wants (fuzz/build.sh without FUZZ_OPT).
#   quillo_fuzz_target(NAME bash_extract_fuzz SCRIPT fuzz/build.sh SEEDS bash-corpus)
function(quillo_fuzz_target)
  cmake_parse_arguments(F "" "NAME;SCRIPT;SEEDS" "" ${ARGN})
  if(NOT QUILLO_FUZZ OR NOT QUILLO_FUZZ_CXX)
    return()
  endif()
  set(out ${PROJECT_BINARY_DIR}/fuzz)
  add_custom_target(${F_NAME} ALL
    COMMAND ${CMAKE_COMMAND} -E env CXX_FUZZ=${QUILLO_FUZZ_CXX} FUZZ_OPT=-O0
            sh ${CMAKE_CURRENT_SOURCE_DIR}/${F_SCRIPT} ${out}
    BYPRODUCTS ${out}/${F_NAME}
    VERBATIM)
  if(QUILLO_BUILD_TESTS)
    add_test(NAME ${F_NAME}
             COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/fuzz run ${out}/${F_NAME} ${out}/${F_SEEDS} ${QUILLO_FUZZ_SECONDS})
    set_tests_properties(${F_NAME} PROPERTIES LABELS fuzz)
  endif()
endfunction()
