#!/usr/bin/env bash
# Builds the Debian package from the build folder and unpacks it, as the other
# package tests expect it: OUT/kelm_*.deb and OUT/root/ (dpkg-deb -x).
# Usage: make_package.sh CPACK_CONFIG OUT
set -euo pipefail
config=$1 out=$2
rm -rf "$out"
mkdir -p "$out"
cpack -G DEB --config "$config" -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; exit 1; }
shopt -s nullglob
debs=("$out"/kelm_*.deb)
if [ "${#debs[@]}" -ne 1 ]; then
  echo "expected one kelm_*.deb in $out, found: ${debs[*]:-none}" >&2
  exit 1
fi
expected="kelm_$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$config")_$(dpkg --print-architecture).deb"
if [ "$(basename "${debs[0]}")" != "$expected" ]; then
  echo "package is named $(basename "${debs[0]}"), expected $expected" >&2
  exit 1
fi
# The unpacked root goes under a folder name with a blank and CJK text, as a
# user's home folder may have.
dpkg-deb -x "${debs[0]}" "$out/解包 root"
ln -s "解包 root" "$out/root"
echo "built ${debs[0]}"
