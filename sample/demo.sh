#!/usr/bin/env bash
# The main job on the bundled sample data: generate a small game directory,
# list and repair it, compile the sample folder into a new file system and
# list it, then run the sample script on it. Works in build/demo.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${1:-$root/build/default}"
work="$root/build/demo"
rm -rf "$work" && mkdir -p "$work" && cd "$work"

echo "### generated game directory: -l and -fix"
"$bin/pelkgen" generated --seed 1 --archives 3 --entries 40 --bytes 2000000 >/dev/null
"$bin/pelkFS" -l generated
"$bin/pelkFS" -fix generated

echo "### -c of the sample folder into a new file system, then -l"
mkdir game
"$bin/pelkFS" -c "$root/sample/files" game
"$bin/pelkFS" -l game

echo "### the sample script (replace, compressed add, extract, delete)"
cp -r "$root/sample/mods" mods
mkdir out
"$bin/pelkFS" "$root/sample/demo.pfs"
"$bin/pelkFS" -l game
echo "### extracted: $(ls out)"
