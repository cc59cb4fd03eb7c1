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
  base/clock.cpp base/time.cpp base/context.cpp base/sync.cpp base/thread_name.cpp base/chan.cpp base/signal.cpp \
  base/fs.cpp base/io.cpp base/uuid.cpp \
  rer-over/pkg/logs/value.cpp rer-over/pkg/logs/structured.cpp rer-over/pkg/logs/formatter.cpp \
  rer-over/pkg/logs/hooks.cpp rer-over/pkg/logs/rotate_writer.cpp rer-over/pkg/logs/adapter.cpp \
  rer-over/pkg/logs/logs.cpp \
  adk/extagent/toolpack/bash/parser/parser.cpp \
  adk/extagent/toolpack/bash/checker/checker.cpp adk/extagent/toolpack/bash/checker/rm.cpp \
  adk/extagent/toolpack/bash/runs.cpp \
  adk/extagent/toolpack/bash/parser/fuzz/extract_fuzz.cpp

# A few seeds so the run starts from real scripts.
seeds="$out/bash-corpus"
mkdir -p "$seeds"
printf 'a | b && c; d &\nfor f in $(ls); do rm "$f"; done\n' > "$seeds/seed-lists"
printf 'cat <<EOF >o\nbody $(x)\nEOF\ncase $a in x|y) echo "${b:-`c`}";; esac\n' > "$seeds/seed-words"
printf 'f() { [[ -f $(ls) ]] && (( i = $(date) )); }; export A=$(curl x) <(ls) >(cat)\n' > "$seeds/seed-compound"
printf '\\rm -rf $'"'"'\\x2f'"'"' {a,b}{1..3} "$HOME"/x rm${IFS}-rf; a[$(ls)]=1 b=([k]=$(x))\n' > "$seeds/seed-expansions"
printf 'env -i A=1 nice -n 5 timeout 3 bash -c '"'"'sh -c "eval x"'"'"'; echo ls | sh; sh <<< "ls"\n' > "$seeds/seed-wrappers"
printf 'hash -p /bin/rm ls; unset -f rm; flock l -c ls; git -c alias.a=!ls a; mapfile -C f < x; read x; echo $((x)) ${x@P} ~+ r\0m\npython3 -c "$c" | awk -f p.awk; IFS=/; env --uns X busybox rm "$IFS"\n' > "$seeds/seed-changed-names"
printf 'function f (ls)\ndeclare '"'"'a[$(x)]=1'"'"'; printf -v '"'"'b[`y`]'"'"' z; trap "rm a" EXIT\\' > "$seeds/seed-forms"
