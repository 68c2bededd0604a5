#!/usr/bin/env bash
# Builds one small project with a precompiled header in two folders, one after the other, through
# the tree's compiler launcher and with one compiler cache, set up as the tree's scripts set it up
# for every checkout. The second folder must build (the compiler crashes on a set made for another
# folder's paths) and its precompiled set must be its own, not the first folder's handed back.
# Usage: pch-per-folder.sh <source tree> <small project>
set -euo pipefail
tree=$1 project=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=/dev/null
source "$tree/scripts/common.sh"
export CCACHE_DIR=$work/cache
unset CCACHE_DISABLE CCACHE_RECACHE

build() {
  local checkout=$1
  mkdir -p "$checkout"
  cp -r "$project/." "$checkout/src"
  # Each checkout shares objects with the others relative to its own folder, as scripts/common.sh
  # sets it for the checkout it lives in.
  CCACHE_BASEDIR=$checkout cmake -S "$checkout/src" -B "$checkout/build" -G Ninja \
    -DCMAKE_CXX_COMPILER_LAUNCHER="$tree/scripts/compile" >/dev/null
  CCACHE_BASEDIR=$checkout cmake --build "$checkout/build"
}

precompiled_set() {
  find "$1/build" -name 'cmake_pch.hxx.gch' | head -n1
}

build "$work/first"
build "$work/second"
first=$(precompiled_set "$work/first")
second=$(precompiled_set "$work/second")
[[ -n $first && -n $second ]] || { echo "no precompiled set was made"; exit 1; }
if cmp -s "$first" "$second"; then
  echo "the second folder's precompiled set is a copy of the first folder's"
  exit 1
fi
if grep -qF "$work/first" "$second"; then
  echo "the second folder's precompiled set names the first folder"
  exit 1
fi
"$work/second/build/probe"
echo "each folder made its own precompiled set"
