#!/usr/bin/env bash
# The ACPI tables the OS finds, written with `platinit-sim boot --acpi-dump`, read by the
# distribution's iasl: every table (the telemetry table and the root tables among them)
# disassembles with no checksum or length complaint, on the reference board (an XSDT) and on
# a board whose RSDP has an RSDT only. iasl does not read an RSDP file; its checksums are the
# ACPI model's tests'.
#
#   iasl_tables.sh PLATINIT_SIM SOURCE_DIR
set -uo pipefail
sim=$1 source=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "iasl_tables: $*"; exit 1; }
command -v iasl >/dev/null || fail "iasl is not installed (scripts/setup installs acpica-tools)"

check_board() {
  local name=$1 scenario=$2 root=$3 dir="$tmp/$1"
  "$sim" boot $scenario --acpi-dump "$dir" >/dev/null || fail "$name: platinit-sim boot exited with $?"
  for table in ptdt "$root" facp dsdt fpdt; do
    [[ -f $dir/$table.dat ]] || fail "$name: no $table.dat in $(ls "$dir" | paste -sd' ')"
  done
  for file in "$dir"/*.dat; do
    [[ $(basename "$file") == rsdp.dat ]] && continue
    (cd "$dir" && iasl -d "$(basename "$file")") >"$file.log" 2>&1 ||
      fail "$name: iasl -d $(basename "$file") exited with $?: $(cat "$file.log")"
    complaint=$(grep -ihE 'checksum|too long|too short|length|not contain a valid|error|warning' \
      "$file.log" | grep -v "^Input file .*, Length 0x")
    [[ -z $complaint ]] || fail "$name: iasl -d $(basename "$file") complains: $complaint"
    dsl=${file%.dat}.dsl
    [[ -s $dsl ]] || fail "$name: iasl wrote no $dsl"
    grep -q 'Incorrect checksum' "$dsl" && fail "$name: $dsl marks a wrong checksum"
  done
  grep -q 'Signature : "PTDT"' "$dir/ptdt.dsl" || fail "$name: ptdt.dsl has no PTDT signature"
  grep -q 'Asl Compiler ID : "MSFT"' "$dir/ptdt.dsl" || fail "$name: ptdt.dsl: creator is not MSFT"
  grep -qi "Signature : \"${root^^}\"" "$dir/$root.dsl" || fail "$name: $root.dsl is not the root"
}

check_board reference "" xsdt
check_board rsdt-only "$source/scenarios/edge-rsdt-only.json" rsdt
[[ -f $tmp/rsdt-only/xsdt.dat ]] && fail "rsdt-only: an XSDT beside a revision-0 RSDP"
echo "iasl_tables: every table disassembles cleanly on both boards"
