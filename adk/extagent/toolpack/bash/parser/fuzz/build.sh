#!/bin/sh
# Builds the libFuzzer target of the shell-script parser and the command policy's reading of a
# script (Extract, ExtractAll, ListRuns and the default chains) with its seeds:
#   adk/extagent/toolpack/bash/parser/fuzz/build.sh [output-dir]      (default: build/fuzz)
# then run it, e.g.:  build/fuzz/bash_extract_fuzz -max_total_time=300 build/fuzz/bash-corpus
# (the test command runs it for a few seconds: scripts/fuzz run). Needs clang 16 with libFuzzer.
set -eu
root=$(cd "$(dirname "$0")/../../../../../.." && pwd)
out=${1:-"$root/build/fuzz"}

"$root/scripts/fuzz" build bash_extract_fuzz "$out" "-lfmt -lz" \
  base/error.cpp base/fmt.cpp base/utf8.cpp base/unicode_tables.cpp base/strings.cpp base/json.cpp \
  base/clock.cpp base/time.cpp base/context.cpp base/sync.cpp base/free_memory.cpp base/thread_name.cpp base/chan.cpp base/signal.cpp \
  base/fs.cpp base/io.cpp base/uuid.cpp \
  rer-over/pkg/logs/value.cpp rer-over/pkg/logs/structured.cpp rer-over/pkg/logs/formatter.cpp \
  rer-over/pkg/logs/hooks.cpp rer-over/pkg/logs/rotate_writer.cpp rer-over/pkg/logs/adapter.cpp \
  rer-over/pkg/logs/logs.cpp \
  adk/extagent/toolpack/bash/parser/parser.cpp \
  adk/extagent/toolpack/bash/checker/checker.cpp adk/extagent/toolpack/bash/checker/rm.cpp \
  adk/extagent/toolpack/bash/runs.cpp \
  adk/extagent/toolpack/bash/parser/fuzz/extract_fuzz.cpp

# The seeds, so the run starts from real scripts: the files of seeds/ beside this script (the
# parser's tests read them too, against bash's own reading).
seeds="$out/bash-corpus"
mkdir -p "$seeds"
cp "$(dirname "$0")"/seeds/* "$seeds/"
