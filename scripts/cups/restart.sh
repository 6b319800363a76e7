#!/usr/bin/env bash
# Stops the private cupsd that start.sh started in DIR, keeps it down for
# SECONDS (default 0), and starts it again with the same configuration, port,
# queues and jobs. Holds start.sh's lock meanwhile, so that no scheduler
# started elsewhere takes the port while it is free.
# Usage: bash scripts/cups/restart.sh DIR [SECONDS]
set -euo pipefail
export LC_ALL=C
unset CUPS_SERVER CUPS_SERVERROOT CUPS_STATEDIR || true
here=$(cd "$(dirname "$0")" && pwd)
DIR=${1:?usage: restart.sh DIR [SECONDS]}
DIR=${DIR%/}
DOWN=${2:-0}
log() { printf 'cups/restart: %s\n' "$*" >&2; }
die() { log "ERROR: $*"; exit 1; }
[ -f "$DIR/etc/cupsd.conf" ] || die "$DIR holds no scheduler started by start.sh"
export PATH="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:$PATH"

exec 9>/tmp/qv-cups-start.lock
flock 9
bash "$here/stop.sh" "$DIR"
sleep "$DOWN"
cupsd -f -c "$DIR/etc/cupsd.conf" -s "$DIR/etc/cups-files.conf" </dev/null >>"$DIR/log/cupsd.out" 2>&1 9>&- &
PID=$!
echo "$PID" >"$DIR/cupsd.pid"
export CUPS_SERVER="$DIR/run/cups.sock"
for _ in $(seq 300); do  # up to ~15 s
  kill -0 "$PID" 2>/dev/null || break
  if [ "$(lpstat -r 2>/dev/null)" = "scheduler is running" ]; then
    sed -i "s/^export QV_TEST_CUPS_PID=.*/export QV_TEST_CUPS_PID=$PID/" "$DIR/env"
    log "cupsd pid $PID ready again"
    exit 0
  fi
  sleep 0.05
done
tail -n 30 "$DIR/log/error_log" >&2 2>/dev/null || true
die "cupsd (pid $PID) did not become ready again"
