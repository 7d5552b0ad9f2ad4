#!/usr/bin/env bash
# Static check of a Windows installer and zip (packaging/windows):
#   check-windows-package.sh OBJDUMP SETUP.EXE ZIP ARCH VERSION COUNT [bridge]
# - the installer is a program of ARCH (x86_64: PE32+ x86-64; i686: PE32 i386),
#   and so is every program and DLL it holds, its plug-ins and uninstaller too;
# - it holds the programs, the libraries and the language files, the same
#   bytes as the zip's folder qivserver-VERSION-ARCH/;
# - with "bridge": the bridge's programs and the DLLs of Cyclone DDS and
#   OpenSSL too;
# - every DLL that a program or DLL of the package imports is in the package
#   or is one that every Windows has;
# - qivserverd.exe and qivserver.exe import DORUDI.DLL by ordinal only, the
#   COUNT ordinals that the DORUDI.DLL beside them exports (check-device-imports.sh);
#   the client programs (qivctl.exe, the bridge's) import no DORUDI.DLL;
# - the installer and every program and DLL of the project carry version
#   information with the product name QIVServer, the product version
#   VERSION, a description, the publisher and the copyright line.
# Needs 7-Zip (7zz, Debian package 7zip), which unpacks NSIS installers.
set -euo pipefail
objdump=$1 setup=$(realpath "$2") zip=$(realpath "$3") arch=$4 version=$5 count=$6 with=${7:-}
here=$(cd "$(dirname "$0")" && pwd)
sevenzip=$(command -v 7zz || command -v 7z || true)
[ -n "$sevenzip" ] || { echo "7-Zip (7zz) is not installed (Debian package 7zip)"; exit 1; }
case "$arch" in
  x86_64) format=pei-x86-64 ;;
  i686) format=pei-i386 ;;
  *) echo "unknown architecture $arch"; exit 2 ;;
esac
files=(qivserver.exe qivserverd.exe qivctl.exe qivport.dll DORUDI.DLL talvo.dll
       QIV_english.txt QIV_french.txt QIV_german.txt qivextcap.exe qiv.lua README.txt)
ours=(qivserver.exe qivserverd.exe qivctl.exe qivextcap.exe qivport.dll DORUDI.DLL talvo.dll)
clients=(qivctl.exe qivextcap.exe)
if [ "$with" = bridge ]; then
  ssl=-x64
  [ "$arch" = i686 ] && ssl=""
  files+=(qivbridge.exe qivbridge-session.exe qivctl-remote.exe ddsc.dll dds_security_auth.dll dds_security_ac.dll
          dds_security_crypto.dll "libcrypto-3$ssl.dll" "libssl-3$ssl.dll")
  ours+=(qivbridge.exe qivbridge-session.exe qivctl-remote.exe)
  clients+=(qivbridge.exe qivbridge-session.exe qivctl-remote.exe)
fi
# DLLs that every Windows has (the system's own and its C runtime).
system_dlls=" advapi32.dll bcrypt.dll comctl32.dll crypt32.dll gdi32.dll iphlpapi.dll kernel32.dll msvcrt.dll "
system_dlls+="ole32.dll shell32.dll user32.dll version.dll ws2_32.dll "
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
bad() { echo "FAIL: $*"; failed=1; }

pe_format() { "$objdump" -f "$1" 2>/dev/null | awk '/file format/ { print $NF; exit }'; }
# The version information's values, one "Name=value" a line.
version_values() {
  "$sevenzip" e -tPE -so "$1" .rsrc/version.txt 2>/dev/null | iconv -f UTF-16LE -t UTF-8 |
    sed -n 's/^ *VALUE "\([A-Za-z]*\)", *"\(.*\)" *\r*$/\1=\2/p'
}
check_version() {  # file, what it is
  local values
  values=$(version_values "$1")
  grep -qx "ProductName=QIVServer" <<<"$values" || bad "$2 has no product name QIVServer"
  grep -qx "ProductVersion=$version" <<<"$values" || bad "$2 has no product version $version"
  grep -q "^FileDescription=." <<<"$values" || bad "$2 has no description"
  grep -qx "CompanyName=QIVServer developers" <<<"$values" || bad "$2 names no publisher (CompanyName)"
  grep -q "^LegalCopyright=Copyright (C) QIVServer developers" <<<"$values" || bad "$2 has no copyright line"
  echo "$2: $(grep '^FileDescription=' <<<"$values" | cut -d= -f2-), $(grep '^ProductVersion=' <<<"$values" | cut -d= -f2-)"
}

[ "$(pe_format "$setup")" = "$format" ] || bad "$setup is $(pe_format "$setup"), not $format"
check_version "$setup" "the installer"

"$sevenzip" x -y -o"$work/setup" "$setup" >/dev/null || { echo "FAIL: 7-Zip can't unpack $setup"; exit 1; }
mkdir -p "$work/zip"
(cd "$work/zip" && cmake -E tar xf "$zip") || { echo "FAIL: can't unpack $zip"; exit 1; }
folder="$work/zip/qivserver-$version-$arch"
[ -d "$folder" ] || bad "$zip has no folder qivserver-$version-$arch/"

for f in "${files[@]}"; do
  [ -f "$work/setup/$f" ] || { bad "the installer holds no $f"; continue; }
  cmp -s "$work/setup/$f" "$folder/$f" || bad "$f differs between the installer and the zip"
done
zipped=$(cd "$folder" 2>/dev/null && ls | sort | tr '\n' ' ')
wanted=$(printf '%s\n' "${files[@]}" | sort | tr '\n' ' ')
[ "$zipped" = "$wanted" ] || bad "the zip holds \"$zipped\", not \"$wanted\""

# Every program and DLL inside, the installer's own plug-ins and helpers too.
while IFS= read -r -d '' pe; do
  name=${pe#"$work/setup/"}
  [ "$(pe_format "$pe")" = "$format" ] || bad "$name in the installer is $(pe_format "$pe"), not $format"
done < <(find "$work/setup" -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0)
echo "every program and DLL in the installer is $format"

for f in "${ours[@]}"; do check_version "$work/setup/$f" "$f"; done
check_version "$work/setup/uninstall.exe" "uninstall.exe"

# Every DLL imported is beside the programs, or one that Windows has.
missing=0
for f in "${files[@]}"; do
  case "$f" in *.exe | *.dll | *.DLL) ;; *) continue ;; esac
  for dll in $("$objdump" -p "$work/setup/$f" | awk '/DLL Name:/ { print $3 }'); do
    lower=$(tr '[:upper:]' '[:lower:]' <<<"$dll")
    [[ "$system_dlls" == *" $lower "* ]] && continue
    found=0
    for g in "${files[@]}"; do [ "$(tr '[:upper:]' '[:lower:]' <<<"$g")" = "$lower" ] && found=1; done
    [ "$found" = 1 ] || { bad "$f imports $dll, which the package does not hold"; missing=1; }
  done
done
[ "$missing" = 0 ] && echo "every DLL the programs import is in the package or in Windows"

# The client programs need no device library.
for f in "${clients[@]}"; do
  imports=$("$objdump" -p "$work/setup/$f" | awk '/DLL Name:/ { print $3 }')
  if grep -qix 'DORUDI.DLL' <<<"$imports"; then bad "$f imports DORUDI.DLL"; fi
done
echo "no client program imports DORUDI.DLL (${clients[*]})"

for program in qivserverd.exe qivserver.exe; do
  bash "$here/check-device-imports.sh" "$objdump" "$work/setup/$program" "$work/setup/DORUDI.DLL" "$count" ||
    bad "$program in the installer does not import DORUDI.DLL by ordinal only"
done

[ "$failed" -eq 0 ] || exit 1
echo "PASS: $(basename "$setup") and $(basename "$zip")"
