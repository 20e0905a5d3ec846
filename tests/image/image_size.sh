#!/usr/bin/env bash
# The size of PlatInitDxe.efi against its budget of flash space in a firmware volume: fails
# when the image is larger than LIMIT bytes (64 KiB: the room for every subsystem), and
# prints where the bytes are: each section of the image and the largest functions. A
# function's size is the distance from its address in the link map to the next symbol's
# (the image carries no symbols); names are demangled when llvm-undname is found.
#
#   image_size.sh IMAGE MAP LLVM_READOBJ [LIMIT] [FUNCTIONS]
set -uo pipefail
image=$1 map=$2 readobj=$3 limit=${4:-65536} count=${5:-15}

size=$(stat -c %s "$image") || { echo "FAIL: cannot read $image"; exit 1; }

# Hexadecimal to decimal in any awk (mawk has no strtonum).
hex='function hex(s,  i, v) { s = tolower(s); sub(/^0x/, "", s); v = 0
       for (i = 1; i <= length(s); ++i) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
       return v }'

echo "Sections (virtual size, bytes in the file):"
"$readobj" --sections "$image" | awk "$hex"'
  $1 == "Name:" { name = $2 }
  $1 == "VirtualSize:" { virtual = hex($2) }
  $1 == "RawDataSize:" { printf "  %-8s %7d %7d\n", name, virtual, $2 }'

echo "Largest functions (bytes):"
undname=$(command -v llvm-undname || command -v "$(dirname "$readobj")/llvm-undname" || true)
# Code symbols of section 1 in address order, each ending where the next starts; the
# section's length ends the last one.
awk "$hex"'
  $1 ~ /^0001:/ && $3 == ".text" { sub(/H$/, "", $2); end = hex($2); next }
  $1 ~ /^0001:/ { sub(/^0001:/, "", $1); print hex($1), $2 }
  END { print end, "(end)" }' "$map" |
  sort -n -k1,1 | awk 'NR > 1 { print $1 - at, name } { at = $1; name = $2 }' |
  sort -rn | head -n "$count" |
  while read -r bytes name; do
    [[ -n $undname ]] && name=$("$undname" "$name" 2>/dev/null | sed -n 2p || echo "$name")
    printf "  %6d  %s\n" "$bytes" "${name:0:140}"
  done

if [[ $size -gt $limit ]]; then
  echo "FAIL: $image is $size bytes, above its budget of $limit bytes"
  exit 1
fi
echo "ok:   $image is $size bytes, within its budget of $limit bytes ($((limit - size)) to spare)"
