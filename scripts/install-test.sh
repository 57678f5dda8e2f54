#!/usr/bin/env bash
# The installed program, the way a user gets it:
#  - `cmake --install` into HOME/.local of a scratch home (the default
#    prefix, where the data folder and share/rechevik are the same folder);
#  - the unit passes `systemd-analyze verify`, the entry `desktop-file-validate`;
#  - the installed tree runs from another working folder without
#    LD_LIBRARY_PATH: it serves the page, takes its settings and models from
#    the data folder, plays its own start sound, loads ONNX Runtime and the
#    speech toolkit to process a meeting; rechevik-key reaches it; the menu
#    entry's start opens the page of a running program; the unit's start
#    opens none;
#  - the page's «запускать при входе» writes a valid autostart entry;
#  - uninstall leaves nothing of it but the user's data (the autostart
#    entry goes too);
#  - the Debian package: its contents and dependencies, and the same checks
#    on the tree `dpkg -x` unpacks.
#   scripts/install-test.sh BUILD_DIR
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: scripts/install-test.sh BUILD_DIR}" && pwd)
T=$(mktemp -d "${TMPDIR:-/tmp}/rechevik-install-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$T"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "== $*"; }

# Stand-ins for the commands the program starts: each call is written to
# $T/calls and announced on the events channel, which also carries every
# line the program writes to standard error.
mkdir -p "$T/fakebin"
events=$T/events
mkfifo "$events"
exec 4<>"$events"
for cmd in xdg-open paplay notify-send; do
  cat >"$T/fakebin/$cmd" <<EOF
#!/bin/sh
echo "$cmd \$*" >>"$T/calls"
echo "call: $cmd \$*" >"$events"
EOF
  chmod +x "$T/fakebin/$cmd"
done
touch "$T/calls"

# Drops the events that arrived so far.
drain() {
  local line
  while read -r -t 0 -u 4 && IFS= read -r -u 4 line; do :; done
}

# Waits until the file holds the text (count times, default once): every
# event wakes the check up. The program's log and the commands on a miss.
wait_for() { # text file log [count]
  local want=${4:-1} line n
  while true; do
    drain
    n=$(grep -cF -- "$1" "$2" 2>/dev/null) || true
    ((${n:-0} >= want)) && return 0
    IFS= read -r -t 90 -u 4 line || break
  done
  echo "--- $3" >&2
  cat "$3" >&2
  echo "--- commands started" >&2
  cat "$T/calls" >&2
  fail "no \"$1\" within 90 s"
}

forward() { # log
  local line
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$1"
    printf 'log: %s\n' "$line" >"$events"
  done
}

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# A session's environment and nothing of the build's: no LD_LIBRARY_PATH,
# no RECH_* settings, the stand-in commands first on PATH.
session_env() { # home
  run_env=(HOME="$1" PATH="$T/fakebin:/usr/bin:/bin" WAYLAND_DISPLAY=wayland-test LANG=C.UTF-8)
  for v in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS TSAN_OPTIONS TMPDIR; do
    [[ -n ${!v:-} ]] && run_env+=("$v=${!v}")
  done
  return 0
}

start() { # log cwd command...
  local log=$1 cwd=$2
  shift 2
  (cd "$cwd" && exec env -i "${run_env[@]}" "$@") 2> >(forward "$log") &
  pid=$!
  pids+=("$pid")
}

finish() { # pid log: waits for the exit and wants status 0
  local rc=0
  wait "$1" || rc=$?
  [[ $rc == 0 ]] || { cat "$2" >&2; fail "exit status $rc"; }
}

# The small recognition and diarization models the build made for its tests.
models_into() { # models folder
  mkdir -p "$1"
  cp "$build"/asr_models/shape/v3_e2e_rnnt_* "$1"/
  cp -r "$build"/diarize_models/. "$1"/
}

# Everything a user starts, on one installed tree.
#   root: the tree (its bin/, lib/rechevik/, share/)
#   home: the user's home; its data folder may be root/share/rechevik
check_tree() { # name root home
  local name=$1 root=$2 home=$3
  local data=$home/.local/share/rechevik
  local port
  port=$(free_port)
  local addr=127.0.0.1:$port
  local cwd=$T/$name-elsewhere
  mkdir -p "$cwd" "$data" "$T/$name-records"
  session_env "$home"
  # Settings from the data folder: the working folder has none.
  printf 'ports.server = %s\nrecords.dir = %s\n' "$port" "$T/$name-records" >"$data/.env.rechev"
  models_into "$data/models"
  : >"$T/calls"

  step "$name: the menu entry's start, nothing running yet: a start of its own that opens the page"
  local log=$T/$name-first.log
  start "$log" "$cwd" "$root/bin/rechevik" --open
  local first=$pid
  wait_for " → http://$addr/" "$log" "$log"
  wait_for "xdg-open http://$addr/" "$T/calls" "$log"
  grep -q "режим embed" "$log" || fail "the page is not the compiled-in one: $(cat "$log")"
  # The diarization models are found in the data folder's models/.
  if grep -q "разметка голосов: " "$log"; then fail "models not found: $(cat "$log")"; fi
  [[ $(curl -fsS "http://$addr/api/version") == '{"version":'* ]] || fail "no /api/version"
  [[ $(curl -fsS -o /dev/null -w '%{content_type}' "http://$addr/") == text/html* ]] || fail "no page at /"

  step "$name: the menu entry again: the running program's page, no second start"
  local again=$T/$name-again.log
  (cd "$cwd" && env -i "${run_env[@]}" "$root/bin/rechevik" --open) 2>"$again" ||
    fail "--open with a program running: status $?: $(cat "$again")"
  wait_for "xdg-open http://$addr/" "$T/calls" "$again" 2
  if grep -q " → http://" "$again"; then fail "--open started a second program: $(cat "$again")"; fi

  step "$name: «запускать при входе»: a valid autostart entry that starts this program without a page"
  local auto=$home/.config/autostart/rechevik.desktop
  for on in true false true; do
    [[ $(curl -fsS -X POST -H 'Content-Type: application/json' -d "{\"enabled\":$on}" "http://$addr/api/autostart") == \
      "{\"enabled\":$on}" ]] || fail "autostart $on: $(cat "$log")"
    if [[ $on == false ]]; then
      [[ ! -e $auto ]] || fail "the autostart entry stays after it was turned off"
      continue
    fi
    out=$(desktop-file-validate "$auto" 2>&1) || fail "desktop-file-validate $auto: $out"
    [[ -z $out ]] || fail "desktop-file-validate $auto: $out"
    grep -qxF "Exec=env RECH_NO_BROWSER=1 \"$(realpath "$root")/bin/rechevik\"" "$auto" || fail "autostart: $(grep Exec "$auto")"
  done

  step "$name: a meeting processed with the installed ONNX Runtime and speech toolkit"
  local meeting=2026-03-14_10-30_beef
  mkdir -p "$T/$name-records/$meeting"
  sox -n -r 16000 -c 1 -b 16 "$T/$name-records/$meeting/me.wav" synth 1.5 sine 440
  # Two voices of the test models: tones at 300 and 1500 Hz with a pause.
  sox -n -r 16000 -c 1 -b 16 "$T/voice-a.wav" synth 2 sine 300
  sox -n -r 16000 -c 1 -b 16 "$T/pause.wav" trim 0 1
  sox -n -r 16000 -c 1 -b 16 "$T/voice-b.wav" synth 2 sine 1500
  sox "$T/voice-a.wav" "$T/pause.wav" "$T/voice-b.wav" "$T/$name-records/$meeting/them.wav"
  curl -fsS --max-time 120 -X POST "http://$addr/api/meetings/$meeting/process" >/dev/null ||
    fail "processing: $(cat "$log")"
  [[ -f $T/$name-records/$meeting/transcript.md ]] || fail "no transcript: $(cat "$log")"
  [[ -f $T/$name-records/$meeting/out/them.diar.json ]] || fail "no diarization: $(cat "$log")"
  if grep -E -q "библиотека не найдена|onnxruntime не найден|пропущена" "$log"; then
    fail "a library or model was missed: $(cat "$log")"
  fi

  step "$name: rechevik-transcribe with the data folder's models"
  (cd "$cwd" && env -i "${run_env[@]}" "$root/bin/rechevik-transcribe" "$T/$name-records/$meeting/me.wav") \
    >"$T/$name-segments.json" 2>"$T/$name-transcribe.log" || fail "rechevik-transcribe: $(cat "$T/$name-transcribe.log")"
  grep -q '^{"segments":' "$T/$name-segments.json" || fail "rechevik-transcribe printed $(cat "$T/$name-segments.json")"

  step "$name: rechevik-key finds the program through the data folder's settings"
  # A release with no press before it: accepted, and nothing is recorded.
  (cd "$cwd" && env -i "${run_env[@]}" "$root/bin/rechevik-key" up) 2>"$T/$name-key.log" ||
    fail "rechevik-key: $(cat "$T/$name-key.log") $(cat "$log")"
  grep -q "жест принимается только от rechevik-key" "$log" || fail "no key from the desktop: $(cat "$log")"

  step "$name: the page's quit ends it with status 0"
  curl -fsS -X POST "http://$addr/api/shutdown" >/dev/null || fail "shutdown refused"
  finish "$first" "$log"
  if (cd "$cwd" && env -i "${run_env[@]}" "$root/bin/rechevik-key" up) 2>"$T/$name-key.log"; then
    fail "rechevik-key found a program that has quit"
  fi
  grep -qF "rechevik-key: программа не отвечает на $addr" "$T/$name-key.log" || fail "rechevik-key: $(cat "$T/$name-key.log")"
  # The start sound is the installed one, whatever the working folder holds.
  if compgen -G "$src/assets/sounds/notification-welcome.wav" >/dev/null; then
    grep -qF "$root/share/rechevik/sounds/notification-welcome.wav" "$T/calls" ||
      fail "start sound: $(cat "$T/calls") $(cat "$log")"
  else
    echo "(no assets/sounds/notification-welcome.wav in the source: the start sound is not checked)"
  fi

  step "$name: started as the unit starts it: no page opened"
  local unit_env=()
  local line
  while IFS= read -r line; do
    unit_env+=("${line#Environment=}")
  done < <(grep '^Environment=' "$unit")
  ((${#unit_env[@]})) || fail "the unit sets no environment"
  local ulog=$T/$name-unit.log
  : >"$T/calls"
  run_env+=("${unit_env[@]}")
  start "$ulog" "$home" "$root/bin/rechevik"
  local byunit=$pid
  wait_for " → http://$addr/" "$ulog" "$ulog"
  wait_for "RECH_NO_BROWSER" "$ulog" "$ulog"
  kill -TERM "$byunit"
  finish "$byunit" "$ulog"
  if grep -q xdg-open "$T/calls"; then fail "the unit's start opened the page"; fi
}

# ---------------------------------------------------------------- install
home=$T/home
prefix=$home/.local
step "install into $prefix"
HOME=$home cmake --install "$build" --prefix "$prefix" >"$T/install.log" || { cat "$T/install.log"; fail "install"; }
for f in bin/rechevik bin/rechevik-transcribe bin/rechevik-key bin/rechevik-live lib/rechevik/libonnxruntime.so \
  lib/rechevik/libsherpa-onnx-c-api.so share/applications/rechevik.desktop \
  share/icons/hicolor/scalable/apps/rechevik.svg share/systemd/user/rechevik.service; do
  [[ -f $prefix/$f ]] || fail "$f not installed"
done
for s in "$src"/assets/sounds/*.wav; do
  [[ -e $s ]] || continue
  cmp -s "$s" "$prefix/share/rechevik/sounds/$(basename "$s")" || fail "sound $(basename "$s") not installed"
done
unit=$prefix/share/systemd/user/rechevik.service
entry=$prefix/share/applications/rechevik.desktop
grep -qxF "ExecStart=\"$prefix/bin/rechevik\"" "$unit" || fail "unit: $(grep ExecStart "$unit")"
grep -qxF "Exec=\"$prefix/bin/rechevik\" --open" "$entry" || fail "entry: $(grep Exec "$entry")"

step "systemd-analyze verify, desktop-file-validate"
mkdir -m 700 "$T/runtime"
out=$(XDG_RUNTIME_DIR=$T/runtime systemd-analyze --user verify "$unit" 2>&1) || fail "systemd-analyze: $out"
[[ -z $out ]] || fail "systemd-analyze: $out"
out=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $out"
[[ -z $out ]] || fail "desktop-file-validate: $out"

check_tree installed "$prefix" "$home"

step "uninstall: the user's settings, models and meetings stay, nothing else"
HOME=$home "$src/scripts/uninstall.sh" "$prefix" >/dev/null
left=$(cd "$home" && find . -mindepth 1 \( -type f -o -type l \) ! -path './.local/share/rechevik/models/*' \
  ! -path './.local/share/rechevik/.env.rechev' | sort)
[[ -z $left ]] || fail "left behind: $left"
[[ -f $home/.local/share/rechevik/models/v3_e2e_rnnt_joint.onnx && -f $home/.local/share/rechevik/.env.rechev ]] ||
  fail "uninstall removed the user's data"
[[ ! -e $prefix/bin && ! -e $prefix/lib && ! -e $prefix/share/rechevik/sounds ]] || fail "folders left behind"
if HOME=$home "$src/scripts/uninstall.sh" "$prefix" 2>/dev/null; then fail "a second uninstall found something"; fi

# ---------------------------------------------------------------- package
step "the Debian package"
(cd "$build" && cpack -G DEB -B "$T/pkg" >"$T/cpack.log" 2>&1) || { cat "$T/cpack.log"; fail "cpack"; }
debs=("$T"/pkg/rechevik_*_amd64.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || fail "package: ${debs[*]}"
deb=${debs[0]}
info=$(dpkg-deb --info "$deb")
depends=$(dpkg-deb --field "$deb" Depends)
for d in libpulse0 libx11-6 libcurl4 libnotify-bin xdg-utils "pulseaudio-utils | pipewire-bin | alsa-utils"; do
  [[ ", $depends," == *", $d"[\ ,]* ]] || fail "package depends on no $d: $depends"
done
[[ $(dpkg-deb --field "$deb" Package) == rechevik ]] || fail "$info"
contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for f in ./usr/bin/rechevik ./usr/bin/rechevik-transcribe ./usr/bin/rechevik-key ./usr/bin/rechevik-live ./usr/lib/rechevik/libonnxruntime.so \
  ./usr/lib/rechevik/libsherpa-onnx-c-api.so ./usr/lib/systemd/user/rechevik.service \
  ./usr/share/applications/rechevik.desktop ./usr/share/icons/hicolor/scalable/apps/rechevik.svg; do
  grep -qxF "$f" <<<"$contents" || fail "package lacks $f"
done
outside=$(grep -v '^\./usr/' <<<"$contents" | grep -vxF './' || true)
[[ -z $outside ]] || fail "package files outside /usr: $outside"
if grep -q install-manifest <<<"$contents"; then fail "the package carries an install manifest"; fi
# Every dependency resolves from the archive on a system with nothing
# installed (apt's own simulation), where the archive's lists are present.
candidate=$(apt-cache policy libpulse0 2>/dev/null | grep 'Candidate:' || true)
if [[ $candidate == *Candidate:\ [0-9]* ]]; then
  : >"$T/empty-status"
  apt-get -s -o Dir::State::status="$T/empty-status" install "$deb" >"$T/apt.log" 2>&1 ||
    { cat "$T/apt.log"; fail "the package's dependencies do not resolve"; }
  grep -q '^Inst rechevik ' "$T/apt.log" || { cat "$T/apt.log"; fail "apt would not install the package"; }
else
  echo "(no apt lists: dependency resolution not simulated)"
fi

dpkg -x "$deb" "$T/unpacked"
unit=$T/unpacked/usr/lib/systemd/user/rechevik.service
grep -qxF 'ExecStart="/usr/bin/rechevik"' "$unit" || fail "package unit: $(grep ExecStart "$unit")"
grep -qxF 'Exec="/usr/bin/rechevik" --open' "$T/unpacked/usr/share/applications/rechevik.desktop" ||
  fail "package entry: $(grep Exec "$T/unpacked/usr/share/applications/rechevik.desktop")"
check_tree unpacked "$T/unpacked/usr" "$T/deb-home"

echo "install test: passed"
