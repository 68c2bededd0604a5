#!/usr/bin/env bash
# Validates the desktop entry that a system install puts in the applications menu, and checks that
# the icon it names is in the icon theme's folders beside it.
# Usage: validate-desktop-entry.sh <desktop entry> <icons folder>
set -euo pipefail
entry=$1 icons=$2
if ! command -v desktop-file-validate >/dev/null; then
  echo "desktop-file-validate is not installed here; skipping"
  exit 77
fi
# Warnings count as failures: desktop-file-validate prints them and still exits 0.
output=$(desktop-file-validate --no-hints "$entry" 2>&1) || { echo "$output"; exit 1; }
if [[ -n "$output" ]]; then
  echo "$output"
  exit 1
fi
icon=$(sed -n 's/^Icon=//p' "$entry")
[[ -n "$icon" && "$icon" != */* ]] || { echo "the entry names no icon of the theme: '$icon'"; exit 1; }
found=$(find "$icons/hicolor" -name "$icon.svg" -o -name "$icon.png" | head -n1)
[[ -n "$found" ]] || { echo "no icon $icon under $icons/hicolor"; exit 1; }
grep -q '^Exec=/' "$entry" || { echo "the entry's Exec is not an absolute path"; exit 1; }
echo "desktop entry valid, icon $found"
