#!/bin/sh
# What soxi reports of the built self-test sample: 16000 Hz, 1 channel,
# 16-bit signed PCM, 3 to 6 seconds.
set -eu
wav=$1
[ -f "$wav" ] || { echo "no sample at $wav" >&2; exit 1; }
rate=$(soxi -r "$wav")
channels=$(soxi -c "$wav")
bits=$(soxi -b "$wav")
encoding=$(soxi -e "$wav")
seconds=$(soxi -D "$wav")
echo "rate=$rate channels=$channels bits=$bits encoding=$encoding seconds=$seconds"
[ "$rate" = 16000 ] && [ "$channels" = 1 ] && [ "$bits" = 16 ] && [ "$encoding" = "Signed Integer PCM" ] &&
    awk -v s="$seconds" 'BEGIN { exit !(s >= 3 && s <= 6) }'
