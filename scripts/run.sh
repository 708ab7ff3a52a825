#!/usr/bin/env bash
# Installs what is missing, builds KELM and runs its main job: the window program
# when a display is available, otherwise kelm-cli on a small video made here.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$root/build" -j"$(nproc)"

if [ -x "$root/build/kelm" ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$root/build/kelm"
fi

demo="$(mktemp -d)"
trap 'rm -rf "$demo"' EXIT
ffmpeg -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440 \
  -t 6 -c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac -shortest "$demo/demo.mp4"
"$root/build/kelm-cli" package -o "$demo/out" -s 2 -w "example.com, www.example.com" "$demo/demo.mp4" |
  while read -r playlist; do
    echo "sealed playlist: $playlist"
    "$root/build/kelm-cli" verify "$playlist"
  done
