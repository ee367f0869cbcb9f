#!/usr/bin/env bash
# Draws banner.jpg: "Vorlane" in black decorative lettering at the left and a
# handheld game console at the right, on white; 319 x 69, progressive JPEG.
# banner@2x.jpg is the same drawing at twice the size, 638 x 138, for screens
# that scale by more than 1. The drawing's own scale scales the strokes too,
# so their width is given once. Needs ImageMagick and the URW fonts
# (fonts-urw-base35).
set -euo pipefail
cd "$(dirname "$0")"
font=$(fc-match -f '%{file}' 'Z003:style=Medium Italic')

draw() {  # draw SCALE OUTPUT
    local s=$1
    convert -size $((319 * s))x$((69 * s)) xc:white \
        -font "$font" -pointsize $((52 * s)) -fill black -annotate +$((10 * s))+$((52 * s)) 'Vorlane' \
        -fill '#d8d8d8' -stroke black -strokewidth 2 -draw "scale $s,$s roundrectangle 222,6 310,62 10,10" \
        -fill '#9bbc0f' -stroke '#303030' -strokewidth 2 -draw "scale $s,$s rectangle 244,12 288,40" \
        -stroke none -fill '#306230' -draw "scale $s,$s rectangle 250,20 262,24" -draw "scale $s,$s rectangle 266,28 282,32" \
        -fill black -draw "scale $s,$s rectangle 230,46 244,50" -draw "scale $s,$s rectangle 235,41 239,55" \
        -fill '#8b1a4a' -draw "scale $s,$s circle 292,46 296,46" -draw "scale $s,$s circle 281,52 285,52" \
        -fill '#555555' -draw "scale $s,$s roundrectangle 252,56 262,58 1,1" -draw "scale $s,$s roundrectangle 268,56 278,58 1,1" \
        -type TrueColor -interlace JPEG -quality 92 -strip "$2"
}
draw 1 banner.jpg
draw 2 banner@2x.jpg
