#!/usr/bin/env bash
# Verifies the service's systemd units as configured for a system install. The programs are not
# installed where the units name them, so a copy of each unit names the build's programs instead.
# Usage: verify-units.sh <configured packaging folder> <system prefix> <build folder>
set -euo pipefail
packaging=$1 prefix=$2 build=$3
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed here; skipping"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for unit in app.brenmoralix.daemon.service app.brenmoralix.simmac.service; do
  sed -e "s|$prefix/Brenmoralix.app|$build/Brenmoralix.app|g" -e "s|$prefix/bin|$build/bin|g" \
    "$packaging/$unit" >"$work/$unit"
done
cd "$work"
# Warnings count as failures: systemd-analyze prints them and still exits 0 for some of them.
output=$(systemd-analyze verify ./app.brenmoralix.daemon.service ./app.brenmoralix.simmac.service 2>&1) || {
  echo "$output"
  exit 1
}
if [[ -n "$output" ]]; then
  echo "$output"
  exit 1
fi
# The service is bounded in what it may take, and a kill is followed by its reset of the SMC.
for setting in TasksMax MemoryMax LimitNOFILE ExecStopPost; do
  if ! grep -q "^$setting=" ./app.brenmoralix.daemon.service; then
    echo "app.brenmoralix.daemon.service sets no $setting"
    exit 1
  fi
done
grep -q '^ExecStopPost=.*/BrenmoralixDaemon --reset-charging$' ./app.brenmoralix.daemon.service || {
  echo "app.brenmoralix.daemon.service does not reset the SMC after the service ends"
  exit 1
}
# A clean stop is for good (its factory reset is right); a restart stops the service with the signal
# that makes it leave the limit in force for the start that follows.
for setting in Restart=on-failure RestartKillSignal=SIGUSR2 SuccessExitStatus=75 RestartForceExitStatus=75; do
  if ! grep -qx "$setting" ./app.brenmoralix.daemon.service; then
    echo "app.brenmoralix.daemon.service does not set $setting"
    exit 1
  fi
done
echo "units verified"
