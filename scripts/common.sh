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

# brx_ctest <build-dir> [ctest args...]
# Runs the tests; when some fail, repeats why at the very end of the output, since a long run's own
# lines about a failure scroll away among a thousand passing tests and logs are often read from the end.
brx_ctest() {
  local dir=$1
  shift
  local status=0
  ctest --test-dir "$dir" --output-on-failure "$@" || status=$?
  if ((status != 0)); then
    echo "== why the failed tests failed"
    brx_failure_summary "$dir/Testing/Temporary/LastTest.log" | head -n 400 || true
  fi
  return "$status"
}

# brx_failure_summary <ctest's LastTest.log>
# For each failed test: its name, each assertion that failed with the lines right after it, and the
# last lines it wrote (a crash or a timeout leaves no assertion behind).
brx_failure_summary() {
  awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); n = 0; inout = 0; next }
    /^Output:$/ { inout = 1; next }
    inout && /^-+$/ && n == 0 { next }
    /^<end of output>$/ { inout = 0; next }
    inout { out[n++] = $0; next }
    /^Test Failed/ || /^\*\*\*(Timeout|Exception)/ || /^Test time.*\*\*\*/ {
      if (name == "" || reported[name]++) next
      print "-- " name
      after = 0; shown = 0
      for (i = 0; i < n; i++) {
        if (out[i] ~ /: Failure$/ || out[i] ~ /^\[  FAILED  \]/) after = 8
        if (after > 0 && shown < 60) { print "   " out[i]; after--; shown++ }
      }
      print "   ... its last lines:"
      for (i = (n > 15 ? n - 15 : 0); i < n; i++) print "   " out[i]
    }
  ' "$1"
}
