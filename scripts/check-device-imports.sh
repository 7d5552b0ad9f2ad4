#!/usr/bin/env bash
# Static check of a Windows build: the server imports DORUDI.DLL by ordinal
# only, exactly COUNT ordinals and no name, and DORUDI.DLL exports exactly
# COUNT entry points by ordinal and no name but the simulated library's
# replay request, qiv_devsim_replay (devsim/replay_entry.h), which a program
# looks up by name to tell the simulated library from another one.
#   check-device-imports.sh OBJDUMP SERVER.EXE DORUDI.DLL COUNT
set -euo pipefail
objdump=$1 server=$2 library=$3 count=$4

imports=$("$objdump" -p "$server" | awk '
  /DLL Name:/ { inside = ($3 == "DORUDI.DLL"); next }
  inside && /^$/ { inside = 0 }
  inside && /<none>/ { byOrdinal++; next }
  inside && /^\t[0-9a-f]+\t/ { byName++ }
  END { printf "%d %d\n", byOrdinal, byName }')
read -r byOrdinal byName <<<"$imports"
echo "$server: DORUDI.DLL imports by ordinal $byOrdinal, by name $byName"

exports=$("$objdump" -p "$library" | awk '
  /Export RVA/ { rva++ }
  /\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
  names && /^\t\[ *[0-9]+\]/ { named++; if ($NF != "qiv_devsim_replay") other++ }
  names && /^$/ { names = 0 }
  END { printf "%d %d %d\n", rva, named, other }')
read -r exported named other <<<"$exports"
echo "$library: $exported entry points, $named by name ($other of them not the replay request)"

[ "$byOrdinal" -eq "$count" ] && [ "$byName" -eq 0 ] && [ "$exported" -eq $((count + named)) ] &&
  [ "$named" -le 1 ] && [ "$other" -eq 0 ] || {
  echo "expected $count ordinals and no name but qiv_devsim_replay"
  exit 1
}
