# Writes the source revision and the build time into a small header, OUT, when the revision or the
# state of the working tree differs from the one the header was written for, and leaves it alone
# otherwise: a build with nothing changed then recompiles and relinks nothing. The build runs it
# every time (cmake -DSOURCE_DIR=... -DOUT=... -P stamp.cmake); it costs two quick git calls.
execute_process(
  COMMAND git rev-parse --short HEAD
  WORKING_DIRECTORY "${SOURCE_DIR}"
  OUTPUT_VARIABLE commit
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR commit STREQUAL "")
  set(commit "unknown")
endif()
# The tree's state is what its tracked files change against the revision, as one digest: an edit
# moves the build time on, a build of the same sources does not.
execute_process(
  COMMAND git diff HEAD --no-ext-diff --no-color --binary
  WORKING_DIRECTORY "${SOURCE_DIR}"
  OUTPUT_VARIABLE changes
  ERROR_QUIET
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  set(changes "")
endif()
string(SHA256 state "${changes}")
set(key "// source: ${commit} ${state}")

if(EXISTS "${OUT}")
  file(STRINGS "${OUT}" old REGEX "^// source: " LIMIT_COUNT 1)
  if(old STREQUAL key)
    return()
  endif()
endif()
string(TIMESTAMP now "%Y-%m-%dT%H:%M:%S+00:00" UTC)
file(WRITE "${OUT}.tmp" "${key}
#define QUILLO_BUILD_COMMIT \"${commit}\"
#define QUILLO_BUILD_TIME \"${now}\"
")
file(RENAME "${OUT}.tmp" "${OUT}")
