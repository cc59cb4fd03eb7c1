#!/bin/sh
# stamp.sh SOURCE_DIR OUT CHECKED writes the source revision and the build time into the header
# OUT, when the revision or the state of the working tree differs from the one OUT was written for,
# and leaves it alone otherwise: a build with nothing changed then recompiles and relinks nothing.
# It also touches CHECKED and writes CHECKED.d, the files whose change calls for looking again (the
# tracked files, git's HEAD, index and branch), so that the build runs it, and git, only then.
set -u
src=$1
out=$2
checked=$3
commit=$(git -C "$src" rev-parse --short HEAD 2>/dev/null) || commit=
[ -n "$commit" ] || commit=unknown
# The tree's state is what its tracked files change against the revision, as one digest: an edit
# moves the build time on, a build of the same sources does not.
state=$(git -C "$src" diff HEAD --no-ext-diff --no-color --binary 2>/dev/null | sha256sum)
key="// source: $commit ${state%% *}"
if [ ! -f "$out" ] || [ "$(head -n 1 "$out")" != "$key" ]; then
  now=$(date -u +%Y-%m-%dT%H:%M:%S+00:00)
  printf '%s\n#define QUILLO_BUILD_COMMIT "%s"\n#define QUILLO_BUILD_TIME "%s"\n' "$key" "$commit" "$now" >"$out.tmp" &&
    mv "$out.tmp" "$out"
fi

# Paths in the make-style list: a blank is escaped, each line continues the one before.
escape() { sed -e 's/ /\\ /g' -e 's/^/  /' -e 's/$/ \\/'; }
{
  printf '%s: \\\n' "$checked"
  # Files that do not exist would count as changed at every build: the branch may be packed.
  for f in $(git -C "$src" rev-parse --path-format=absolute --git-path HEAD --git-path index \
    --git-path packed-refs --git-path "$(git -C "$src" symbolic-ref -q HEAD)" 2>/dev/null); do
    [ -f "$f" ] && printf '%s\n' "$f"
  done | escape
  git -C "$src" ls-files --full-name 2>/dev/null | sed "s|^|$src/|" | escape
  printf '\n'
} >"$checked.d.tmp" && mv "$checked.d.tmp" "$checked.d"
touch "$checked"
