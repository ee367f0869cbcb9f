#!/usr/bin/env bash
# Draws banner.jpg: "Vorlane" in black decorative lettering at the left and a
# handheld game console at the right, on white; 319 x 69, progressive JPEG.
# Needs ImageMagick and the URW fonts (fonts-urw-base35).
set -euo pipefail
cd "$(dirname "$0")"
font=$(fc-match -f '%{file}' 'Z003:style=Medium Italic')
convert -size 319x69 xc:white \
    -font "$font" -pointsize 52 -fill black -annotate +10+52 'Vorlane' \
    -fill '#d8d8d8' -stroke black -strokewidth 2 -draw 'roundrectangle 222,6 310,62 10,10' \
    -fill '#9bbc0f' -stroke '#303030' -strokewidth 2 -draw 'rectangle 244,12 288,40' \
    -stroke none -fill '#306230' -draw 'rectangle 250,20 262,24' -draw 'rectangle 266,28 282,32' \
    -fill black -draw 'rectangle 230,46 244,50' -draw 'rectangle 235,41 239,55' \
    -fill '#8b1a4a' -draw 'circle 292,46 296,46' -draw 'circle 281,52 285,52' \
    -fill '#555555' -draw 'roundrectangle 252,56 262,58 1,1' -draw 'roundrectangle 268,56 278,58 1,1' \
    -type TrueColor -interlace JPEG -quality 92 -strip banner.jpg
