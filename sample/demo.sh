#!/usr/bin/env bash
# The main job on the bundled sample data: generate a small game directory,
# list and repair it, compile the sample folder into a new file system and
# list it, then plan and run the sample script on it; then what the tool
# offers around a run: its history, the files it changed, its undo and a
# check that the directory is whole again. Works in build/demo.
#
#   sample/demo.sh [BUILD FOLDER]     (default: build/ci, as the README builds it)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$(cd "${1:-$root/build/ci}" && pwd)"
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

echo "### the sample script (replace, compressed add, extract, delete): planned, then run"
cp -r "$root/sample/mods" mods
mkdir out
cp -r game game.before
"$bin/pelkFS" -plan "$root/sample/demo.pfs"
"$bin/pelkFS" "$root/sample/demo.pfs"
"$bin/pelkFS" -l game
echo "### extracted: $(ls out)"

echo "### the record of the runs, and what the script changed against the copy taken before"
"$bin/pelkFS" -history game
"$bin/pelkFS" -diff game.before game || echo "### -diff: exit code $? (the directories differ)"

echo "### the script run undone: -check finds the directory whole, -diff finds nothing changed"
"$bin/pelkFS" -undo game
"$bin/pelkFS" -check game
"$bin/pelkFS" -diff game.before game
