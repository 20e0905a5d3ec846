#!/usr/bin/env bash
# The reference board's SMBIOS table as the OS sees it, read by the distribution's dmidecode:
# `platinit-sim boot --smbios-dump` writes it, `dmidecode --from-dump` must decode it without
# a complaint and print exactly the expectation kept beside this script, which was written by
# hand from the board's HOBs and the firmware's records in scenarios/reference.json.
set -uo pipefail
sim=$1
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "dmidecode_reference: $*"; exit 1; }
command -v dmidecode >/dev/null || fail "dmidecode is not installed (scripts/setup installs it)"

"$sim" boot --smbios-dump "$tmp/one.bin" >/dev/null || fail "platinit-sim boot exited with $?"
dmidecode --from-dump "$tmp/one.bin" >"$tmp/decoded.txt" 2>&1 ||
  fail "dmidecode exited with $?: $(cat "$tmp/decoded.txt")"
complaint=$(grep -inE 'invalid|truncat|bad index|out of spec|wrong|checksum|not fully supported|unknown type|overrun' \
  "$tmp/decoded.txt" | grep -v 'Speed: Unknown')
[[ -z $complaint ]] || fail "dmidecode complains: $complaint"
diff -u "$here/reference-dmidecode.txt" \
  <(sed "s|from file $tmp/one.bin\.\$|from file DUMP.|" "$tmp/decoded.txt") ||
  fail "the decoded table differs from $here/reference-dmidecode.txt (- expected, + decoded)"

# With --boots the last boot's table is written. The second boot takes the LAN PHY version
# from the variable the first one saved, which keeps only its low byte: build 0x15A3 becomes
# 0x00A3, one byte of the table (0x15, octal 25, to 0), and nothing else differs.
"$sim" boot --boots 2 --smbios-dump "$tmp/two.bin" >/dev/null || fail "--boots 2 exited with $?"
changed=$(cmp -l "$tmp/one.bin" "$tmp/two.bin" | awk '{print $2 "->" $3}' | paste -sd' ')
[[ $changed == "25->0" ]] || fail "--boots 2: bytes changed from the first boot's table: '$changed'"

# No table, no file: a board without the protocol is refused with status 2.
echo '{"firmware": {"smbios": false}}' >"$tmp/none.json"
message=$("$sim" boot "$tmp/none.json" --smbios-dump "$tmp/none.bin" 2>&1 >/dev/null)
status=$?
((status == 2)) || fail "no SMBIOS protocol: status $status, expected 2"
[[ $message == *"--smbios-dump $tmp/none.bin: the board has no EFI_SMBIOS_PROTOCOL: no table"* ]] ||
  fail "no SMBIOS protocol: message '$message'"
[[ ! -e $tmp/none.bin ]] || fail "no SMBIOS protocol: a dump was written"
echo "dmidecode_reference: the reference table decodes as expected"
