#!/usr/bin/env bash
# Removes what `make install` put under PREFIX: the files named in the
# manifest the install left at PREFIX/lib/rechevik/install-manifest.txt, then
# the folders that became empty, and the user's autostart entry when it
# starts the program of PREFIX. Meetings, models and settings are never in
# the manifest, so they stay (under ~/.local the data folder share/rechevik
# loses only its sounds/).
#   scripts/uninstall.sh PREFIX
set -euo pipefail

prefix=${1:?usage: scripts/uninstall.sh PREFIX}
[[ $prefix == /* ]] || prefix=$PWD/$prefix
while [[ $prefix == */ && $prefix != / ]]; do prefix=${prefix%/}; done
manifest=$prefix/lib/rechevik/install-manifest.txt
if [[ ! -f $manifest ]]; then
  echo "uninstall: nothing of rechevik is installed under $prefix ($manifest is missing)" >&2
  exit 1
fi

files=()
while IFS= read -r f; do
  [[ -n $f ]] || continue
  if [[ $f != "$prefix"/* || $f == */../* ]]; then
    echo "uninstall: $f is outside $prefix, left alone" >&2
    continue
  fi
  files+=("$f")
done <"$manifest"
files+=("$manifest")

# A unit the user manager runs from here is stopped and disabled first, so
# no link to a removed file stays behind.
unit=""
for f in "${files[@]}"; do
  [[ $f == */systemd/user/rechevik.service ]] && unit=$f
done
reload=""
if [[ -n $unit ]] && command -v systemctl >/dev/null; then
  if [[ $(systemctl --user show -P FragmentPath rechevik.service 2>/dev/null) == "$unit" ]]; then
    systemctl --user disable --now rechevik.service || true
    reload=1
  fi
fi

for f in "${files[@]}"; do
  if [[ -f $f || -L $f ]]; then
    rm -f -- "$f"
  fi
done
# Folders emptied by the removal, up to the prefix itself.
for f in "${files[@]}"; do
  d=$(dirname -- "$f")
  while [[ $d == "$prefix"/* ]] && rmdir -- "$d" 2>/dev/null; do
    d=$(dirname -- "$d")
  done
done

# The autostart entry that the page's «запускать при входе» wrote for the
# program of this prefix.
config=${XDG_CONFIG_HOME:-}
[[ $config == /* ]] || config=${HOME:-}/.config
entry=$config/autostart/rechevik.desktop
if [[ -f $entry ]]; then
  real=$(realpath -m -- "$prefix")
  if grep -qF -- "\"$prefix/bin/rechevik\"" "$entry" || grep -qF -- "\"$real/bin/rechevik\"" "$entry"; then
    rm -f -- "$entry"
  fi
fi

[[ -z $reload ]] || systemctl --user daemon-reload || true
echo "uninstall: removed rechevik from $prefix"
