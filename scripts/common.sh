# Shared by the scripts: where things are and how the tree is configured and built.
# shellcheck shell=bash
BRX_SOURCE_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BRX_BUILD_DIR=${BRX_BUILD_DIR:-$BRX_SOURCE_DIR/build}
BRX_JOBS=${BRX_JOBS:-$(nproc)}
# Lets ccache reuse objects between checkouts in different folders (CI builds a fresh clone).
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$BRX_SOURCE_DIR}
# Debug builds hash the working folder too unless told otherwise.
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# Precompiled headers: ccache hashes the precompiled set in place of the headers it holds, and takes
# it although it is newer than the compile that uses it started.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
# Room for both builds (plain and sanitizer) of a few checkouts.
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-12G}

# brx_configure <build-dir> [cmake args...]
brx_configure() {
  local dir=$1
  shift
  cmake -S "$BRX_SOURCE_DIR" -B "$dir" -G Ninja \
    -DCMAKE_CXX_COMPILER_LAUNCHER="$BRX_SOURCE_DIR/scripts/compile" "$@" >/dev/null
  # CMake's Ninja generator does not rerun moc for Qt classes added after the first configure
  # (new folders found by the configure step); dropping the stamps makes each target's moc step
  # look again. It reruns moc only where a header changed.
  find "$dir" -path '*_autogen/timestamp' -delete 2>/dev/null || true
}
