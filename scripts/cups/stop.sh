#!/usr/bin/env bash
# Stops the private cupsd that start.sh started in DIR, and only that one:
# the cupsd processes whose command line names DIR/etc/cupsd.conf (TERM,
# then KILL after 15 s). Quietly does nothing when none runs.
# Usage: bash scripts/cups/stop.sh [--purge] DIR   (--purge also deletes DIR)
set -euo pipefail
purge=
if [ "${1:-}" = --purge ]; then purge=1; shift; fi
DIR=${1:-/tmp/qv-cups-test}
DIR=${DIR%/}
log() { printf 'cups/stop: %s\n' "$*" >&2; }

ours() {
  local d comm
  for d in /proc/[0-9]*; do
    { read -r comm <"$d/comm"; } 2>/dev/null || continue
    [ "$comm" = cupsd ] || continue
    { tr '\0' '\n' <"$d/cmdline"; } 2>/dev/null | grep -qxF -- "$DIR/etc/cupsd.conf" && echo "${d#/proc/}"
  done
  return 0
}

pids=$(ours)
if [ -n "$pids" ]; then
  kill -TERM $pids 2>/dev/null || true
  for _ in $(seq 150); do
    alive=
    for p in $pids; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ -z "$alive" ] && break
    sleep 0.1
  done
  for p in $pids; do
    if kill -0 "$p" 2>/dev/null; then
      log "cupsd $p ignored TERM; killing it"
      kill -KILL "$p" 2>/dev/null || true
    fi
  done
  log "stopped cupsd $(echo $pids)"
fi
rm -f "$DIR/cupsd.pid"
if [ -n "$purge" ] && [ -d "$DIR" ]; then
  rmdir -- "$DIR" 2>/dev/null && exit 0  # a start that failed early left it empty
  [ -f "$DIR/etc/cupsd.conf" ] || { log "$DIR does not look like a test CUPS folder; not deleting it"; exit 1; }
  rm -rf -- "$DIR"
fi
exit 0
