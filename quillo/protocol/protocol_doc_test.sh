#!/usr/bin/env bash
# The protocol reference's check (scripts/protocol-doc --check): docs/protocol.md is current as the
# tree stands, and a method added to the method table fails the check until its section is written.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
"$root/scripts/protocol-doc" --check

# A copy of what the reference is made from, with one method more in the table.
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
for d in scripts docs quillo/core quillo/protocol quillo/internal/errors rer-over/ollmagent/agui adk/extagent/common; do
  mkdir -p "$tmp/$(dirname "$d")"
  cp -R "$root/$d" "$tmp/$d"
done
table="$tmp/quillo/protocol/method_table.h"
sed -i 's|^inline constexpr std::string_view MethodProjectVersionPreview = .*|&\ninline constexpr std::string_view MethodWidgetPing = "widget/ping";|' "$table"
sed -i 's|^    {.Name = MethodProjectVersionPreview, .*},$|&\n    {.Name = MethodWidgetPing, .Metered = false},|' "$table"
grep -q 'Name = MethodWidgetPing,' "$table"

expect_failure() {  # $1: what the check must say
  if out="$("$tmp/scripts/protocol-doc" --check 2>&1)"; then
    echo "the check passed: $1 was wanted" >&2
    exit 1
  fi
  grep -qF "$1" <<<"$out" || { echo "the check said: $out" >&2; echo "wanted: $1" >&2; exit 1; }
}
expect_failure '`widget/ping` (client requests) has no written section'
# Rewritten, the file has the method's skeleton, which the check refuses until it is filled in.
"$tmp/scripts/protocol-doc" >/dev/null 2>&1 || true
grep -q '^### `widget/ping`$' "$tmp/docs/protocol.md"
expect_failure '`widget/ping` still says TODO'
