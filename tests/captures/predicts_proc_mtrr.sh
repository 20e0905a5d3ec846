#!/usr/bin/env bash
# The q35 guest of the real-firmware run, captured inside the guest after the driver ran
# (tests/captures/q35-guest): its scenario, with the aperture-configuration block the test
# loader installs (scenarios/qemu-loader.json states it), booted by the driver built for q35,
# leaves the variable MTRRs the guest's /proc/mtrr listed (kept in the capture directory),
# as a set: which pair holds a range is the layout's own choice.
# Usage: predicts_proc_mtrr.sh PLATINIT-SIM SOURCE-DIR
set -uo pipefail
sim=$1 root=$2
# shellcheck source=tests/firmware/checks.sh
. "$root/tests/firmware/checks.sh"
fail() { echo "predicts_proc_mtrr: $*"; exit 1; }
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
read -r guid payload < <(tr -d ' \n' < "$root/scenarios/qemu-loader.json" |
  grep -o '"guid":"3B682D57-D402-40A6-B134-A0C4F6311D09","comment":"[^"]*","payload":"[0-9A-F]*"' |
  sed 's/"guid":"\([^"]*\)".*"payload":"\([^"]*\)"/\1 \2/')
[[ -n $guid ]] || fail "scenarios/qemu-loader.json states no aperture-configuration block"
with_hob "$guid" "$payload" "$root/tests/captures/q35-guest.json" > "$work/booted.json"
grep -q '"payload": "0100000000000000"' "$work/booted.json" || fail "the block did not go into the scenario"
"$sim" boot "$work/booted.json" > "$work/report.txt" 2>&1 || fail "the boot failed: $(tail -3 "$work/report.txt")"
expected=$(sed 's/^reg[0-9]*: //' "$root/tests/captures/q35-guest/proc/mtrr" | sort)
got=$(report_mtrr_listing "$work/report.txt" | sed 's/^reg[0-9]*: //' | sort)
[[ -n $expected ]] || fail "no /proc/mtrr in tests/captures/q35-guest"
if [[ $got != "$expected" ]]; then
  echo "predicts_proc_mtrr: the layout differs from the guest's /proc/mtrr"
  diff <(echo "$expected") <(echo "$got") | sed 's/^</  linux </; s/^>/  sim   >/'
  exit 1
fi
echo "predicts_proc_mtrr: the captured q35 guest's Ready-to-Boot layout is its /proc/mtrr ($(grep -c . <<< "$got") registers)"
