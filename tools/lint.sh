#!/bin/sh
# Style and static checks over our own C++ (src, sim, tests, bench):
# clang-format in check mode, then clang-tidy with the root's .clang-tidy
# against the build's compile_commands.json. Fails on a difference or a
# finding.
# Usage: tools/lint.sh BUILD_DIR [FILE...]
#   Without files, every .cpp and .h under src, sim, tests and bench.
#   A header given alone is tidied through the .cpp of the same name (its
#   findings show through every file that includes it on a full run).
# JOBS (default 2) clang-tidy processes run at once.
set -eu
cd "$(dirname "$0")/.."
build=${1:?usage: tools/lint.sh BUILD_DIR [FILE...]}
shift
jobs=${JOBS:-2}
db="$build/compile_commands.json"
if [ ! -f "$db" ]; then
    echo "lint: $db is missing; configure first (cmake --preset default)" >&2
    exit 2
fi

list=$(mktemp "${TMPDIR:-/tmp}/quarbsl-lint.XXXXXX")
trap 'rm -f "$list" "$list.tidy" "$list.failed"' EXIT
if [ $# -eq 0 ]; then
    git ls-files -- 'src/*.cpp' 'src/*.h' 'sim/*.cpp' 'sim/*.h' 'tests/*.cpp' 'tests/*.h' \
        'bench/*.cpp' 'bench/*.h' > "$list"
else
    for f in "$@"; do
        [ -f "$f" ] || { echo "lint: no such file: $f" >&2; exit 2; }
        echo "$f"
    done > "$list"
fi

status=0
echo "lint: clang-format over $(wc -l < "$list") files"
xargs clang-format --dry-run --Werror < "$list" || status=1

# The translation units to tidy: the listed .cpp files that the build
# compiles, and for a listed header the .cpp beside it.
root=$(pwd)
sed -n -e 's/\.cpp$/.cpp/p' -e 's/\.h$/.cpp/p' "$list" | sort -u | while read -r f; do
    grep -q "\"file\": \"$root/$f\"" "$db" && echo "$f"
done > "$list.tidy" || true
count=$(wc -l < "$list.tidy")
echo "lint: clang-tidy over $count translation units, $jobs at a time"
if [ "$count" -gt 0 ]; then
    # clang-tidy reports "N warnings generated." for every system-header
    # warning it suppresses; only the findings are worth reading. The
    # pipeline hides xargs' status, so a failure leaves a mark in a file.
    { xargs -P "$jobs" -n 1 clang-tidy -p "$build" --quiet < "$list.tidy" 2>&1 ||
        echo failed > "$list.failed"; } | grep --line-buffered -v '^[0-9]* warnings\? generated\.$' || true
    if [ -f "$list.failed" ]; then status=1; fi
fi
exit $status
