# The checks of tests/firmware/run-qemu on what the Linux guest found and handed over: SMBIOS
# records, the PTDT table, the hardware-error and board-health variables, the TPM event log and
# PCR 7, /proc/mtrr, and how two boots on one store relate. Sourced by run-qemu, which
# defines check, say, loader_field, guest_section and the run's settings.

# ---------------------------------------------------------------------------------------
# Files from the guest and their bytes

# guest_file LOG NAME OUT: decodes the file the guest sent as NAME; fails when it is missing
# or its size or SHA-256 is not what the guest announced.
guest_file() {
  local log=$1 name=$2 out=$3 end size hash
  end=$(grep -a "^\[guest:file $name\] end " "$log" | tail -1)
  [[ -n $end ]] || return 1
  grep -a "^\[guest:b64 $name\] " "$log" | sed "s/^\[guest:b64 $name\] //" | base64 -d > "$out" 2>/dev/null ||
    return 1
  size=$(sed 's/.* size=\([0-9]*\).*/\1/' <<< "$end")
  hash=$(sed 's/.* sha256=\([0-9a-f]*\).*/\1/' <<< "$end")
  [[ $(stat -c %s "$out") == "$size" && $(sha256sum "$out" | cut -d' ' -f1) == "$hash" ]]
}

# bytes_load FILE: the file's bytes as two-digit hexadecimal words in BYTES.
BYTES=()
bytes_load() { read -r -a BYTES <<< "$(od -An -v -tx1 "$1" | tr '\n' ' ')"; }
# le OFFSET WIDTH: the little-endian number at OFFSET of BYTES, in decimal.
le() {
  local v=0 i
  for ((i = $2 - 1; i >= 0; i--)); do v=$(((v << 8) | 0x${BYTES[$1 + i]:-00})); done
  echo "$v"
}
# hex_at OFFSET COUNT: the bytes as upper-case hexadecimal, in order.
hex_at() { local IFS=; echo "${BYTES[*]:$1:$2}" | tr a-f A-F; }
# guid_at OFFSET: the 16 bytes as a GUID.
guid_at() {
  local b=("${BYTES[@]:$1:16}")
  echo "${b[3]}${b[2]}${b[1]}${b[0]}-${b[5]}${b[4]}-${b[7]}${b[6]}-${b[8]}${b[9]}-${b[10]}${b[11]}${b[12]}${b[13]}${b[14]}${b[15]}" |
    tr a-f A-F
}
# ucs2_at OFFSET LIMIT: the UCS-2 text at OFFSET up to its NUL (ASCII only), read below LIMIT.
ucs2_at() {
  local o=$1 text="" c
  while ((o + 1 < $2)); do
    c=$(le "$o" 2)
    ((c == 0)) && break
    text+=$(printf "\\x$(printf '%02x' $((c & 0x7F)))")
    o=$((o + 2))
  done
  echo "$text"
}

# ---------------------------------------------------------------------------------------
# SMBIOS: dmidecode's raw view of a table, one record a line

# smbios_records DUMP: "handle type data-bytes|string|string..." for each record, in order.
smbios_records() {
  dmidecode --from-dump "$1" -u 2>/dev/null | awk '
    function flush() { if (handle != "") print handle, type, data "|" strings; handle = "" }
    /^Handle 0x/ { flush(); handle = $2; sub(/,/, "", handle); type = $5; sub(/,/, "", type)
                   data = ""; strings = ""; state = ""; next }
    /Header and Data:/ { state = "data"; next }
    /Strings:/ { state = "strings"; next }
    state == "data" && /^\t\t[0-9A-F][0-9A-F]/ { line = $0; gsub(/[\t ]/, "", line); data = data line; next }
    state == "strings" && /^\t\t/ && !/^\t\t[0-9A-F][0-9A-F]( [0-9A-F][0-9A-F])*$/ {
      line = $0; sub(/^\t\t/, "", line); strings = strings "|" line; next }
    END { flush() }'
}

# The driver's records of one table, with handles replaced by what they point to, so that two
# tables with other handle numbers compare: type 4 records whose socket is "U3E1" (their cache
# fields become the referenced record's first string), the type 7 records they reference, and
# every type 221 record. Type 221 records come first in table order, then each processor.
smbios_ours() {  # smbios_ours DUMP
  smbios_records "$1" | awk '
    { handle[NR] = $1; type[NR] = $2; rest = $0; sub(/^[^ ]* [^ ]* /, "", rest); body[NR] = rest
      byhandle[$1] = NR }
    function field(d, off) { return substr(d, off * 2 + 3, 2) substr(d, off * 2 + 1, 2) }
    function named(h,  n, s) {
      if (h == "0000") return "none"
      n = byhandle["0x" h]; if (n == "") return "dangling:" h
      s = body[n]; sub(/^[^|]*\|\|/, "", s); sub(/\|.*/, "", s)
      return "type" type[n] ":" s
    }
    END {
      for (i = 1; i <= NR; i++) if (type[i] == 221) {
        d = body[i]; s = d; sub(/\|.*/, "", d); sub(/^[^|]*/, "", s)
        print "221 " substr(d, 1, 4) "hhhh" substr(d, 9) s
      }
      for (i = 1; i <= NR; i++) if (type[i] == 4 && index(body[i], "|U3E1") > 0) {
        d = body[i]; s = d; sub(/\|.*/, "", d); sub(/^[^|]*/, "", s)
        print "4 " substr(d, 1, 4) "hhhh" substr(d, 9, 44) " L1=" named(field(d, 26)) " L2=" named(field(d, 28)) \
              " L3=" named(field(d, 30)) " " substr(d, 65) s
        for (k = 26; k <= 30; k += 2) {
          h = field(d, k); n = byhandle["0x" h]
          if (h != "0000" && n != "") {
            c = body[n]; cs = c; sub(/\|.*/, "", c); sub(/^[^|]*/, "", cs)
            print "  7 " substr(c, 1, 4) "hhhh" substr(c, 9) cs
          }
        }
      }
    }'
}

check_smbios() {  # check_smbios LOG DIR
  local log=$1 dir=$2 ours links
  if ! guest_file "$log" smbios "$dir/smbios.bin"; then
    check fail "SMBIOS: the guest's table dump did not arrive intact"
    return
  fi
  ours=$(smbios_ours "$dir/smbios.bin")
  echo "$ours" > "$dir/smbios-ours.txt"
  echo "  SMBIOS records of the driver (handles replaced by what they point to):"
  echo "${ours:-    none}" | sed 's/^/    /'
  links=$(grep '^4 ' <<< "$ours" | head -1)
  if [[ $links == *' L1=type7:L1 Cache L2=type7:L2 Cache L3=type7:L3 Cache '* ]]; then
    check ok "SMBIOS: our type 4 record (U3E1) links its L1, L2 and L3 cache handles to our type 7 records"
  elif [[ -n $links ]]; then
    check fail "SMBIOS: our type 4 record's cache handles do not resolve to our type 7 records: $(grep -o 'L1=.* L3=[^ ]*' <<< "$links")"
  else
    check fail "SMBIOS: no type 4 record with socket U3E1 in the table the guest sees"
  fi
  local fvi
  fvi=$(guest_section "$log" dmi-221 | grep -c '^Handle 0x.*DMI type 221')
  if ((fvi >= 2)); then
    check ok "SMBIOS: dmidecode -t 221 -u in the guest shows $fvi type 221 records (the FVI hand-off block's and the platform record)"
  else
    check fail "SMBIOS: dmidecode -t 221 -u in the guest shows $fvi type 221 record(s), not the hand-off block's and the platform record"
  fi
  if [[ -z $sim_q35 ]]; then
    check fail "SMBIOS: platinit-sim for the q35 board is not available to compare with"
    return
  fi
  if ! scenario_states_hobs "$log"; then
    check fail "SMBIOS: scenarios/qemu-loader.json does not state the hand-off blocks the loader installed, so it cannot be compared"
    return
  fi
  if ! "$sim_q35" boot "$root/scenarios/qemu-loader.json" --smbios-dump "$dir/sim-smbios.bin" \
       > "$dir/sim-report.txt" 2>&1; then
    check fail "SMBIOS: platinit-sim boot scenarios/qemu-loader.json failed (see $dir/sim-report.txt)"
    return
  fi
  smbios_ours "$dir/sim-smbios.bin" > "$dir/sim-smbios-ours.txt"
  if [[ -n $ours ]] && diff -q "$dir/sim-smbios-ours.txt" "$dir/smbios-ours.txt" >/dev/null; then
    check ok "SMBIOS: the driver's records equal those of platinit-sim boot scenarios/qemu-loader.json"
  else
    check fail "SMBIOS: the driver's records differ from platinit-sim boot scenarios/qemu-loader.json:"
    diff "$dir/sim-smbios-ours.txt" "$dir/smbios-ours.txt" | sed 's/^/    /; s/^    </    sim  </; s/^    >/    guest >/'
  fi
}

# The scenario must state what the loader installs: its hand-off blocks, byte for byte.
scenario_states_hobs() {  # scenario_states_hobs LOG
  local loader scenario
  loader=$(sed -n 's/^platinit-loader: hob added [a-z-]* guid=\([0-9A-F-]*\) payload=\([0-9A-F]*\)$/\1 \2/p' "$1")
  scenario=$(tr -d ' \n' < "$root/scenarios/qemu-loader.json" |
               grep -o '"guid":"[0-9A-F-]*","comment":"[^"]*","payload":"[0-9A-F]*"' |
               sed 's/"guid":"\([^"]*\)".*"payload":"\([^"]*\)"/\1 \2/')
  [[ -n $loader && $loader == "$scenario" ]]
}

# ---------------------------------------------------------------------------------------
# The PTDT table

# What the loader gave: the telemetry block's element, the adapters' blocks, the FMP slot.
loader_hob_payload() { sed -n "s/^platinit-loader: hob added $2 guid=[0-9A-F-]* payload=//p" "$1" | head -1; }
loader_adapter_block() { sed -n "s/^platinit-loader: adapter $2 on .* block=\([0-9A-F]*\) install .*/\1/p" "$1" | head -1; }

# Decodes the table into DIR/ptdt-records.txt; sets ptdt_health_* from the board-health record.
ptdt_health_count="" ptdt_health_average="" ptdt_health_last="" ptdt_health_ok=""
decode_ptdt() {  # decode_ptdt FILE OUT
  local file=$1 out=$2 length offset type rlen data text i=0
  bytes_load "$file"
  length=$(le 4 4)
  offset=36
  : > "$out"
  while ((offset + 5 <= length && i < 64)); do
    type=$(le "$offset" 2) rlen=$(le $((offset + 2)) 2)
    ((rlen > 5 && offset + rlen <= length)) || break
    if ((type == 0)); then
      text=$(ucs2_at $((offset + 48)) $((offset + rlen)))
      echo "item length=$rlen revision=$(le $((offset + 4)) 1) body=$(hex_at $((offset + 8)) 40) name=$text" >> "$out"
    elif ((type == 1)); then
      data=$(le $((offset + 24)) 4)
      text=$(ucs2_at $((offset + 28)) $((offset + data)))
      echo "device length=$rlen revision=$(le $((offset + 4)) 1) health=$(le $((offset + 7)) 1) type=$(guid_at $((offset + 8))) data-offset=$data text=$text data=$(hex_at $((offset + data)) $((rlen - data)))" >> "$out"
      if [[ $(guid_at $((offset + 8))) == 93A41C2F-A09F-E7C2-AC1F-F2488F03EEC3 ]]; then
        ptdt_health_average=$(le $((offset + data + 1)) 8)
        ptdt_health_last=$(le $((offset + data + 9)) 8)
        ptdt_health_count=$(le $((offset + data + 17)) 2)
        ptdt_health_ok=$(le $((offset + 7)) 1)
      fi
    else
      echo "record type=$type length=$rlen" >> "$out"
    fi
    offset=$((offset + rlen)) i=$((i + 1))
  done
}

# The board-health values this boot must leave: count, average and last time, from the
# OS-loader StartImage times the loader stamped into the FBPT on every boot of the store.
expected_count="" expected_average="" expected_last=""
expect_board_health() {  # expect_board_health BOOT-NUMBER (1-based, every earlier one counted)
  local n=$1 k t a=0 log
  expected_count="" expected_average="" expected_last=""
  for ((k = 1; k <= n; k++)); do
    log=$work/boot-$k/console.log
    t=$(sed -n 's/^platinit-loader: fbpt os-loader-start-image=\([0-9]*\)$/\1/p' "$log" | tail -1)
    [[ -n $t ]] || return 1
    a=$((((k - 1) * a + t) / k))
  done
  expected_count=$n expected_average=$a expected_last=$t
}

check_ptdt() {  # check_ptdt LOG DIR BOOT-NUMBER
  local log=$1 dir=$2 n=$3 sum
  ptdt_health_count="" ptdt_health_average="" ptdt_health_last="" ptdt_health_ok=""
  if ! guest_file "$log" PTDT "$dir/PTDT.bin"; then
    check fail "ACPI: /sys/firmware/acpi/tables/PTDT is not in the guest"
    rm -f "$dir/PTDT.bin"
    check_ptdt_against_sim "$log" "$dir" "$n"
    return
  fi
  sum=$(od -An -v -tu1 "$dir/PTDT.bin" | awk '{ for (i = 1; i <= NF; i++) s += $i } END { print s % 256 }')
  if (cd "$dir" && iasl -d PTDT.bin > iasl.log 2>&1) && grep -q 'Signature : "PTDT"' "$dir/PTDT.dsl"; then
    if ((sum == 0)); then
      check ok "ACPI: PTDT in the guest ($(stat -c %s "$dir/PTDT.bin") bytes), checksum valid, disassembled by iasl -d (PTDT.dsl)"
    else
      check fail "ACPI: PTDT checksum invalid (byte sum $sum)"
    fi
  else
    check fail "ACPI: iasl -d could not disassemble PTDT ($(tail -2 "$dir/iasl.log" | tr '\n' ' '))"
  fi
  decode_ptdt "$dir/PTDT.bin" "$dir/ptdt-records.txt"
  echo "  PTDT records:"; sed 's/^/    /' "$dir/ptdt-records.txt"
  check_ptdt_against_sim "$log" "$dir" "$n"

  # What the loader's sources must have become: the telemetry block's element as an item
  # record, each adapter's block as a device record with the text of its path's first node,
  # the board-health placeholder replaced by the firmware image's slot.
  local telemetry element expected="" block name
  telemetry=$(loader_hob_payload "$log" telemetry)
  element=${telemetry:52}  # after the 26-byte prefix
  expected+="item length=$((8 + ${#element} / 2)) revision=1 body=${element:0:80} name=MemoryTraining"$'\n'
  local slot lut
  lut=$(sed -n 's/^platinit-loader: variable LastUpdateTime guid=[0-9A-F-]* data=\([0-9A-F]*\) write .*/\1/p' \
          "$work/boot-1/console.log" | head -1)
  slot="${lut}$(sed -n 's/^platinit-loader: firmware-management image-type=\([0-9A-F-]*\) install .*/\1/p' "$log" |
                  awk -F- '{ g = $1 $2 $3; printf "%s%s%s%s%s%s%s%s%s%s", substr(g,7,2), substr(g,5,2), substr(g,3,2), substr(g,1,2), substr(g,11,2), substr(g,9,2), substr(g,15,2), substr(g,13,2), $4, $5 }')"
  for name in board-health healthy-sata faulty-smbus; do
    block=$(loader_adapter_block "$log" "$name")
    [[ -n $block ]] || continue
    local data=${block:56} health=$((16#${block:6:2})) bt=${block:8:32}
    [[ $name == board-health ]] && data="${data:0:38}$slot"  # 19 stamped bytes, then the slot
    local text="PciRoot(0x0)" t=$(( (12 + 1) * 2 ))
    expected+="device length=$((28 + t + ${#data} / 2)) revision=1 health=$health type=$(BYTES=($(sed 's/../& /g' <<< "$bt")); guid_at 0) data-offset=$((28 + t)) text=$text data=$data"$'\n'
  done
  # The stamped board-health fields and its health flag are judged below, on their own.
  local got
  got=$(sed -E '/type=93A41C2F/{s/ health=[01] / health=* /; s/data=(..)[0-9A-F]{36}/data=\1<stamp>/}' "$dir/ptdt-records.txt")
  expected=$(sed -E '/type=93A41C2F/{s/ health=[01] / health=* /; s/data=(..)[0-9A-F]{36}/data=\1<stamp>/}' <<< "${expected%$'\n'}")
  if [[ -n $got && $got == "$expected" ]]; then
    check ok "ACPI: PTDT records: the telemetry block's item record, and device records of the board's health, the healthy and the faulty adapter, each with the text of its path's first node (PciRoot(0x0)), the board-health placeholder replaced by the firmware image's slot"
  else
    check fail "ACPI: PTDT records are not what the loader's sources give:"
    diff <(echo "$expected") <(echo "$got") | sed 's/^/    /'
  fi

  if ! expect_board_health "$n"; then
    check fail "ACPI: no OS-loader StartImage time in the FBPT of every boot to judge the board-health stamp"
    return
  fi
  if [[ $ptdt_health_count == "$expected_count" && $ptdt_health_average == "$expected_average" &&
        $ptdt_health_last == "$expected_last" ]]; then
    check ok "ACPI: board-health record stamped: boot count $ptdt_health_count, last boot time $ptdt_health_last ns (this boot's FBPT), average $ptdt_health_average ns (all $n boots of the store)"
  else
    check fail "ACPI: board-health record stamped count=${ptdt_health_count:-?} average=${ptdt_health_average:-?} last=${ptdt_health_last:-?}, not count=$expected_count average=$expected_average last=$expected_last"
  fi
  local threshold=$((expected_average * 50 / 100 + expected_average)) healthy
  healthy=$(( expected_last > threshold ? 0 : 1 ))
  if [[ -n $ptdt_health_ok && $ptdt_health_ok == "$healthy" ]]; then
    check ok "ACPI: board-health flag $ptdt_health_ok: this boot's $expected_last ns $( ((healthy)) && echo 'within' || echo 'above') 1.5 times the average ($threshold ns)"
  else
    check fail "ACPI: board-health flag ${ptdt_health_ok:-?}, expected $healthy (this boot $expected_last ns, threshold $threshold ns)"
  fi
}

# scenarios/qemu-loader.json with the FBPT's OS-loader StartImage time of each boot given
# (a JSON list of numbers), the one input of the table that changes from boot to boot.
with_boot_times() {  # with_boot_times TIMES SCENARIO > SCENARIO
  awk -v times="$1" '
    skip { if (/\]/) { skip = 0; sub(/^[^]]*\]/, ""); print }; next }
    /"os_loader_start_ns": \[/ {
      head = $0; sub(/"os_loader_start_ns": \[.*/, "", head)
      printf "%s\"os_loader_start_ns\": [%s]", head, times
      if (/\]/) { rest = $0; sub(/^[^]]*\]/, "", rest); print rest } else { print ""; skip = 1 }
      next }
    { print }' "$2"
}

# The same inputs in the simulator: scenarios/qemu-loader.json booted N times on one store
# with this store's boot times; its PTDT (the last boot's) must be the guest's byte for byte,
# and the hardware-error records it leaves the ones the guest lists.
check_ptdt_against_sim() {  # check_ptdt_against_sim LOG DIR BOOT-NUMBER
  local log=$1 dir=$2 n=$3 times="" k t sim_records guest_records
  # decode_ptdt sets these; the guest's values stay the caller's.
  local ptdt_health_count ptdt_health_average ptdt_health_last ptdt_health_ok
  if [[ -z $sim_q35 ]]; then
    check fail "ACPI: platinit-sim for the q35 board is not available to compare the PTDT with"
    return
  fi
  for ((k = 1; k <= n; k++)); do
    t=$(sed -n 's/^platinit-loader: fbpt os-loader-start-image=\([0-9]*\)$/\1/p' "$work/boot-$k/console.log" | tail -1)
    times+="${times:+, }${t:-0}"
  done
  with_boot_times "$times" "$root/scenarios/qemu-loader.json" > "$dir/sim-scenario.json"
  rm -rf "$dir/sim-acpi"
  if ! "$sim_q35" boot "$dir/sim-scenario.json" --boots "$n" --acpi-dump "$dir/sim-acpi" \
       > "$dir/sim-ptdt-report.txt" 2>&1; then
    check fail "ACPI: platinit-sim boot scenarios/qemu-loader.json --boots $n failed (see $dir/sim-ptdt-report.txt)"
    return
  fi
  decode_ptdt "$dir/sim-acpi/ptdt.dat" "$dir/sim-ptdt-records.txt" 2>/dev/null
  # The records the simulated store holds at the end: those not deleted.
  sim_records=$(sed -n '/^Hardware-error records$/,/^$/{s/^  "\(HwErrRec[0-9A-F]*\)" ([^)]*): \([a-z ]*\).*/\1 \2/p}' "$dir/sim-ptdt-report.txt" |
                  awk '$NF != "deleted" { print $1 }' | sort | tr '\n' ' ')
  guest_records=$(guest_section "$log" efivars | sed -n 's/^\(HwErrRec[0-9A-F]\{4\}\)-414e6bdd-.*/\1/p' | sort | tr '\n' ' ')
  if [[ -s $dir/PTDT.bin ]] && cmp -s "$dir/PTDT.bin" "$dir/sim-acpi/ptdt.dat" && [[ $sim_records == "$guest_records" ]]; then
    check ok "ACPI: the PTDT equals, byte for byte, the one of platinit-sim boot scenarios/qemu-loader.json --boots $n (this store's boot times), and the hardware-error records the simulated store leaves are the guest's (${guest_records:-none})"
  else
    check fail "ACPI: the guest's PTDT and hardware-error records (${guest_records:-none}) are not those of platinit-sim boot scenarios/qemu-loader.json --boots $n (${sim_records:-none}):"
    if [[ -s $dir/PTDT.bin ]]; then
      diff "$dir/sim-ptdt-records.txt" "$dir/ptdt-records.txt" 2>&1 | sed 's/^/    /; s/^    </    sim   </; s/^    >/    guest >/'
      cmp "$dir/PTDT.bin" "$dir/sim-acpi/ptdt.dat" 2>&1 | sed 's/^/    /'
    else
      echo "    the guest has no PTDT; the simulated boot's has $(grep -c . "$dir/sim-ptdt-records.txt") records"
    fi
  fi
}

# ---------------------------------------------------------------------------------------
# Variables: hardware-error records and the board-health average

# decode_cper FILE (an efivarfs file: attributes, then the record): one line, or "malformed".
decode_cper() {
  bytes_load "$1"
  local n=${#BYTES[@]} o=4
  ((n >= o + 200)) || { echo "malformed: $((n - 4)) bytes"; return; }
  local sig rev sigend count length ts tsec
  sig=$(hex_at $o 4) rev=$(le $((o + 4)) 2) sigend=$(le $((o + 6)) 4) count=$(le $((o + 10)) 2)
  length=$(le $((o + 20)) 4)
  ts=("${BYTES[@]:$((o + 24)):8}")
  tsec=$(date -u -d "$((10#$((16#${ts[7]})) - 1))$(printf '%02d' $((16#${ts[6]})))-$(printf '%02d' $((16#${ts[5]})))-$(printf '%02d' $((16#${ts[4]}))) $(printf '%02d' $((16#${ts[2]}))):$(printf '%02d' $((16#${ts[1]}))):$(printf '%02d' $((16#${ts[0]})))" +%s 2>/dev/null)
  echo "attributes=$(printf '0x%X' "$(le 0 4)") signature=$sig revision=$(printf '0x%04X' "$rev") signature-end=$(printf '0x%X' "$sigend") sections=$count record-length=$length size=$((n - 4)) record-id=$(le $((o + 96)) 8) section-offset=$(le $((o + 128)) 4) section-length=$(le $((o + 132)) 4) section-type=$(guid_at $((o + 144))) timestamp=${tsec:-invalid} notification=$(guid_at $((o + 80)))"
}

check_variables() {  # check_variables LOG DIR BOOT-NUMBER
  local log=$1 dir=$2 n=$3 store faulty records=() v
  store=$(sed -n 's/^platinit-loader: hardware-error store: QueryVariableInfo(attributes 0xF) //p' "$log" | head -1)
  faulty=$(grep -c 'health=0 type=46B29808-06F0-4CA0-9F92-5C4967829278' "$dir/ptdt-records.txt" 2>/dev/null)
  for v in $(guest_section "$log" efivars | sed -n 's/^\(HwErrRec[0-9A-F]\{4\}\)-414e6bdd-e47b-47cc-b244-bb61020cf516 .*/\1/p'); do
    records+=("$v")
  done
  echo "  hardware-error store (the loader's QueryVariableInfo): ${store:-no answer}"
  echo "  HwErrRec variables in the guest: ${records[*]:-none}"
  if [[ $store != EFI_SUCCESS* ]]; then
    # The store answers the writer's QueryVariableInfo with an error, and the writer stops
    # there: no hardware-error record at all, though the table marks a device faulty.
    if ((faulty >= 1 && ${#records[@]} == 0)); then
      check ok "variables: OVMF's store refuses hardware-error records (QueryVariableInfo: ${store%% (*}); the PTDT marks the faulty device, and the writer stopped at that answer: no HwErrRec variable"
    elif ((faulty == 0)); then
      check fail "variables: no faulty device record in the PTDT for the writer to store"
    else
      check fail "variables: the store refuses hardware-error records, yet HwErrRec variables are there: ${records[*]}"
    fi
  else
    local found=0 line
    : > "$dir/cper.txt"
    for v in "${records[@]}"; do
      guest_file "$log" "var-$v" "$dir/$v.bin" || continue
      line="$v $(decode_cper "$dir/$v.bin")"
      echo "$line" >> "$dir/cper.txt"
      [[ $line == *section-type=46B29808-06F0-4CA0-9F92-5C4967829278* ]] && found=$((found + 1))
    done
    sed 's/^/    /' "$dir/cper.txt"
    check_cper_records "$log" "$dir" "$found"
  fi

  local mbh count average
  if guest_file "$log" var-MotherBoardHealth "$dir/MotherBoardHealth.bin"; then
    bytes_load "$dir/MotherBoardHealth.bin"
    average=$(le 4 8) count=$(le 12 2)
    echo "  MotherBoardHealth: attributes $(printf '0x%X' "$(le 0 4)"), average $average ns, count $count"
    if expect_board_health "$n" && [[ $count == "$expected_count" && $average == "$expected_average" ]]; then
      check ok "variables: MotherBoardHealth holds boot count $count and average $average ns, this store's $n boot(s) folded in"
    else
      check fail "variables: MotherBoardHealth holds count $count average $average, not count ${expected_count:-?} average ${expected_average:-?}"
    fi
  else
    check fail "variables: MotherBoardHealth is not in efivarfs"
  fi
}

# The faulty device's CPER record(s) as the writer lays them out; the timestamp near the
# guest's clock (the firmware's GetTime of the same machine, a few seconds earlier).
check_cper_records() {  # check_cper_records LOG DIR FOUND
  local log=$1 dir=$2 found=$3 clock line bad=""
  clock=$(sed -n 's/^\[guest:clock\] \([0-9]*\) .*/\1/p' "$log" | head -1)
  while read -r line; do
    [[ $line == *section-type=46B29808-06F0-4CA0-9F92-5C4967829278* ]] || continue
    local ts=${line##*timestamp=}; ts=${ts%% *}
    [[ $line == *' attributes=0xF '* && $line == *' signature=43504552 '* && $line == *' revision=0x0101 '* &&
       $line == *' signature-end=0xFFFFFFFF '* && $line == *' sections=1 '* && $line == *' section-offset=200 '* ]] ||
      bad+=" header"
    local rl=${line##*record-length=} sz=${line##*size=} sl=${line##*section-length=}
    rl=${rl%% *} sz=${sz%% *} sl=${sl%% *}
    ((rl == sz && rl == 200 + sl)) || bad+=" lengths($rl/$sz/$sl)"
    [[ $ts =~ ^[0-9]+$ && -n $clock ]] && ((ts <= clock + 5 && clock - ts < 600)) || bad+=" timestamp($ts vs $clock)"
  done < "$dir/cper.txt"
  if ((found >= 1)) && [[ -z $bad ]]; then
    check ok "variables: $found HwErrRec variable(s) for the faulty device, hardware-error attribute, CPER signature, lengths, section type and a timestamp close to the guest's clock"
  else
    check fail "variables: HwErrRec for the faulty device: ${found} found${bad:+, wrong:$bad}"
  fi
}

# ---------------------------------------------------------------------------------------
# The TPM

check_tpm() {  # check_tpm LOG DIR
  local log=$1 dir=$2 pcr replayed event
  pcr=$(guest_section "$log" tpm | sed -n 's/^pcr-sha256-7 \([0-9A-Fa-f]\{64\}\)$/\1/p' | tr A-F a-f)
  if ! guest_file "$log" eventlog "$dir/eventlog.bin"; then
    check fail "TPM: the guest found no event log (/sys/kernel/security/tpm0/binary_bios_measurements)"
    return
  fi
  if ! tpm2_eventlog "$dir/eventlog.bin" > "$dir/eventlog.yaml" 2> "$dir/eventlog.err"; then
    check fail "TPM: tpm2_eventlog could not parse the event log: $(head -2 "$dir/eventlog.err" | tr '\n' ' ')"
    return
  fi
  event=$(awk '/^- EventNum:/ { pcr = ""; type = "" } /^  PCRIndex:/ { pcr = $2 } /^  EventType:/ { type = $2 }
               /^    DMA Protection Disabled$/ && pcr == 7 && type == "EV_EFI_ACTION" { n++ }
               /^  Event: "?DMA Protection Disabled"?$/ && pcr == 7 && type == "EV_EFI_ACTION" { n++ }
               END { print n + 0 }' "$dir/eventlog.yaml")
  replayed=$(awk '/^pcrs:/ { on = 1 } on && /^  sha256:/ { s = 1; next } s && /^  [a-z]/ { s = 0 }
                  s && $1 == "7" { print $3 }' "$dir/eventlog.yaml" | sed 's/^0x//' | tr A-F a-f)
  echo "  TPM: $(grep -c '^- EventNum:' "$dir/eventlog.yaml") events ($(stat -c %s "$dir/eventlog.bin") bytes); PCR 7 replayed ${replayed:-?}, the TPM's ${pcr:-?}"
  if ((event == 1)); then
    check ok "TPM: tpm2_eventlog finds the EV_EFI_ACTION event \"DMA Protection Disabled\" in PCR 7"
  else
    check fail "TPM: tpm2_eventlog finds $event EV_EFI_ACTION event(s) \"DMA Protection Disabled\" in PCR 7, not one"
  fi
  if ((event == 1)) && [[ -n $pcr && $replayed == "$pcr" ]]; then
    check ok "TPM: PCR 7 replayed from the event log, with that event, equals the TPM's PCR 7"
  elif ((event != 1)); then
    check fail "TPM: no \"DMA Protection Disabled\" event in the log to replay into PCR 7"
  else
    check fail "TPM: PCR 7 replayed from the log (${replayed:-?}) differs from the TPM's (${pcr:-?})"
  fi
}

# ---------------------------------------------------------------------------------------
# MTRRs as Linux lists them

# proc_mtrr_pairs: /proc/mtrr lines as "base size type" (bytes, type number).
proc_mtrr_pairs() {
  awk '/^reg[0-9]+: base=/ {
         base = $2; sub(/base=/, "", base)
         for (i = 1; i <= NF; i++) if ($i ~ /^size=/) { s = $i; if (s == "size=") s = $(i + 1); sub(/size=/, "", s) }
         unit = s; sub(/[0-9]+/, "", unit); sub(/,/, "", unit); v = s + 0
         if (unit == "MB") v *= 1048576; else if (unit == "KB") v *= 1024; else if (unit == "GB") v *= 1073741824
         t = $NF
         types["uncachable"] = 0; types["write-combining"] = 1; types["write-through"] = 4
         types["write-protect"] = 5; types["write-back"] = 6
         printf "%s %.0f %s\n", base, v, (t in types ? types[t] : t) }' |
    while read -r base size type; do printf '0x%X %d %s\n' $((base)) "$size" "$type"; done | sort
}

check_proc_mtrr() {  # check_proc_mtrr LOG DIR
  local log=$1 dir=$2 width expected got
  if [[ ! -s $dir/ready-to-boot-expected.json || -n $(sim_value "$dir/ready-to-boot-expected.json" faults) ]]; then
    check fail "MTRRs: no platinit-sim mtrr --ready-to-boot layout to compare /proc/mtrr with"
    return
  fi
  width=$(address_width "$log")
  expected=$(sim_pairs "$dir/ready-to-boot-expected.json" | while read -r slot base mask; do
               printf '0x%X %d %d\n' $((base & ~0xFFF)) $(( ((~(mask & ~0xFFF)) & ((1 << width) - 1)) + 1 )) $((base & 0xFF))
             done | sort)
  got=$(guest_section "$log" proc-mtrr | proc_mtrr_pairs)
  if [[ -n $got && $got == "$expected" ]]; then
    check ok "MTRRs: /proc/mtrr in the guest equals the layout of platinit-sim mtrr --ready-to-boot ($(grep -c . <<< "$got") registers)"
  else
    check fail "MTRRs: /proc/mtrr differs from platinit-sim mtrr --ready-to-boot (base size type):"
    diff <(echo "$expected") <(echo "$got") | sed 's/^/    /; s/^    </    sim   </; s/^    >/    linux >/'
  fi
}

# ---------------------------------------------------------------------------------------
# Two boots on one store

check_second_boot() {  # check_second_boot LOG DIR PREVIOUS-DIR
  local log=$1 dir=$2 previous=$3 store
  store=$(sed -n 's/^platinit-loader: hardware-error store: QueryVariableInfo(attributes 0xF) //p' "$log" | head -1)
  if [[ $store != EFI_SUCCESS* ]]; then
    # Nothing to delete, rewrite or leave alone: the store holds no hardware-error record.
    if [[ -s $previous/ptdt-records.txt && -s $dir/ptdt-records.txt ]] &&
       ! guest_section "$log" efivars | grep -q '^HwErrRec'; then
      check ok "variables across boots: the store refuses hardware-error records, so no HwErrRec piles up; the loader's own (HwErrRec0000) was refused too (deletion, reuse of numbers and other producers' records cannot be shown here)"
    else
      check fail "variables across boots: no PTDT on both boots, or HwErrRec variables in a store that refuses them"
    fi
    return
  fi
  local before after other_before other_after
  before=$(grep 'section-type=46B29808' "$previous/cper.txt" 2>/dev/null | awk '{ print $1 }' | sort | tr '\n' ' ')
  after=$(grep 'section-type=46B29808' "$dir/cper.txt" 2>/dev/null | awk '{ print $1 }' | sort | tr '\n' ' ')
  if [[ -n $after && $before == "$after" ]]; then
    check ok "variables across boots: the faulty device's records were deleted and rewritten under the same numbers ($after), nothing piled up"
  else
    check fail "variables across boots: the faulty device's records were ${before:-none} and are now ${after:-none}"
  fi
  other_before=$(sha256sum "$previous/HwErrRec0000.bin" 2>/dev/null | cut -d' ' -f1)
  other_after=$(sha256sum "$dir/HwErrRec0000.bin" 2>/dev/null | cut -d' ' -f1)
  if [[ -n $other_before && $other_before == "$other_after" ]] && grep -q '^HwErrRec0000 .*section-type=9876CCAD' "$dir/cper.txt"; then
    check ok "variables across boots: the other producer's HwErrRec0000 is untouched"
  else
    check fail "variables across boots: the other producer's HwErrRec0000 changed or went away"
  fi
}

# ---------------------------------------------------------------------------------------
# The guest captured by platinit-sim capture

# The variable MTRRs of processor 0 after Ready to Boot in a text boot report, as Linux lists
# them in /proc/mtrr (the report's first group of processors holds processor 0).
report_mtrr_listing() {  # report_mtrr_listing REPORT
  awk '/^MTRRs after Ready to Boot$/ { on = 1; next } on && /^[A-Z]/ { exit }
       on && /^  processors? / { group++ } on && group == 1 && /^      reg[0-9]+: / { sub(/^      /, ""); print }' "$1"
}

# The captured scenario with what the loader installs and Linux cannot show: the loader's
# aperture-configuration hand-off block, first in the list (the capture keeps no HOB of the
# earlier phase that says anything about the aperture).
with_loader_hobs() {  # with_loader_hobs LOG SCENARIO > SCENARIO
  local guid payload
  read -r guid payload < <(sed -n 's/^platinit-loader: hob added aperture-config guid=\([0-9A-F-]*\) payload=\([0-9A-F]*\)$/\1 \2/p' "$1" | head -1)
  if [[ -z $guid ]]; then cat "$2"; return; fi
  with_hob "$guid" "$payload" "$2"
}
with_hob() {  # with_hob GUID PAYLOAD SCENARIO > SCENARIO: a GUID HOB first in the scenario's list
  sed "0,/^  \"hobs\": \[\$/s//  \"hobs\": [\n    {\"guid\": \"$1\", \"comment\": \"the loader's aperture-config block\", \"payload\": \"$2\"},/" "$3"
}

# The guest ran platinit-sim capture after the driver's Ready-to-Boot work; the scenario it
# wrote, with the loader's aperture block, booted by platinit-sim (the q35 build), must leave
# the variable MTRRs Linux lists in /proc/mtrr. The directory it kept captures again to the
# same scenario on the host.
check_capture() {  # check_capture LOG DIR
  local log=$1 dir=$2 expected got source
  echo "  platinit-sim capture in the guest (/dev/cpu, status, what it could not read):"; guest_section "$log" capture | sed 's/^/    /' | cut -c1-200
  rm -rf "$dir/capture" "$dir/capture.json"
  if ! guest_file "$log" capture.tar "$dir/capture.tar" || ! guest_file "$log" capture.json "$dir/capture.json" ||
     ! tar -x -f "$dir/capture.tar" -C "$dir"; then
    check fail "capture: the guest's capture directory and scenario did not arrive intact"
    return
  fi
  source=$(sed -n 's/^ *"source": "\([^"]*\)".*/\1/p' "$dir/capture.json" | head -1)
  if [[ -n $sim ]] && "$sim" capture --from "$dir/capture" -o "$dir/capture-again.json" 2> "$dir/capture-again.err" &&
     cmp -s "$dir/capture.json" "$dir/capture-again.json"; then
    check ok "capture: the guest's platinit-sim capture (MTRRs from ${source:-?}) kept a directory that captures again to the same scenario on the host"
  else
    check fail "capture: platinit-sim capture --from the guest's directory does not give the scenario the guest wrote ($(head -2 "$dir/capture-again.err" 2>/dev/null | tr '\n' ' '))"
  fi
  if [[ -z $sim_q35 ]]; then
    check fail "capture: platinit-sim for the q35 board is not available to boot the capture"
    return
  fi
  with_loader_hobs "$log" "$dir/capture.json" > "$dir/capture-booted.json"
  "$sim_q35" boot "$dir/capture-booted.json" > "$dir/capture-report.txt" 2>&1
  # The registers as a set: which pair holds a range is the layout's own choice.
  expected=$(report_mtrr_listing "$dir/capture-report.txt" | sed 's/^reg[0-9]*: //' | sort)
  got=$(guest_section "$log" proc-mtrr | sed 's/^reg[0-9]*: //' | sort)
  if [[ $source == /dev/cpu/N/msr && -n $expected && $expected == "$got" ]]; then
    check ok "capture: the captured scenario (with the loader's aperture block), booted by platinit-sim, predicts /proc/mtrr ($(grep -c . <<< "$got") registers)"
  else
    check fail "capture: the captured scenario's Ready-to-Boot layout (MTRRs from ${source:-?}) is not the guest's /proc/mtrr:"
    diff <(echo "$expected") <(echo "$got") | sed 's/^/    /; s/^    </    sim   </; s/^    >/    linux >/'
  fi
}
