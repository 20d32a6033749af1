#!/usr/bin/env bash
# The build's layers: a folder's code sees its own folder and those below it,
# never one above. Compiles one-line probes with the include directories a
# library target gives its sources.
#   layering_check.sh COMPILER 'dir;dir;...' VISIBLE_HEADER HIDDEN_HEADER...
set -u
compiler=$1 dirs=$2 visible=$3
shift 3
flags=()
IFS=';' read -ra list <<< "$dirs"
for d in "${list[@]}"; do flags+=("-I$d"); done
probe() { echo "#include \"$1\"" | "$compiler" -std=c++20 -fsyntax-only "${flags[@]}" -x c++ - 2>/dev/null; }
if ! probe "$visible"; then
  echo "error: $visible is not reachable" >&2
  exit 1
fi
for hidden in "$@"; do
  if probe "$hidden"; then
    echo "error: $hidden is reachable from below" >&2
    exit 1
  fi
done
