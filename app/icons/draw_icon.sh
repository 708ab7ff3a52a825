#!/usr/bin/env bash
# Draws the program's icon (a play sign on a shield of segments, with a lock)
# and its packaging sizes. Needs ImageMagick; the results are kept in the tree.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

convert -size 256x256 xc:none \
  \( -size 256x256 gradient:'#5b5bd6-#2a1f7a' \
     \( -size 256x256 xc:none -fill white -draw 'roundrectangle 8,8 247,247 48,48' \) \
     -compose DstIn -composite \) -compose Over -composite \
  -fill 'rgba(255,255,255,0.18)' -draw 'rectangle 40,176 76,196' -draw 'rectangle 84,176 120,196' \
  -draw 'rectangle 128,176 164,196' -draw 'rectangle 172,176 208,196' \
  -fill white -draw 'polygon 92,56 92,156 176,106' \
  -fill '#ffd166' -draw 'roundrectangle 158,150 222,206 8,8' \
  -fill none -stroke '#ffd166' -strokewidth 9 -draw 'arc 168,118 212,168 180,360' \
  -stroke none -fill '#2a1f7a' -draw 'circle 190,172 190,180' -draw 'rectangle 187,176 193,194' \
  PNG32:icon.png

convert icon.png -resize 32x32 PNG32:32x32.png
convert icon.png -resize 128x128 PNG32:128x128.png
convert icon.png -resize 256x256 PNG32:128x128@2x.png
convert icon.png -define icon:auto-resize=256,128,64,48,32,16 icon.ico
