#!/bin/sh
# Builds the libFuzzer target for the message line scanner and ParseMessage with its seeds:
#   quillo/protocol/fuzz/build.sh [output-dir]      (default: build/fuzz)
# then run it, e.g.:  build/fuzz/parse_message_fuzz -max_total_time=300 build/fuzz/corpus
# (the test command runs it for a few seconds: scripts/fuzz run). Needs clang 16 with libFuzzer.
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
out=${1:-"$root/build/fuzz"}

"$root/scripts/fuzz" build parse_message_fuzz "$out" "-lre2 -lfmt" \
  base/error.cpp base/fmt.cpp base/utf8.cpp base/unicode_tables.cpp base/strings.cpp base/json.cpp \
  base/json_record.cpp base/json_box.cpp base/json_instances.cpp \
  base/clock.cpp base/time.cpp base/context.cpp base/sync.cpp base/free_memory.cpp base/thread_name.cpp base/chan.cpp base/signal.cpp \
  base/url.cpp base/fs.cpp base/io.cpp base/uuid.cpp \
  quillo/internal/streamio/line_scanner.cpp \
  quillo/internal/errors/catalog.cpp quillo/internal/errors/errors.cpp \
  quillo/internal/backendapi/backendapi.cpp \
  quillo/internal/nohint/nohint.cpp \
  quillo/internal/diagnosticlog/diagnosticlog.cpp rer-over/pkg/diagnosticlog/diagnosticlog.cpp \
  adk/sandbox/runmeta/runmeta.cpp adk/extagent/common/user_input.cpp \
  rer-over/ollmagent/agui/v3/events.cpp \
  quillo/protocol/message.cpp quillo/protocol/methods.cpp \
  quillo/protocol/notifications.cpp quillo/protocol/server_requests.cpp \
  quillo/protocol/fuzz/parse_message_fuzz.cpp

# A few seeds so the run starts from real messages.
seeds="$out/corpus"
mkdir -p "$seeds"
printf '\000{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}\n' > "$seeds/seed-request"
printf '\001{"jsonrpc":"2.0","method":"initialized"}\r\n{"jsonrpc":"2.0","id":"x","result":null}' > "$seeds/seed-mixed"
printf '\002{"jsonrpc":"2.0","id":1.50,"method":"run/start","params":{"text":"hi","edited_canvas":[{"file_ref":"a"}],"create_time":5}}\n' > "$seeds/seed-run"
printf '\003{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"m","data":{"k":[1,2]}}}\n[1]\n{\n' > "$seeds/seed-errors"
