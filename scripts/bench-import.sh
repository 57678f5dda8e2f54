#!/usr/bin/env bash
# The import of a long mp3 against ffmpeg decoding the same file to 16 kHz
# mono: wall time of each, and how much the program's peak resident memory
# grows over the import. Usage: scripts/bench-import.sh BUILD_DIR [MINUTES]
set -euo pipefail
build=$(cd "$1" && pwd)
minutes=${2:-120}
work=$(mktemp -d /tmp/rech-bench-import-XXXXXX)
trap 'kill "$pid" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

# A call-like file: pink noise with a tone, mono 44.1 kHz at 64 kbit/s.
mp3=$work/call.mp3
ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi \
  -i "anoisesrc=d=$((minutes * 60)):c=pink:r=44100:a=0.05" -f lavfi -i "sine=f=440:r=44100:d=$((minutes * 60))" \
  -filter_complex amix=inputs=2 -ac 1 -c:a libmp3lame -b:a 64k "$mp3"
echo "file: $minutes min mp3, $(( $(stat -c %s "$mp3") >> 20 )) MiB; load: $(uptime)"

t0=$(date +%s.%N)
ffmpeg -hide_banner -loglevel error -nostdin -y -i "$mp3" -ar 16000 -ac 1 -f f32le /dev/null
t1=$(date +%s.%N)
ffmpeg_s=$(echo "$t1 - $t0" | bc)
echo "ffmpeg to 16 kHz mono: ${ffmpeg_s} s"

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/cwd" "$work/home"
printf 'ports.server = %s\nrecords.dir = %s\nprocessing.auto = off\nprocessing.live_lowest = off\npanel.icon = off\n' \
  "$port" "$work/records" > "$work/cwd/.env.rechev"
(cd "$work/cwd" && HOME=$work/home RECH_DATA_DIR=$work/data RECH_NO_BROWSER=1 DISPLAY= WAYLAND_DISPLAY= \
  exec "$build/bin/rechevik" 2>"$work/log") &
pid=$!
for _ in $(seq 600); do curl -sf "http://127.0.0.1:$port/api/version" >/dev/null && break; sleep 0.1; done
hwm() { awk '/VmHWM/ {print $2}' "/proc/$pid/status"; }
before=$(hwm)
t0=$(date +%s.%N)
curl -sS -o /dev/null -w 'answer %{http_code}\n' --data-binary "@$mp3" -H 'Content-Type: application/octet-stream' \
  "http://127.0.0.1:$port/api/import?filename=call.mp3"
until curl -sf "http://127.0.0.1:$port/api/meetings" | grep -q '"name"'; do sleep 0.05; done
t1=$(date +%s.%N)
after=$(hwm)
import_s=$(echo "$t1 - $t0" | bc)
echo "rechevik import (upload, decoding, tracks): ${import_s} s = $(echo "scale=2; $import_s / $ffmpeg_s" | bc) x ffmpeg"
echo "peak resident memory: $((before / 1024)) MiB before, $((after / 1024)) MiB after: +$(((after - before) / 1024)) MiB"
