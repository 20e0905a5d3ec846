#!/usr/bin/env bash
# The board the driver is built for boots cleanly on its own scenario. The simulator attaches
# every device where the scenario says, so a board constant of the driver that disagrees with
# the board's JSON shows here: no settle wait, no POST codes, no capture (where the board's
# firmware offers the shared data area), no runtime window.
set -uo pipefail
exe=$1 scenario=$2
report=$(timeout 60 "$exe" boot "$scenario" 2>&1)
status=$?
fail() { echo "board_scenario: $scenario: $*"; echo "$report"; exit 1; }
((status == 0)) || fail "platinit-sim exited with status $status"
expect() { [[ "$report" == *"$1"* ]] || fail "the report does not say \"$1\""; }
expect "PlatformDriverEntry returned EFI_SUCCESS"
expect "ticks (more than 363)"
expect "0x00 at"
expect "0x7F at"
# A board whose firmware has no SharedDataAreaProtocol (q35 under OVMF) gets no capture.
if grep -q '"shared_data_area": false' "$scenario"; then
  expect "no SharedDataAreaProtocol: no capture"
else
  expect "(published)"
fi
expect "(EFI_MEMORY_RUNTIME) -> EFI_SUCCESS"
echo "board_scenario: $scenario boots cleanly"
