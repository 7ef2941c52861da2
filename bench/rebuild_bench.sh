#!/usr/bin/env bash
# One archive of about 500 MB, rebuilt because one file in it grows, beside
# cp of that archive in the same run (best of five each, taking turns).
#
#   bench/rebuild_bench.sh [build dir] [bytes]
# The build dir defaults to build/bench-run (configured here, Release).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/bench-run}
bytes=${2:-500000000}
reps=5

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELKFS_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target pelkFS pelkgen -j2 >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/rebuild_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
"$build/pelkgen" game --seed 3 --archives 1 --entries 2000 --bytes "$bytes" --compressed 0 >/dev/null
first=$("$build/pelkFS" -l game | awk '/^\[00\] / && !n++ { print substr($0, 6) }')
printf 'mountfs game\n-r %s, bigger.dat\n' "$first" > grow.pfs

timed() {
  sync
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
}
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }

t_cp="" t_ours=""
size=300000
for _ in $(seq "$reps"); do
  rm -f copy.big
  t_cp=$(min "$t_cp" "$(timed cp game/zdata_00.big copy.big)")
  rm -f copy.big
  size=$((size + 1000))   # every run grows the file again
  head -c "$size" /dev/urandom > bigger.dat
  t_ours=$(min "$t_ours" "$(timed "$build/pelkFS" grow.pfs)")
done
echo "archive: $(stat -c %s game/zdata_00.big) bytes"
printf "cp of the archive          %8.3f s\n" "$t_cp"
printf "rebuild, one file grown    %8.3f s   ratio %.2fx\n" "$t_ours" \
  "$(awk -v a="$t_ours" -v b="$t_cp" 'BEGIN { print a / b }')"
