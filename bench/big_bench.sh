#!/usr/bin/env bash
# Builds an archive of 2,000 files / 500 MB from a folder and unpacks it
# again, and prints each step's time as a ratio to cp of the same bytes in
# the same run. The steps take turns with cp, and each keeps its fastest of
# five runs, so that load from elsewhere hits all of them alike.
# Goal: at most 1.3x.
#
#   bench/big_bench.sh [build dir] [files] [bytes]
# The build dir defaults to build/bench-big (configured here, Release).
# Work files go to $TMPDIR (about 2 GB while it runs).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/bench-big}
files=${2:-2000}
bytes=${3:-500000000}
reps=5

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPELKFS_BUILD_TESTS=OFF -DPELKFS_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target big_tool_bench -j2 >/dev/null
tool=$build/bench/big_tool_bench

work=$(mktemp -d "${TMPDIR:-/tmp}/big_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
"$tool" gen "$work/src" "$files" "$bytes"
# The list stays out of the folder while cp runs, so cp gets the same bytes.
mv "$work/src/~list" "$work/list"

# timed <command...>: seconds the command took, outputs cleaned beforehand.
timed() {
  rm -rf "$work/out" "$work/copy"
  # Like cp's copy, a build writes a new archive, not over an old one.
  [ "$1" != build_archive ] || rm -f "$work/a.big"
  mkdir "$work/out"
  sync
  local t0 t1
  t0=$(date +%s.%N)
  "$@"
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
}
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }

cp_files() { cp -r "$work/src" "$work/copy"; }
build_archive() {
  cp "$work/list" "$work/src/~list"
  "$tool" build "$work/src" "$work/a.big"
  rm "$work/src/~list"
}
unpack_archive() { "$tool" unpack "$work/a.big" "$work/out"; }

t_cp="" t_build="" t_unpack=""
timed build_archive >/dev/null  # warm the page cache and make a.big
for _ in $(seq "$reps"); do
  t_cp=$(min "$t_cp" "$(timed cp_files)")
  t_build=$(min "$t_build" "$(timed build_archive)")
  t_cp=$(min "$t_cp" "$(timed cp_files)")
  t_unpack=$(min "$t_unpack" "$(timed unpack_archive)")
done

echo "files: $files  bytes: $bytes  archive: $(stat -c %s "$work/a.big") bytes"
printf "cp -r of the files   %8.3f s\n" "$t_cp"
printf "build from folder    %8.3f s   ratio %.2fx\n" "$t_build" "$(awk -v a="$t_build" -v b="$t_cp" 'BEGIN { print a / b }')"
printf "unpack into folder   %8.3f s   ratio %.2fx\n" "$t_unpack" "$(awk -v a="$t_unpack" -v b="$t_cp" 'BEGIN { print a / b }')"
