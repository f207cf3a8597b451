#!/usr/bin/env bash
# Draws the page's pictures into ui/icons/ with ImageMagick: the logo (a cloud
# shaded from blue to violet with an upward arrow, on a near-white ground) in
# its two sizes, and one 32 x 32 mark per provider kind. The marks are plain
# shapes of our own on a coloured tile; they are not the providers' logos.
# Run it again after changing a drawing and commit the pictures.
set -euo pipefail
mkdir -p "$(dirname "$0")/../icons"
cd "$(dirname "$0")/../icons"

# Byte-stable output: no time chunks, no comments.
out_opts=(-depth 8 -strip -define png:exclude-chunks=date,time -define png:color-type=6)

# The logo, drawn at 1254 x 1254: a cloud of three circles and a base,
# filled with a blue-to-violet gradient, and a white arrow pointing up.
logo_big() {
  local tmp
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' RETURN
  local size=1254
  convert -size ${size}x${size} gradient:'#2f7bf5-#8a4fe0' -rotate -90 "$tmp/grad.png"
  convert -size ${size}x${size} xc:black -fill white \
    -draw "circle 470,640 470,420" \
    -draw "circle 720,560 720,290" \
    -draw "circle 905,700 905,520" \
    -draw "roundrectangle 250,640 1050,880 120,120" "$tmp/mask.png"
  convert -size ${size}x${size} xc:'#f7f7fa' \
    \( "$tmp/grad.png" "$tmp/mask.png" -alpha off -compose CopyOpacity -composite \) \
    -compose Over -composite \
    -fill white -stroke none \
    -draw "polygon 650,400 820,600 710,600 710,800 590,800 590,600 480,600" \
    "${out_opts[@]}" logo.png
  convert logo.png -resize 440x431\! "${out_opts[@]}" logo-side.png
}

# One provider mark: a rounded tile of a colour with white shapes on it,
# drawn at 4x and scaled down for smooth edges.
mark() {
  local name=$1 colour=$2
  shift 2
  convert -size 128x128 xc:none -fill "$colour" -draw "roundrectangle 4,4 123,123 26,26" \
    -fill white -stroke white "$@" -resize 32x32 "${out_opts[@]}" "$name.png"
}

logo_big

# S3: a bucket.
mark s3 '#e8772e' -strokewidth 0 -draw "polygon 34,40 94,40 86,100 42,100" \
  -fill '#e8772e' -draw "ellipse 64,40 30,9 0,360"
# Backblaze B2: a flame of two drops.
mark backblaze '#d9272e' -strokewidth 0 -draw "ellipse 64,78 24,26 0,360" \
  -draw "polygon 44,72 64,26 84,72"
# WebDAV: a globe.
mark webdav '#3d7dd8' -fill none -strokewidth 7 -draw "circle 64,64 64,28" \
  -draw "ellipse 64,64 15,36 0,360" -draw "line 28,64 100,64"
# OpenStack Swift: a ring of four arcs.
mark openstack '#da1a32' -fill none -strokewidth 10 -draw "roundrectangle 32,32 96,96 14,14" \
  -fill '#da1a32' -stroke '#da1a32' -draw "rectangle 24,56 104,72"
# FTP and SFTP: two arrows, up and down.
mark ftp '#5b6b7a' -strokewidth 0 -draw "polygon 44,28 66,54 52,54 52,100 36,100 36,54 22,54" \
  -draw "polygon 84,100 106,74 92,74 92,28 76,28 76,74 62,74"
# pCloud: a small cloud.
mark pcloud '#17bed0' -strokewidth 0 -draw "circle 50,70 50,52" -draw "circle 76,62 76,38" \
  -draw "roundrectangle 30,66 100,92 13,13"
# Dropbox: two stacked diamonds.
mark dropbox '#0f61fe' -strokewidth 0 -draw "polygon 64,24 90,44 64,64 38,44" \
  -draw "polygon 64,66 90,86 64,106 38,86"
# Google Drive: a triangle outline.
mark gdrive '#1fa463' -fill none -strokewidth 11 -draw "polygon 64,28 102,94 26,94"
# OneDrive: a wide cloud.
mark onedrive '#0a78d4' -strokewidth 0 -draw "circle 52,64 52,42" -draw "circle 80,58 80,30" \
  -draw "roundrectangle 22,62 108,90 14,14"
# Box: an open square.
mark box '#0061d5' -fill none -strokewidth 11 -draw "roundrectangle 34,34 94,94 8,8"
# MEGA: a circle with a bar.
mark mega '#d9272e' -fill none -strokewidth 9 -draw "circle 64,64 64,30" \
  -strokewidth 0 -fill white -draw "rectangle 52,44 76,84"
