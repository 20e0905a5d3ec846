#!/usr/bin/env bash
# Checks the headers of PlatInitDxe.efi the way a firmware loader will see them: a PE32+
# image for x86-64, subsystem EFI boot-service driver, nothing imported (there is no loader of
# imports in firmware), a base-relocation table (the image is loaded at whatever address the
# firmware's pool gives), and the entry point at PlatformDriverEntry (located through the
# linker's map, since the image carries no symbols).
#
#   check_image.sh IMAGE MAP LLVM_READOBJ LLVM_OBJDUMP
set -uo pipefail
image=$1 map=$2 readobj=$3 objdump=$4

failures=0
pass() { echo "ok:   $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

headers=$("$readobj" --file-headers "$image" 2>&1) || { echo "FAIL: cannot read $image"; echo "$headers"; exit 1; }
# Value of a "Key: value" line of the header dump (first match).
field() { awk -v k="$1" '$1 == k":" { print $2; exit }' <<<"$headers"; }
hex() { printf '%d' "$1" 2>/dev/null || echo -1; }

[[ $(field Magic) == 0x20B ]] && pass "PE32+ (optional header magic 0x20B)" ||
  fail "optional header magic is $(field Magic), not 0x20B (PE32+)"

grep -q 'Machine: IMAGE_FILE_MACHINE_AMD64 (0x8664)' <<<"$headers" && pass "machine AMD64" ||
  fail "machine is not AMD64: $(grep 'Machine:' <<<"$headers")"

grep -q 'Subsystem: .*(0xB)$' <<<"$headers" && pass "subsystem 11 (EFI boot-service driver)" ||
  fail "subsystem is not 11 (EFI boot-service driver): $(grep 'Subsystem:' <<<"$headers")"

import_size=$(hex "$(field ImportTableSize)")
iat_size=$(hex "$(field IATSize)")
delay_size=$(hex "$(field DelayImportDescriptorSize)")
imports=$("$readobj" --coff-imports "$image" 2>&1 | grep -cE '^ *(Import|DelayImport) \{')
if [[ $import_size -eq 0 && $iat_size -eq 0 && $delay_size -eq 0 && $imports -eq 0 ]]; then
  pass "no import table"
else
  fail "imports present (import table $import_size bytes, IAT $iat_size, delay-load $delay_size, $imports imported modules)"
fi

reloc_size=$(hex "$(field BaseRelocationTableSize)")
reloc_entries=$("$readobj" --coff-basereloc "$image" 2>&1 | grep -c 'Type: DIR64')
stripped=$(grep -c 'IMAGE_FILE_RELOCS_STRIPPED' <<<"$headers")
if [[ $reloc_size -gt 0 && $reloc_entries -gt 0 && $stripped -eq 0 ]]; then
  pass "base-relocation table present ($reloc_size bytes, $reloc_entries DIR64 entries)"
else
  fail "no usable base-relocation table (size $reloc_size, $reloc_entries DIR64 entries, relocs-stripped flag $stripped)"
fi

entry_rva=$(hex "$(field AddressOfEntryPoint)")
image_base=$(hex "$(field ImageBase)")
symbol_va=$(awk '$2 == "PlatformDriverEntry" { print "0x" $3; exit }' "$map" 2>/dev/null)
if [[ -z $symbol_va ]]; then
  fail "PlatformDriverEntry not found in the link map $map"
elif [[ $((image_base + entry_rva)) -ne $(hex "$symbol_va") ]]; then
  fail "entry point RVA $(printf '0x%X' "$entry_rva") is not PlatformDriverEntry ($symbol_va)"
else
  # The entry must also lie in an executable section; llvm-objdump disassembles from it.
  # Its output is taken whole before it is searched: a grep that stops at the first match
  # would leave llvm-objdump writing into a closed pipe.
  start=$(printf '0x%X' $((image_base + entry_rva)))
  if ! code=$("$objdump" -d --start-address="$start" --stop-address=$((image_base + entry_rva + 16)) \
                "$image" 2>&1); then
    fail "llvm-objdump cannot disassemble from the entry point $start: $code"
  elif grep -qE '^ *[0-9a-f]+:' <<<"$code"; then
    pass "entry point is PlatformDriverEntry (RVA $(printf '0x%X' "$entry_rva")), in code"
  else
    fail "entry point $start does not disassemble as code"
  fi
fi

if [[ $failures -ne 0 ]]; then
  echo "$image: $failures check(s) failed"
  exit 1
fi
echo "$image: a PE32+ EFI boot-service driver for x86-64"
