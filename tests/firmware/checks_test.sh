#!/usr/bin/env bash
# The host-side decoders of tests/firmware/run-qemu (tests/firmware/checks.sh) on small
# fixtures: tables a boot in OVMF handed over (fixtures/), and records built here byte by byte.
# A decoder that misreads a field makes a firmware check pass or fail for the wrong reason.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/firmware/checks.sh
. "$here/checks.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
expect() {  # expect WHAT GOT WANTED
  if [[ $2 != "$3" ]]; then
    echo "checks_test: $1:"; echo "  got:    $2"; echo "  wanted: $3"
    failed=1
  fi
}

# --- the PTDT of an OVMF boot: an item record, then three device records ----------------
decode_ptdt "$here/fixtures/ovmf-ptdt.bin" "$tmp/records.txt"
expect "PTDT record kinds and lengths" "$(awk '{ print $1, $2 }' "$tmp/records.txt" | tr '\n' ';')" \
  "item length=78;device length=105;device length=62;device length=60;"
expect "PTDT item record" "$(sed -n 1p "$tmp/records.txt")" \
  "item length=78 revision=1 body=03000000020000001011121314151617202122232425262700000000000000000000000000005AA5 name=MemoryTraining"
expect "PTDT faulty device record" "$(sed -n 4p "$tmp/records.txt")" \
  "device length=60 revision=1 health=0 type=46B29808-06F0-4CA0-9F92-5C4967829278 data-offset=54 text=PciRoot(0x0) data=BAD000030002"
# The stamp at data offset +1, +9, +17 of the board-health record (unaligned fields).
expect "board-health stamp" "$ptdt_health_count $ptdt_health_average $ptdt_health_last $ptdt_health_ok" \
  "2 6934540175 7938629022 1"
# A table cut short: the decoder stops at the record that does not fit, reading nothing past.
head -c 150 "$here/fixtures/ovmf-ptdt.bin" > "$tmp/short.bin"
decode_ptdt "$tmp/short.bin" "$tmp/short.txt"
expect "PTDT cut after its first device record" "$(awk '{ print $1 }' "$tmp/short.txt" | tr '\n' ';')" "item;device;"

# --- SMBIOS: the driver's records with handles replaced by what they point to ------------
smbios_ours "$here/fixtures/ovmf-smbios.bin" > "$tmp/ours.txt"
expect "processor record links" "$(grep -o 'L1=.*L3=type7:L3 Cache' "$tmp/ours.txt")" \
  "L1=type7:L1 Cache L2=type7:L2 Cache L3=type7:L3 Cache"
expect "records kept, in order" "$(awk '{ print $1 }' "$tmp/ours.txt" | tr '\n' ' ')" "221 221 4 7 7 7 "
# Only the handles differ between two tables: a copy with every handle moved by 0x100 gives
# the same lines. Here: the processor record's L2 handle pointed elsewhere must show.
dmidecode --from-dump "$here/fixtures/ovmf-smbios.bin" -u >/dev/null 2>&1 ||
  { echo "checks_test: dmidecode cannot read the fixture"; exit 1; }
python3 - "$here/fixtures/ovmf-smbios.bin" "$tmp/moved.bin" <<'EOF'
import sys
b = bytearray(open(sys.argv[1], 'rb').read())
# The table follows the 32-byte dump header; find the U3E1 type 4 record and point its L2
# handle (offset 0x1C) at the L1 cache record's handle.
i = 0x20
handles = {}
while i < len(b):
    t, n = b[i], b[i + 1]
    j = i + n
    while b[j:j + 2] != b'\0\0':
        j += 1
    strings = bytes(b[i + n:j])
    if t == 7 and strings.startswith(b'L1 Cache'):
        handles['L1'] = b[i + 2:i + 4]
    if t == 4 and strings.startswith(b'U3E1'):
        b[i + 0x1C:i + 0x1E] = handles['L1']
    if t == 127:
        break
    i = j + 2
open(sys.argv[2], 'wb').write(b)
EOF
expect "a wrong cache link shows" "$(smbios_ours "$tmp/moved.bin" | grep -o 'L1=.*L3=type7:L3 Cache')" \
  "L1=type7:L1 Cache L2=type7:L1 Cache L3=type7:L3 Cache"

# --- CPER: a record of 200 + 30 bytes as the hardware-error writer lays it out ----------
{
  printf '\x0f\x00\x00\x00'                                  # efivarfs: attributes 0xF
  printf 'CPER\x01\x01\xff\xff\xff\xff\x01\x00'              # signature, revision, end, 1 section
  printf '\x03\x00\x00\x00\x01\x00\x00\x00\xe6\x00\x00\x00'  # severity 3, valid 1, length 230
  printf '\x09\x07\x0e\x00\x05\x03\x18\x15'                  # 2024-03-05 14:07:09
  head -c 48 /dev/zero                                       # platform, partition, creator ID
  printf '\x66\xa4\x61\x3d\x40\xab\x9a\x40\xa6\x98\xf3\x62\xd4\x64\xb3\x8f'  # boot error
  printf '\x02\x00\x00\x00\x00\x00\x00\x00'                  # record ID 2
  head -c 24 /dev/zero                                       # flags, persistence, reserved
  printf '\xc8\x00\x00\x00\x1e\x00\x00\x00\x00\x01\x00\x00\x01\x00\x00\x00'  # 200, 30, rev, primary
  printf '\x08\x98\xb2\x46\xf0\x06\xa0\x4c\x9f\x92\x5c\x49\x67\x82\x92\x78'  # section type
  head -c 70 /dev/zero                                       # FRU, severity, text, body
} > "$tmp/HwErrRec0002.bin"
expect "CPER record decoded" "$(decode_cper "$tmp/HwErrRec0002.bin")" \
  "attributes=0xF signature=43504552 revision=0x0101 signature-end=0xFFFFFFFF sections=1 record-length=230 size=230 record-id=2 section-offset=200 section-length=30 section-type=46B29808-06F0-4CA0-9F92-5C4967829278 timestamp=$(date -u -d '2024-03-05 14:07:09' +%s) notification=3D61A466-AB40-409A-A698-F362D464B38F"
head -c 150 "$tmp/HwErrRec0002.bin" > "$tmp/short-cper.bin"
expect "CPER record too short" "$(decode_cper "$tmp/short-cper.bin")" "malformed: 146 bytes"

# --- /proc/mtrr as base, size in bytes and type ---------------------------------------------
expect "/proc/mtrr" "$(proc_mtrr_pairs < "$here/fixtures/proc-mtrr.txt" | tr '\n' ';')" \
  "0x4000000000 274877906944 0;0x80000000 2147483648 0;0xE000000000 137438953472 0;"
expect "/proc/mtrr sizes in KB and write-back" \
  "$(printf 'reg00: base=0x000c0000 (    0MB), size=  256KB, count=1: write-back\n' | proc_mtrr_pairs)" \
  "0xC0000 262144 6"

# --- files from the guest: decoded only when size and hash are what the guest announced ---
printf 'platform\x00table' > "$tmp/sent.bin"
{
  echo "[guest:file T] begin"
  base64 "$tmp/sent.bin" | sed 's/^/[guest:b64 T] /'
  echo "[    1.5] a kernel message between the lines"
  echo "[guest:file T] end size=$(stat -c %s "$tmp/sent.bin") sha256=$(sha256sum "$tmp/sent.bin" | cut -d' ' -f1)"
} > "$tmp/console.log"
guest_file "$tmp/console.log" T "$tmp/got.bin"
expect "guest file decoded" "$?:$(cmp -s "$tmp/sent.bin" "$tmp/got.bin" && echo same)" "0:same"
sed -i 's/^\(\[guest:b64 T\] \)./\1A/' "$tmp/console.log"
guest_file "$tmp/console.log" T "$tmp/got.bin"
expect "a damaged guest file is refused" "$?" "1"
guest_file "$tmp/console.log" missing "$tmp/got.bin"
expect "a file the guest never sent" "$?" "1"

# --- the simulated boot's inputs: boot times and the loader's block put into a scenario -----
# The list of boot times replaces the scenario's, whether written on one line or several; the
# rest of the file stays as it was.
printf '{\n  "acpi": {\n    "os_loader_start_ns": [\n      6000000000,\n      8000000000\n    ],\n    "fpdt": true\n  },\n  "hobs": [\n    {"guid": "X"}\n  ]\n}\n' > "$tmp/multi.json"
expect "boot times over a list of several lines" "$(with_boot_times "1, 2" "$tmp/multi.json" | tr -d ' \n')" \
  '{"acpi":{"os_loader_start_ns":[1,2],"fpdt":true},"hobs":[{"guid":"X"}]}'
printf '{"a": 1,\n "os_loader_start_ns": [5], "b": 2}\n' > "$tmp/one.json"
expect "boot times over a list on one line" "$(with_boot_times "7" "$tmp/one.json")" \
  '{"a": 1,
 "os_loader_start_ns": [7], "b": 2}'
expect "the loader's block first in the HOB list" \
  "$(with_hob 3B682D57-D402-40A6-B134-A0C4F6311D09 0100000000000000 "$tmp/multi.json" | tr -d ' \n' | grep -o '"hobs":.*')" \
  "\"hobs\":[{\"guid\":\"3B682D57-D402-40A6-B134-A0C4F6311D09\",\"comment\":\"theloader'saperture-configblock\",\"payload\":\"0100000000000000\"},{\"guid\":\"X\"}]}"

# --- processor 0's variable MTRRs of a boot report, in /proc/mtrr's form ------------------
cat > "$tmp/report.txt" <<'REPORT'
MTRRs before Ready to Boot
  processors 0-1:
    variable registers (8 pairs, 1 in use):
      reg00: base=0x080000000 ( 2048MB), size= 2048MB, count=1: uncachable
MTRRs after Ready to Boot
  processor 0:
    variable registers (8 pairs, 2 in use):
      reg00: base=0x080000000 ( 2048MB), size= 2048MB, count=1: uncachable
      reg01: base=0x4000000000 (262144MB), size=262144MB, count=1: uncachable
  processor 1:
    variable registers (8 pairs, 0 in use):
      reg00: base=0x0c0000000 ( 3072MB), size= 1024MB, count=1: write-back

Telemetry
      reg05: base=0x000000000 (    0MB), size=    1MB, count=1: write-back
REPORT
expect "processor 0's registers after Ready to Boot" "$(report_mtrr_listing "$tmp/report.txt" | cut -c1-40 | tr '\n' ';')" \
  "reg00: base=0x080000000 ( 2048MB), size=;reg01: base=0x4000000000 (262144MB), siz;"

((failed)) && exit 1
echo "checks_test: the run-qemu decoders read every fixture as expected"
