#!/usr/bin/env bash
# Checks of the built Debian package (made by make_package.sh into OUT).
# Usage: check_package.sh lintian|metadata|cli OUT SOURCE_DIR
set -euo pipefail
check=$1 out=$2 source_dir=$3
deb=$(ls "$out"/kelm_*.deb)
root="$out/root"
fail() { echo "FAIL: $*" >&2; exit 1; }

case $check in
lintian)
  # No error and no warning; information tags are listed for the reader.
  lintian --fail-on error,warning --tag-display-limit 0 --display-info "$deb"
  ;;

metadata)
  # What dpkg will pull in: the libraries the programs link, and FFmpeg.
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "Depends: $depends"
  names=$(sed -e 's/([^)]*)//g' -e 's/[[:space:]]//g' <<<"$depends" | tr ',' '\n')
  for needed in ffmpeg libc6 libstdc++6 libssl3 libgtk-3-0 libwebkit2gtk-4.1-0 libbrotli1; do
    grep -qxF "$needed" <<<"$names" || fail "Depends lacks $needed"
  done

  for file in usr/bin/kelm usr/bin/kelm-cli \
      usr/share/applications/com.kelmora.kelm.desktop \
      usr/share/metainfo/com.kelmora.kelm.metainfo.xml \
      usr/share/icons/hicolor/32x32/apps/com.kelmora.kelm.png \
      usr/share/icons/hicolor/128x128/apps/com.kelmora.kelm.png \
      usr/share/icons/hicolor/256x256/apps/com.kelmora.kelm.png \
      usr/share/man/man1/kelm.1.gz usr/share/man/man1/kelm-cli.1.gz \
      usr/share/bash-completion/completions/kelm-cli \
      usr/share/doc/kelm/copyright usr/share/doc/kelm/changelog.gz; do
    [ -f "$root/$file" ] || fail "the package lacks /$file"
  done

  desktop="$root/usr/share/applications/com.kelmora.kelm.desktop"
  report=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $report"
  [ -z "$report" ] || fail "desktop-file-validate: $report"
  metainfo="$root/usr/share/metainfo/com.kelmora.kelm.metainfo.xml"
  appstreamcli validate --no-net --explain "$metainfo" || fail "appstreamcli validate"

  # The screenshots named in the metainfo are pictures in the tree.
  mapfile -t pictures < <(sed -n 's|.*<image[^>]*>.*/\([^/<]*\)</image>.*|\1|p' "$metainfo")
  [ "${#pictures[@]}" -ge 1 ] || fail "the metainfo names no screenshot"
  for picture in "${pictures[@]}"; do
    file "$source_dir/app/data/screenshots/$picture" | grep -q 'PNG image data' ||
      fail "screenshot $picture is not a PNG in app/data/screenshots"
  done

  # Both manual pages render, without a warning from groff.
  for page in kelm kelm-cli; do
    rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/$page.1.gz" 2>"$out/man-$page.err")
    [ ! -s "$out/man-$page.err" ] || fail "man -l $page.1.gz: $(cat "$out/man-$page.err")"
    grep -q "^ *$page - turn MP4 files into protected HLS packages" <<<"$rendered" ||
      fail "man -l $page.1.gz lacks its NAME line:
$rendered"
  done

  # Completion: commands, options of each command, no files where a value is typed.
  complete_words() {
    LC_ALL=C.UTF-8 bash -c '
      source /usr/share/bash-completion/bash_completion
      source "$1"; shift
      COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
      COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
      _kelm_cli kelm-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
      printf "%s\n" "${COMPREPLY[@]}" | sed "/^\$/d" | sort | paste -sd " "' \
      _ "$root/usr/share/bash-completion/completions/kelm-cli" "$@"
  }
  rm -rf "$out/completion" && mkdir "$out/completion" && cd "$out/completion"
  mkdir clips && touch "clip one.mp4" notes.txt out.m3u8
  while IFS='|' read -r words expected; do
    read -ra argv <<<"$words"
    # An empty word being completed is written as ''.
    for i in "${!argv[@]}"; do [ "${argv[i]}" != "''" ] || argv[i]=""; done
    got=$(complete_words "${argv[@]}")
    [ "$got" = "$expected" ] || fail "completing '$words': got '$got', expected '$expected'"
  done <<'CASES'
kelm-cli ''|package verify
kelm-cli --v|--version
kelm-cli package --s|--segment-duration
kelm-cli package -o ''|clips
kelm-cli package -s ''|
kelm-cli package -o out ''|clip one.mp4 clips
kelm-cli verify ''|clips out.m3u8
kelm-cli verify --d|--decrypt-to
CASES
  ;;

cli)
  # The unpacked kelm-cli packages a tiny video and reads the package back.
  cli="$root/usr/bin/kelm-cli"
  [ "$("$cli" --version)" = "kelm-cli 1.0.0" ] || fail "kelm-cli --version"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  input="$work/演示 clip.mp4"
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=10 -t 3 \
    -c:v libx264 -g 10 -pix_fmt yuv420p "$input"
  # From a folder of its own, so only the program's own search finds FFmpeg.
  cd "$work"
  playlist=$("$cli" package -o "$work/out" -s 1 -w example.com,www.example.com "$input" 2>"$work/package.err") ||
    fail "kelm-cli package: $(cat "$work/package.err")"
  [ "$playlist" = "$work/out/演示 clip/演示 clip.m3u8" ] || fail "kelm-cli package printed '$playlist'"
  "$cli" verify "$playlist" >"$work/verify.out" || fail "kelm-cli verify"
  head -1 "$work/verify.out" | grep -q '"domain_whitelist":\["example.com","www.example.com"\]' ||
    fail "sealed configuration: $(head -1 "$work/verify.out")"
  segments=$(grep -c ' bytes OK$' "$work/verify.out")
  [ "$segments" -ge 2 ] || fail "expected several sealed segments, verify said: $(cat "$work/verify.out")"
  echo "packaged and verified $segments segments"
  ;;

*)
  fail "unknown check $check"
  ;;
esac
