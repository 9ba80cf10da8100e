#!/usr/bin/env bash
# Draws the status-item padlock and the popover's loudspeaker as PNG files next to this script.
# Needs ImageMagick 6 (`convert`). Each icon is drawn on a grid of 22 (padlock) or 16
# (loudspeaker) units at eight times the target size and scaled down, so that small sizes stay
# anti-aliased without blurring.
set -euo pipefail
cd "$(dirname "$0")"

supersample=8

# The points of a polyline: from (x0, y1) up to y0, half a circle of radius r over the top,
# then down to (x0 + 2r, y1). ImageMagick 6 misreads path arcs, hence the polyline.
arch_points() {
  awk -v x0="$1" -v y0="$2" -v y1="$3" -v r="$4" 'BEGIN {
    pi = atan2(0, -1)
    printf "%g,%g ", x0, y1
    for (i = 0; i <= 24; i++) {
      a = pi - pi * i / 24
      printf "%.3f,%.3f ", x0 + r + r * cos(a), y0 - r * sin(a)
    }
    printf "%g,%g", x0 + 2 * r, y1
  }'
}

# A white glyph with a dark outline: visible on light and dark panels alike.
padlock_mvg() {
  local shackle
  shackle="polyline $(arch_points 6.6 7.6 10.6 4.4)"
  cat <<MVG
push graphic-context
scale $1,$1
push graphic-context
fill none
stroke black
stroke-width 4
stroke-linecap round
stroke-linejoin round
$shackle
pop graphic-context
push graphic-context
fill black
stroke black
stroke-width 1.6
roundrectangle 3.6,9.6 18.4,20 2,2
pop graphic-context
push graphic-context
fill none
stroke white
stroke-width 2
stroke-linecap round
stroke-linejoin round
$shackle
pop graphic-context
push graphic-context
fill white
stroke none
roundrectangle 3.6,9.6 18.4,20 1.6,1.6
fill black
circle 11,13.7 11,15.3
polygon 10.3,14.2 11.7,14.2 12.2,17.6 9.8,17.6
pop graphic-context
pop graphic-context
MVG
}

# The points of an arc of radius r around (cx, cy) from angle -a to a degrees (0 = right).
wave_points() {
  awk -v cx="$1" -v cy="$2" -v r="$3" -v a="$4" 'BEGIN {
    pi = atan2(0, -1)
    for (i = 0; i <= 12; i++) {
      t = (-a + 2 * a * i / 12) * pi / 180
      printf "%.3f,%.3f ", cx + r * cos(t), cy + r * sin(t)
    }
  }'
}

# A loudspeaker with two sound waves in one colour, for the card's text colour.
loudspeaker_mvg() {
  cat <<MVG
push graphic-context
scale $1,$1
push graphic-context
fill $2
stroke none
polygon 1.5,6 4.5,6 8.5,2.2 8.5,13.8 4.5,10 1.5,10
pop graphic-context
push graphic-context
fill none
stroke $2
stroke-width 1.3
stroke-linecap round
stroke-linejoin round
polyline $(wave_points 8.6 8 2.8 48)
polyline $(wave_points 8.6 8 5.4 52)
pop graphic-context
pop graphic-context
MVG
}

# render SIZE GRID MVG-FUNCTION OUTPUT [ARGS...]
render() {
  local size=$1 grid=$2 function=$3 output=$4
  shift 4
  local big=$((size * supersample))
  local scale
  scale=$(echo "$big / $grid" | bc -l)
  convert -size "${big}x${big}" xc:none -draw "$("$function" "$scale" "$@")" \
    -resize "${size}x${size}" -strip "$output"
}

for size in 16 22 24 32 44 64; do
  render "$size" 22 padlock_mvg "padlock_${size}.png"
done
render 16 16 loudspeaker_mvg loudspeaker_dark.png '#1a1a1a'
render 32 16 loudspeaker_mvg loudspeaker_dark@2x.png '#1a1a1a'
render 16 16 loudspeaker_mvg loudspeaker_light.png '#f2f2f2'
render 32 16 loudspeaker_mvg loudspeaker_light@2x.png '#f2f2f2'
