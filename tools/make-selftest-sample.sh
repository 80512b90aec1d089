#!/bin/sh
# Makes the self test's built-in speech sample: one fixed German sentence,
# spoken by espeak-ng and written by sox as 16 kHz mono 16-bit PCM WAV of
# 3 to 6 seconds. Run at build time; the file is never committed.
#
#   make-selftest-sample.sh OUT_FILE
set -eu

if [ $# -ne 1 ]; then
    echo "usage: $0 OUT_FILE" >&2
    exit 2
fi
out=$1
SENTENCE="Guten Morgen. Dies ist der Selbsttest der Spracherkennung auf diesem Rechner."

for tool in espeak-ng sox soxi; do
    command -v "$tool" >/dev/null || { echo "$0: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
espeak-ng -v de -s 150 -w "$work/raw.wav" "$SENTENCE"
# The synthesiser's own silence trimmed, a short pause kept at both ends.
sox "$work/raw.wav" -r 16000 -c 1 -b 16 -e signed-integer "$work/sample.wav" \
    silence 1 0.01 0.5% reverse silence 1 0.01 0.5% reverse pad 0.3 0.3
seconds=$(soxi -D "$work/sample.wav")
if ! awk -v s="$seconds" 'BEGIN { exit !(s >= 3 && s <= 6) }'; then
    echo "$0: the sample lasts $seconds s, not 3 to 6 s" >&2
    exit 1
fi
mkdir -p "$(dirname "$out")"
mv "$work/sample.wav" "$out.tmp"
mv "$out.tmp" "$out"
