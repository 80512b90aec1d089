#!/bin/sh
# Makes the speech-recognition test fixtures in OUT_DIR; nothing is downloaded.
#
#   make-asr-fixtures.sh OUT_DIR SILERO_VAD_MODEL [--long]
#
# OUT_DIR/speech_5s.wav   five seconds, 16 kHz mono 16-bit: silence, clause 1,
#                         a pause, clause 2, silence (espeak-ng, then sox)
# OUT_DIR/speech_5s.f32   the same samples as raw 32-bit float little-endian
# OUT_DIR/speech_5s.txt   one line per clause: start end text (seconds)
# OUT_DIR/modelle/silero-vad/silero_vad.onnx       the real silero detector
# OUT_DIR/modelle/tiny-sense-voice/model.int8.onnx and tokens.txt
#                         a tiny recogniser with a fixed answer
# OUT_DIR/modelle/tiny-diarization/model.onnx and embedding.onnx
#                         a tiny segmentation model that hears one speaker
#                         everywhere and a tiny speaker-embedding model
# OUT_DIR/speakers_2v.f32 two voices, one after the other (raw float, 16 kHz)
# OUT_DIR/speakers_2v.txt where the second voice begins and ends (seconds)
# with --long also
# OUT_DIR/speech_10min.f32  the five seconds repeated to ten minutes
#
# The short fixtures are made again only when this script, the generator or
# the silero model changed; the long one when it is missing or older.
set -eu

if [ $# -lt 2 ]; then
    echo "usage: $0 OUT_DIR SILERO_VAD_MODEL [--long]" >&2
    exit 2
fi
out=$1
silero=$2
long=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
# Debian's python3 carries python3-onnx; a python earlier on PATH may not.
python=/usr/bin/python3

CLAUSE1="the weather is nice today"
CLAUSE2="we walk to the park"
LEAD=0.5
PAUSE=1.2
TOTAL=5

for tool in espeak-ng sox soxi; do
    command -v "$tool" >/dev/null || { echo "$0: $tool is missing" >&2; exit 1; }
done
[ -f "$silero" ] || { echo "$0: no silero model at $silero" >&2; exit 1; }

make_long() {
    [ "$long" = "--long" ] || return 0
    [ "$out/speech_10min.f32" -nt "$out/speech_5s.wav" ] && return 0
    # 120 times five seconds.
    sox "$out/speech_5s.wav" -t raw -e floating-point -b 32 -L "$out/speech_10min.f32.tmp" repeat 119
    mv "$out/speech_10min.f32.tmp" "$out/speech_10min.f32"
}

stamp_value=$(cat "$0" "$here/make_tiny_sense_voice.py" "$here/make_tiny_speaker_models.py" | sha256sum | cut -c1-16)-$(stat -c %s-%Y "$silero")
if [ -f "$out/.stamp" ] && [ "$(cat "$out/.stamp")" = "$stamp_value" ]; then
    make_long
    exit 0
fi

mkdir -p "$out"
rm -f "$out/.stamp"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One clause: speak, convert to 16 kHz mono, trim the synthesiser's silence.
clause() {
    espeak-ng -v en-us -s 165 -w "$work/raw_$1.wav" "$2"
    sox "$work/raw_$1.wav" -r 16000 -c 1 -b 16 "$work/c$1.wav" \
        silence 1 0.01 0.5% reverse silence 1 0.01 0.5% reverse
}
clause 1 "$CLAUSE1"
clause 2 "$CLAUSE2"
d1=$(soxi -D "$work/c1.wav")
d2=$(soxi -D "$work/c2.wav")

sox -n -r 16000 -c 1 -b 16 "$work/lead.wav" trim 0 "$LEAD"
sox -n -r 16000 -c 1 -b 16 "$work/pause.wav" trim 0 "$PAUSE"
sox "$work/lead.wav" "$work/c1.wav" "$work/pause.wav" "$work/c2.wav" "$work/speech.wav"
used=$(soxi -D "$work/speech.wav")
rest=$(awk -v t="$TOTAL" -v u="$used" 'BEGIN { r = t - u; if (r < 0.5) exit 1; printf "%.6f", r }') || {
    echo "$0: the clauses take ${used}s, too long for ${TOTAL}s" >&2
    exit 1
}
sox "$work/speech.wav" "$out/speech_5s.wav" pad 0 "$rest" trim 0 "$TOTAL"
sox "$out/speech_5s.wav" -t raw -e floating-point -b 32 -L "$out/speech_5s.f32"
awk -v l="$LEAD" -v p="$PAUSE" -v d1="$d1" -v d2="$d2" -v t1="$CLAUSE1" -v t2="$CLAUSE2" 'BEGIN {
    printf "%.4f %.4f %s\n", l, l + d1, t1
    printf "%.4f %.4f %s\n", l + d1 + p, l + d1 + p + d2, t2
}' >"$out/speech_5s.txt"

mkdir -p "$out/modelle/silero-vad"
cp "$silero" "$out/modelle/silero-vad/silero_vad.onnx"
"$python" "$here/make_tiny_sense_voice.py" "$out/modelle/tiny-sense-voice"
"$python" "$here/make_tiny_speaker_models.py" "$out/modelle/tiny-diarization"

# Two synthetic voices, each speaking for a few seconds.
espeak-ng -v en-us -s 150 -w "$work/v1.wav" "the weather is nice today and we walk to the park after lunch"
espeak-ng -v en-us+f4 -p 80 -s 150 -w "$work/v2.wav" "yesterday it rained all day so everybody stayed at home"
sox "$work/v1.wav" -r 16000 -c 1 -b 16 "$work/v1k.wav"
sox "$work/v2.wav" -r 16000 -c 1 -b 16 "$work/v2k.wav"
sox "$work/v1k.wav" "$work/pause.wav" "$work/v2k.wav" -t raw -e floating-point -b 32 -L "$out/speakers_2v.f32"
# Where the second voice begins and where it ends (seconds).
awk -v a="$(soxi -D "$work/v1k.wav")" -v p="$PAUSE" -v b="$(soxi -D "$work/v2k.wav")" \
    'BEGIN { printf "%.4f %.4f\n", a + p, a + p + b }' >"$out/speakers_2v.txt"

make_long
echo "$stamp_value" >"$out/.stamp"
