#!/bin/sh
# Builds the libFuzzer target of the shell-script parser (Extract and ExtractAll).
#   adk/extagent/toolpack/bash/parser/fuzz/build.sh [output-dir]      (default: build/fuzz)
# then run it, e.g.:  build/fuzz/bash_extract_fuzz -max_total_time=300 build/fuzz/bash-corpus
# Needs clang 16 with libFuzzer (Debian: clang-16, libclang-rt-16-dev).
set -eu
root=$(cd "$(dirname "$0")/../../../../../.." && pwd)
out=${1:-"$root/build/fuzz"}
mkdir -p "$out/obj" "$out/bash-corpus"
cxx=${CXX_FUZZ:-clang++-16}

# As in quillo/protocol/fuzz/build.sh: state the concepts level clang 16 handles.
flags="-std=c++2b -gline-tables-only -O1 -Wno-macro-redefined -D__cpp_concepts=202002L -I$root
  -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"

sources="
  base/error.cpp base/fmt.cpp base/utf8.cpp base/unicode_tables.cpp base/strings.cpp base/json.cpp
  base/clock.cpp base/time.cpp base/context.cpp base/sync.cpp base/chan.cpp base/signal.cpp
  base/fs.cpp base/uuid.cpp
  rer-over/pkg/logs/value.cpp rer-over/pkg/logs/structured.cpp rer-over/pkg/logs/formatter.cpp
  rer-over/pkg/logs/hooks.cpp rer-over/pkg/logs/rotate_writer.cpp rer-over/pkg/logs/adapter.cpp
  rer-over/pkg/logs/logs.cpp
  adk/extagent/toolpack/bash/parser/parser.cpp
  adk/extagent/toolpack/bash/parser/fuzz/extract_fuzz.cpp"

# stale OBJ DEPFILE: the object is missing or older than any file it was built from.
stale() {
  [ -f "$1" ] && [ -f "$2" ] || return 0
  for f in $(sed -e 's/^[^:]*://' -e 's/\\$//' "$2"); do
    [ "$f" -nt "$1" ] && return 0
  done
  return 1
}

objs=""
for s in $sources; do
  o="$out/obj/$(echo "$s" | tr '/' '_').o"
  if stale "$o" "$o.d"; then
    echo "compile $s"
    $cxx $flags -MMD -MF "$o.d" -c "$root/$s" -o "$o"
  fi
  objs="$objs $o"
done
$cxx -fsanitize=fuzzer,address,undefined $objs -lfmt -lz -lpthread -o "$out/bash_extract_fuzz"

# A few seeds so the run starts from real scripts.
printf 'a | b && c; d &\nfor f in $(ls); do rm "$f"; done\n' > "$out/bash-corpus/seed-lists"
printf 'cat <<EOF >o\nbody $(x)\nEOF\ncase $a in x|y) echo "${b:-`c`}";; esac\n' > "$out/bash-corpus/seed-words"
printf 'f() { [[ -f $(ls) ]] && (( i = $(date) )); }; export A=$(curl x) <(ls) >(cat)\n' > "$out/bash-corpus/seed-compound"
echo "built $out/bash_extract_fuzz"
