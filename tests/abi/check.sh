#!/usr/bin/env bash
# check.sh LIBQUARN_SO QUARN_H [BASELINE.abi]
# The shared library's interface against its header and its kept baseline:
#  - every call quarn.h declares is exported, each with a QUARN_x.y version
#    (a call missing from cmake/libquarn.map would be local), and nothing but
#    those calls is exported;
#  - with a baseline (abidw's dump of the last released library) and
#    abigail-tools at hand, abidiff finds no change to what the baseline
#    holds: a removed call, a call moved to another version, a changed
#    signature or quarn_info layout all fail. Added calls are not a break.
# Exit 77 (skipped) when a baseline is given but abidw/abidiff are missing,
# or the library has no debug information or another architecture.
set -euo pipefail
lib=$1 header=$2 baseline=${3:-}
headers_dir=$(cd "$(dirname "$header")" && pwd)

declared=$(grep -o 'QUARN_API[^(]*(' "$header" | grep -o 'quarn_[a-z0-9_]*($' | tr -d '(' | sort -u)
# name version, for every defined dynamic symbol (not the version nodes' own)
exported=$(objdump -T "$lib" | awk '$2 == "g" && $4 != "*UND*" && $4 != "*ABS*" { print $NF, $(NF-1) }' | sort -u)
status=0
for call in $declared; do
  version=$(awk -v c="$call" '$1 == c { print $2 }' <<<"$exported")
  if [[ ! $version =~ ^QUARN_[0-9]+\.[0-9]+$ ]]; then
    echo "error: $call is declared in $(basename "$header") but not exported with a QUARN_ version (${version:-not exported}); add it to cmake/libquarn.map" >&2
    status=1
  fi
done
while read -r name version; do
  [ -n "$name" ] || continue
  if ! grep -qx "$name" <<<"$declared"; then
    echo "error: $name ($version) is exported but quarn.h does not declare it" >&2
    status=1
  fi
done <<<"$exported"
((status == 0)) || exit 1
echo "$(wc -l <<<"$declared") calls exported, each with its version" >&2

[ -n "$baseline" ] || exit 0
if ! command -v abidw >/dev/null || ! command -v abidiff >/dev/null; then
  echo "abigail-tools not installed: the ABI is not compared with $baseline" >&2
  exit 77
fi
# The baseline holds the types as DWARF tells them: a library built without
# debug information, or for another architecture, has nothing to compare.
sections=$(objdump -h "$lib")
if ! grep -q ' \.debug_info ' <<<"$sections"; then
  echo "$lib has no debug information: the ABI is not compared" >&2
  exit 77
fi
current=$(mktemp)
trap 'rm -f "$current"' EXIT
abidw --exported-interfaces-only --headers-dir "$headers_dir" --drop-private-types \
  --no-corpus-path --no-comp-dir-path --short-locs "$lib" > "$current"
architecture() { grep -o "architecture='[^']*'" "$1" | head -1; }
if [ "$(architecture "$baseline")" != "$(architecture "$current")" ]; then
  echo "the baseline is of another architecture: the ABI is not compared" >&2
  exit 77
fi
# abidiff's status bits: 1 error, 2 usage, 4 a change, 8 an incompatible
# change. With added calls filtered out, any change left is to the baseline's.
set +e
abidiff --no-added-syms "$baseline" "$current"
rc=$?
set -e
if ((rc != 0)); then
  echo "error: the library's ABI differs from $baseline (abidiff status $rc)" >&2
  exit 1
fi
echo "ABI: everything in $(basename "$baseline") is unchanged" >&2
