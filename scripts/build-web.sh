#!/usr/bin/env bash
# Builds the page from ui/ into web/dist/ (what the program compiles in).
# With --deps-only it only installs ui/'s npm packages from the lock file;
# that is skipped when the installed set already matches the lock file.
set -euo pipefail
cd "$(dirname "$0")/../ui"

ensure_deps() {
  local stamp=node_modules/.rech-lock
  if [[ -f $stamp ]] && cmp -s package-lock.json "$stamp"; then
    return
  fi
  echo "ui: installing npm packages"
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
  cp package-lock.json "$stamp"
}

mkdir -p node_modules
# Several build trees may build the page at once; they take turns.
exec 9>node_modules/.rech-build.lock
flock 9
ensure_deps
[[ ${1:-} == --deps-only ]] && exit 0
# Build beside the served tree and swap it in only when something changed:
# another build tree may be compiling the current files in right now.
out=../web/dist
tmp=../web/.dist-new
rm -rf "$tmp"
npm run --silent build -- --logLevel error --outDir "$tmp"
if [[ -d $out ]] && diff -rq "$tmp" "$out" >/dev/null; then
  rm -rf "$tmp"
  touch "$out/index.html" # up to date for the build tool
else
  rm -rf "$out.old"
  [[ -d $out ]] && mv "$out" "$out.old"
  mv "$tmp" "$out"
  rm -rf "$out.old"
fi
