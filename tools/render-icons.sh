#!/usr/bin/env bash
# Renders the committed icon files from frontend/icon/app-icon.svg:
#   frontend/public/app-icon.png                  the icon the pages show (256 px)
#   frontend/icon/hicolor/<n>x<n>/apps/...png     the desktop icons (32, 128, 256)
#   frontend/icon/window-icon-32.png and .rgba    the default window icon (32 x 32,
#                                                 the .rgba its 4,096 raw bytes)
# Run after changing the drawing; the outputs are committed.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
icon_dir="$here/../frontend/icon"
svg="$icon_dir/app-icon.svg"
name="org.kelpwerk.dovar-voice"

render() { rsvg-convert --width "$1" --height "$1" --keep-aspect-ratio --format png --output "$2" "$svg"; }

render 256 "$here/../frontend/public/app-icon.png"
for n in 32 128 256; do
  mkdir -p "$icon_dir/hicolor/${n}x${n}/apps"
  render "$n" "$icon_dir/hicolor/${n}x${n}/apps/$name.png"
done
render 32 "$icon_dir/window-icon-32.png"

# The raw pixels, row by row, 8-bit RGBA, straight (not premultiplied) alpha.
python3 - "$icon_dir/window-icon-32.png" "$icon_dir/window-icon-32.rgba" <<'PY'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n"
pos, idat, header = 8, b"", None
while pos < len(data):
    length, kind = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + length]
    if kind == b"IHDR":
        header = struct.unpack(">IIBBBBB", body)
    elif kind == b"IDAT":
        idat += body
    pos += 12 + length
width, height, depth, colour, _, _, interlace = header
assert (depth, colour, interlace) == (8, 6, 0), "expected 8-bit RGBA, not interlaced"
raw, stride, bpp = zlib.decompress(idat), width * 4, 4
out, prev = bytearray(), bytearray(stride)
for y in range(height):
    kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = line[i - bpp] if i >= bpp else 0
        b = prev[i]
        c = prev[i - bpp] if i >= bpp else 0
        if kind == 1: line[i] = (line[i] + a) & 255
        elif kind == 2: line[i] = (line[i] + b) & 255
        elif kind == 3: line[i] = (line[i] + (a + b) // 2) & 255
        elif kind == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    out += line
    prev = line
open(sys.argv[2], "wb").write(out)
PY
echo "icons rendered"
