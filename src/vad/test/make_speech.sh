#!/bin/sh
# Speaks a Russian phrase into raw 16 kHz mono float samples: make_speech.sh OUT TEXT
set -eu
out=$1
text=$2
tmp=$(mktemp --suffix=.wav)
trap 'rm -f "$tmp"' EXIT
espeak-ng -v ru -w "$tmp" "$text"
sox "$tmp" -r 16000 -c 1 -e floating-point -b 32 -t raw "$out"
