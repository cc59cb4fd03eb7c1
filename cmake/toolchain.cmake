# Compiler flags, sanitizers, ccache and mold: shared by every target.

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Debug CACHE STRING "Build type" FORCE)
endif()

# Optimised builds compile at -O2 (CMake's own Release is -O3), as the distribution builds its
# packages: -O3's further inlining and loop work cost a tenth to a fifth more compile time in every
# unit (most in the record codecs and the JSON instances), for programs whose time goes to pipes,
# sockets and model services.
foreach(lang C CXX)
  foreach(config RELEASE RELWITHDEBINFO)
    string(REPLACE "-O3" "-O2" CMAKE_${lang}_FLAGS_${config} "${CMAKE_${lang}_FLAGS_${config}}")
  endforeach()
endforeach()

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
# g++ 12's object-bounds checks misfire on std::string's inlined copies once optimised (in the
# library's own code, e.g. for operator+ on a temporary), as does its may-be-uninitialised check on
# the string inside an optional or a moved-from aggregate; they stay on where they can fire right.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-Wno-array-bounds>
                      $<$<NOT:$<CONFIG:Debug>>:-Wno-maybe-uninitialized>
                      $<$<NOT:$<CONFIG:Debug>>:-Wno-stringop-overflow>
                      $<$<NOT:$<CONFIG:Debug>>:-Wno-stringop-overread>
                      $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict>)
endif()
# Source paths in log records and debug info are relative to the repository root, whatever the checkout.
add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=")

if(QUILLO_SANITIZE)
  # Unoptimised: the sanitized build exists to run the tests, and optimising it costs more build time
  # (about 40% of each compile) than it saves in test time; stack traces stay exact.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -O0)
  # Three of the undefined-behaviour checks are left to AddressSanitizer and the machine: a null
  # pointer dereference is a fault AddressSanitizer reports with its stack, an out-of-range pointer
  # is reported when it is used, and x86 loads misaligned data. Unoptimised, the three instrument
  # every member access and pointer step: they made half of every object file and a quarter of the
  # test build's compile time.
  add_compile_options(-fno-sanitize=null,alignment,pointer-overflow)
  # No unit carries the stack-use-after-return instrumentation: it checks only when a run asks for
  # it (ASAN_OPTIONS=detect_stack_use_after_return=1), which no test run does, and unoptimised it
  # is a tenth of the code of every function with a local whose address is taken.
  add_compile_options(--param=asan-use-after-return=0)
  # Line tables are all the sanitizers' stack traces need (function, file, line); full debug info of
  # every template instance would double the compile time and object size of the Debug test build.
  add_compile_options($<$<CONFIG:Debug>:-g1>)
  # The test programs' own units (test bodies, fixtures, matchers) are half of the test build: they
  # are compiled without line tables (a report's frames in them still name their functions) and
  # without the use-after-scope instrumentation, which the library code they call keeps.
  set(QUILLO_TEST_COMPILE_OPTIONS $<$<CONFIG:Debug>:-g0> -fno-sanitize-address-use-after-scope)
  # The compiler collects its garbage first at 512 MB and then when its heap has tripled, instead of
  # from 128 MB at every doubling: the sanitized units allocate about a gigabyte each and free
  # little of it, so the collections cost a tenth of their compile time (for a tenth to two fifths
  # more memory: a heavy unit takes 1.2 GB).
  add_compile_options(--param=ggc-min-heapsize=524288 --param=ggc-min-expand=200)
  add_link_options(-fsanitize=address,undefined)
  # The linked programs keep their line tables compressed (the sanitizers' symbolizer reads them so):
  # a test build links a dozen programs of several hundred megabytes each.
  add_link_options(-Wl,--compress-debug-sections=zlib)
else()
  # The same collection settings for the other builds: they take a fifteenth off an optimised unit's
  # compile time, for a fifth more memory (the JSON instances then take 830 MB).
  add_compile_options(--param=ggc-min-heapsize=524288 --param=ggc-min-expand=200)
  # Every function in a section of its own, so that the link can lay out the code a start runs
  # together (quillo/cmd/quillo/CMakeLists.txt); it costs an optimised unit a few percent more
  # compile time.
  add_compile_options($<$<CONFIG:Release>:-ffunction-sections>)
endif()

find_program(QUILLO_CCACHE ccache)
if(QUILLO_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
      ${QUILLO_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

find_program(QUILLO_MOLD mold)
if(QUILLO_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# Static libraries are thin archives: they name the objects instead of copying them, so a build
# directory holds every object once (a sanitizer build of the tree is several gigabytes).
if(CMAKE_AR MATCHES "(^|/)(gcc-)?ar$")
  foreach(lang C CXX)
    set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcTD <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qTD <TARGET> <LINK_FLAGS> <OBJECTS>")
  endforeach()
endif()
