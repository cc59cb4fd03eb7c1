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
# Seeds of the forms bash reads otherwise than a plain word-by-word reading would.
cat > "$seeds/seed-heredoc-delimiters" <<'QUILLO_SEED_END'
: <<$'E\x4fF'
x
EOF
: <<"a$(b)c"
x
a$(b)c
cat <<EOF
E\
OF
ls
EOF
echo `cat <<X`
ls
X
cat <<$(rm x)
$(rm x)
cat <<$(rm x
cat <<y)
y
QUILLO_SEED_END
cat > "$seeds/seed-prefixes-and-input" <<'QUILLO_SEED_END'
! ! time -- ! ls; echo ls > >(bash); exec 3> >(sh); coproc S { sh; }; { bash; } <<< ls; bash 0<&3 3<<< ls
exec <<'Z'
ls
Z
bash; echo ls | xargs -I{} sh -c {}; echo ls | { sh; }
QUILLO_SEED_END
cat > "$seeds/seed-evaluated-names" <<'QUILLO_SEED_END'
printf -v n 'a[$(ls)]'; echo ${!n}; set -- x; echo $(( $1 )); declare -i i=2; for x in 1 2; do (( x > i )); done; [[ $y -eq 1 ]]; read d; find "$d" -name x
v=IF; declare -n r="${v}S"; r=/; a=(-rf /); rm "${a[@]}"; export -nf rm; declare +x -f rm; bash -c 'rm a'; BASH_ALIASES[x]=ls
QUILLO_SEED_END
cat > "$seeds/seed-programs-running-text" <<'QUILLO_SEED_END'
script -qc ls /dev/null; tar -I zstd -xf a; tar xIf zstd a; zip -TT ls a; watch -n1 ls; capsh -- -c ls; gdb -ex 'shell ls' --args ls; sqlite3 db '.shell ls'; sed -e '1e ls' -e 's/a/b/e' f; vim -c '!ls'
ssh -o ProxyCommand=ls h; rsync -e 'ssh -x' a b; git config alias.x '!ls'; git x; node -e 1; ruby -e 1; php -r 1; tclsh <<< 'exec ls'; compgen -W '$(ls)' -C ls x; setarch x86_64 prlimit --nofile=1 valgrind -q ls
shopt -s expand_aliases
alias q='echo #'
q '
ls
' #'
"$VIRTUAL_ENV/bin/python" -m pip list; rm -rf "$TMPDIR/build-cache" {-rf,/}{,}{,}
QUILLO_SEED_END
