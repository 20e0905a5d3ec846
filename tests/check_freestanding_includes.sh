#!/usr/bin/env bash
# Fails when a file under driver/ or uefi/ includes anything but <stdint.h>, <stddef.h>,
# <stdarg.h> or a header of this project (a quoted include that exists in the tree).
set -euo pipefail
root=$1
bad=0
while IFS= read -r line; do
  file=${line%%:*}
  rest=${line#*:}; rest=${rest#*:}
  if [[ $rest =~ \#[[:space:]]*include[[:space:]]*\<([^>]+)\> ]]; then
    case ${BASH_REMATCH[1]} in
      stdint.h|stddef.h|stdarg.h) ;;
      *) echo "$file: system header <${BASH_REMATCH[1]}>"; bad=1 ;;
    esac
  elif [[ $rest =~ \#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]]; then
    inc=${BASH_REMATCH[1]}
    if [[ ! -f $root/$inc && ! -f $(dirname "$file")/$inc ]]; then
      echo "$file: \"$inc\" is not a header of this project"; bad=1
    fi
  fi
done < <(grep -rn -E '^[[:space:]]*#[[:space:]]*include' "$root/driver" "$root/uefi")
if [[ $bad -ne 0 ]]; then exit 1; fi
echo "driver/ and uefi/ include only freestanding headers and their own"
