#!/bin/sh
# Builds the libFuzzer target for the message line scanner and ParseMessage.
#   quillo/protocol/fuzz/build.sh [output-dir]      (default: build/fuzz)
# then run it, e.g.:  build/fuzz/parse_message_fuzz -max_total_time=300 build/fuzz/corpus
# Needs clang 16 with libFuzzer (Debian: clang-16, libclang-rt-16-dev).
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
out=${1:-"$root/build/fuzz"}
mkdir -p "$out/obj" "$out/corpus"
cxx=${CXX_FUZZ:-clang++-16}

# clang 16 implements what the library's std::expected needs but reports an older concepts
# level, which hides <expected>; state the level it actually handles. Line tables are enough for
# readable crash stacks and cost far less to build than full debug info.
flags="-std=c++2b -gline-tables-only -O1 -Wno-macro-redefined -D__cpp_concepts=202002L -I$root
  -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"

sources="
  base/error.cpp base/fmt.cpp base/utf8.cpp base/unicode_tables.cpp base/strings.cpp base/json.cpp
  base/clock.cpp base/time.cpp base/context.cpp base/sync.cpp base/chan.cpp base/signal.cpp
  base/url.cpp base/fs.cpp
  quillo/internal/streamio/line_scanner.cpp
  quillo/internal/errors/catalog.cpp quillo/internal/errors/errors.cpp
  quillo/internal/backendapi/backendapi.cpp
  quillo/internal/nohint/nohint.cpp
  quillo/internal/diagnosticlog/diagnosticlog.cpp rer-over/pkg/diagnosticlog/diagnosticlog.cpp
  adk/sandbox/runmeta/runmeta.cpp
  rer-over/ollmagent/agui/v3/events.cpp
  quillo/protocol/codec.cpp quillo/protocol/message.cpp quillo/protocol/methods.cpp
  quillo/protocol/notifications.cpp quillo/protocol/server_requests.cpp
  quillo/protocol/fuzz/parse_message_fuzz.cpp"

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
$cxx -fsanitize=fuzzer,address,undefined $objs -lre2 -lfmt -lpthread -o "$out/parse_message_fuzz"

# A few seeds so the run starts from real messages.
printf '\000{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}\n' > "$out/corpus/seed-request"
printf '\001{"jsonrpc":"2.0","method":"initialized"}\r\n{"jsonrpc":"2.0","id":"x","result":null}' > "$out/corpus/seed-mixed"
printf '\002{"jsonrpc":"2.0","id":1.50,"method":"run/start","params":{"text":"hi","edited_canvas":[{"file_ref":"a"}],"create_time":5}}\n' > "$out/corpus/seed-run"
printf '\003{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"m","data":{"k":[1,2]}}}\n[1]\n{\n' > "$out/corpus/seed-errors"
echo "built $out/parse_message_fuzz"
