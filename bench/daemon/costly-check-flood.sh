#!/usr/bin/env bash
# The application's time to its first answer while clients of its own account hold the service's
# code check busy: 15 of them (one place of the account's waiting clients is left for the
# application) connect again and again from a copy of the application holding 25,000 extra files,
# more than a check reads, so that no verdict on it is kept and every connection costs a check. The
# application, checked once before, is timed from its start to the end of its first answer 16 times
# with no flood (the floor), then 16 times under the flood, in one run; min, median and max of each.
#
# Usage: bench/daemon/costly-check-flood.sh [BUILD_DIR] [TRIES (16)]
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
tries=${2:-16}
source "$(dirname "${BASH_SOURCE[0]}")/held-service.sh"
held_service_programs "$build"
held_service_machine
"$daemon" >/dev/null 2>&1 &
started $!
held_service_ready

# The costly copy: the application's signed bundle, with files its signature does not cover.
bundle=${client%/Contents/MacOS/*}
costly_bundle="$BRX_ROOT/costly/$(basename "$bundle")"
mkdir -p "$BRX_ROOT/costly"
cp -a "$bundle" "$costly_bundle"
costly="$costly_bundle/Contents/MacOS/$(basename "$client")"
for folder in 0 1 2 3 4; do
  mkdir -p "$costly_bundle/Contents/Resources/many/$folder"
  (cd "$costly_bundle/Contents/Resources/many/$folder" && seq 1 5000 | xargs touch)
done

first_answer_ms() {
  local start end
  start=$(date +%s%N)
  "$client" --ping 1 >/dev/null || { echo "the application got no answer" >&2; exit 1; }
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
summary() { sort -n | awk '{v[NR] = $1} END {printf "min %d ms, median %d ms, max %d ms", v[1], v[int((NR + 1) / 2)], v[NR]}'; }

first_answer_ms >/dev/null # checked once: its verdict is kept
alone=$(for ((i = 0; i < tries; i++)); do first_answer_ms; done | summary)

flood() { while :; do "$costly" --ping 1 >/dev/null 2>&1 || true; done; }
for ((i = 0; i < 15; i++)); do
  flood &
  started $!
done
sleep 3 # the flood fills the check's queue
flooded=$(for ((i = 0; i < tries; i++)); do first_answer_ms; done | summary)
echo "application's first answer, $tries tries each: no flood $alone; under a flood of costly code checks $flooded"
