#!/usr/bin/env bash
# Starts a private CUPS scheduler for the tests: its own configuration, spool
# and logs under DIR, listening only on 127.0.0.1:PORT and DIR/run/cups.sock,
# with four queues:
#   instant    raw, file:///dev/null: jobs complete at once
#   slow       raw, test backend that holds each job QV_TEST_CUPS_SLOW_SECONDS
#              (default 5) so that `lpstat -p` shows it printing
#   fancy-ppd  fancy.ppd beside this script (PageSize with a custom size,
#              Duplex, ColorModel, Resolution, InputSlot, MediaType)
#   paused     raw, disabled: jobs stay pending
#
# Usage: out=$(bash scripts/cups/start.sh [DIR]) || exit 1; eval "$out"
# Standard output carries only these lines (also written to DIR/env):
#   export CUPS_SERVER=127.0.0.1:PORT
#   export QV_TEST_CUPS_SERVER=127.0.0.1:PORT
#   export QV_TEST_CUPS_PID=PID
#   export QV_TEST_CUPS_DIR=DIR
# Progress and errors go to standard error. Stop it with stop.sh DIR.
#
# DIR (default /tmp/qv-cups-test) is wiped first; keep it short (it holds a
# Unix socket) and reachable by user lp (backends run as lp). An instance
# earlier started in the same DIR is stopped; no other cupsd is touched.
# Needs root and the Debian packages cups-daemon and cups-client.
# Knobs: QV_TEST_CUPS_PORT (first port tried, default 8631),
# QV_TEST_CUPS_SLOW_SECONDS, QV_TEST_CUPS_LOGLEVEL (default info),
# QV_TEST_CUPS_MAXJOBS (jobs the scheduler keeps at once; CUPS's own 500 when unset).
set -euo pipefail
umask 022                     # cupsd refuses group- or world-writable ServerBin folders
export LC_ALL=C               # the tools' output is localised; it is read below
unset CUPS_SERVER CUPS_SERVERROOT CUPS_STATEDIR || true
here=$(cd "$(dirname "$0")" && pwd)

DIR=${1:-/tmp/qv-cups-test}
PORT0=${QV_TEST_CUPS_PORT:-8631}
SLOW=${QV_TEST_CUPS_SLOW_SECONDS:-5}
LOGLEVEL=${QV_TEST_CUPS_LOGLEVEL:-info}
MAXJOBS=${QV_TEST_CUPS_MAXJOBS:-}

log() { printf 'cups/start: %s\n' "$*" >&2; }
die() { log "ERROR: $*"; exit 1; }

[ "$(id -u)" = 0 ] || die "must run as root (cupsd starts its backends as user lp)"
case $DIR in /*) ;; *) die "DIR must be an absolute path: $DIR" ;; esac
DIR=${DIR%/}
[ ${#DIR} -le 80 ] || die "DIR too long for a Unix socket path: $DIR"
case $SLOW in ''|*[!0-9]*) die "QV_TEST_CUPS_SLOW_SECONDS must be a whole number" ;; esac
case $MAXJOBS in *[!0-9]*) die "QV_TEST_CUPS_MAXJOBS must be a whole number" ;; esac
export PATH="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:$PATH"
for t in cupsd lpadmin lpstat cupsdisable; do
  command -v "$t" >/dev/null || die "$t not found; install cups-daemon and cups-client (scripts/setup.sh)"
done
[ -x /usr/lib/cups/daemon/cups-exec ] || die "/usr/lib/cups/daemon/cups-exec missing (cups-daemon broken?)"
getent passwd lp >/dev/null || die "user lp does not exist"

bash "$here/stop.sh" "$DIR" 2>/dev/null || true

# --- layout -----------------------------------------------------------------
rm -rf -- "$DIR"
mkdir -p "$DIR"/{etc,spool/tmp,cache,run,log,bin/backend}
chmod 755 "$DIR" "$DIR"/{etc,run,log,bin,bin/backend}
# ServerBin: the system's helpers plus a backend folder of our own
for d in filter daemon driver cgi-bin monitor notifier; do
  if [ -e /usr/lib/cups/$d ]; then ln -s /usr/lib/cups/$d "$DIR/bin/$d"; fi
done
for f in /usr/lib/cups/backend/*; do
  if [ -e "$f" ]; then ln -s "$f" "$DIR/bin/backend/"; fi
done

cat >"$DIR/bin/backend/sleepy" <<'BACKEND'
#!/bin/sh
# Test backend. Device URI sleepy:/N: swallow the job, then keep it
# "processing" for N seconds (default 5) and report success. Cancelling the
# job makes cupsd end the backend's process group, and with it the sleep.
if [ $# -eq 0 ]; then
  echo 'direct sleepy "Unknown" "Sleepy test backend"'
  exit 0
fi
secs=${DEVICE_URI#sleepy:}; secs=${secs#//}; secs=${secs#/}
case $secs in ''|*[!0-9]*) secs=5 ;; esac
if [ -n "${6:-}" ]; then cat -- "$6" >/dev/null; else cat >/dev/null; fi
echo "INFO: sleepy backend holding job $1 for ${secs}s" >&2
exec sleep "$secs"
BACKEND
chmod 755 "$DIR/bin/backend/sleepy"
runuser -u lp -- test -x "$DIR/bin/backend/sleepy" \
  || die "user lp cannot reach $DIR (a parent folder is not world-searchable); use another DIR"
cp "$here/fancy.ppd" "$DIR/fancy.ppd"

cat >"$DIR/etc/cups-files.conf" <<CONF
ServerRoot $DIR/etc
RequestRoot $DIR/spool
TempDir $DIR/spool/tmp
CacheDir $DIR/cache
StateDir $DIR/run
ServerBin $DIR/bin
AccessLog $DIR/log/access_log
ErrorLog $DIR/log/error_log
PageLog $DIR/log/page_log
Printcap $DIR/run/printcap
User lp
Group lp
SystemGroup root
FileDevice Yes
FatalErrors config
CONF

write_cupsd_conf() {  # PORT
  cat >"$DIR/etc/cupsd.conf" <<CONF
LogLevel $LOGLEVEL
MaxLogSize 0
Listen 127.0.0.1:$1
Listen $DIR/run/cups.sock
Browsing No
BrowseLocalProtocols none
WebInterface No
DefaultAuthType None
PreserveJobHistory Yes
PreserveJobFiles No
DirtyCleanInterval 0
${MAXJOBS:+MaxJobs $MAXJOBS}
<Location />
  Order allow,deny
  Allow from 127.0.0.1
  Allow from @LOCAL
</Location>
<Policy default>
  JobPrivateAccess all
  JobPrivateValues none
  SubscriptionPrivateAccess all
  SubscriptionPrivateValues none
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
}

# --- start ------------------------------------------------------------------
# cupsd binds with SO_REUSEPORT: two schedulers started at once on one port
# would split its connections. Starts from this script take turns (a lock)
# and each picks a port nobody answers on; for setting up the queues the
# socket, ours alone, is used. (lpoptions needs the port: it cannot fetch a
# PPD over the socket.)
exec 9>/tmp/qv-cups-start.lock
flock 9
port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
PORT=$PORT0
while port_busy "$PORT"; do
  PORT=$((PORT + 1))
  [ $PORT -le $((PORT0 + 50)) ] || die "no free port in $PORT0..$((PORT0 + 50))"
done
write_cupsd_conf "$PORT"
cupsd -t -c "$DIR/etc/cupsd.conf" -s "$DIR/etc/cups-files.conf" >"$DIR/log/config-test.txt" 2>&1 \
  || { cat "$DIR/log/config-test.txt" >&2; die "cupsd -t rejected the generated configuration"; }
# -f keeps cupsd in the foreground, so $! is its pid; stdio detached so a
# caller reading our output through $(...) does not wait for cupsd
cupsd -f -c "$DIR/etc/cupsd.conf" -s "$DIR/etc/cups-files.conf" </dev/null >>"$DIR/log/cupsd.out" 2>&1 9>&- &
PID=$!
trap 'kill -TERM "$PID" 2>/dev/null || true' EXIT  # a failed start leaves no cupsd behind
echo "$PID" >"$DIR/cupsd.pid"
export CUPS_SERVER="$DIR/run/cups.sock"
ready=
for _ in $(seq 300); do  # up to ~15 s
  kill -0 "$PID" 2>/dev/null || break
  # "lpstat -r" exits 0 even when no scheduler answers; read its words
  if [ "$(lpstat -r 2>/dev/null)" = "scheduler is running" ]; then ready=1; break; fi
  sleep 0.05
done
if [ -z "$ready" ]; then
  tail -n 30 "$DIR/log/error_log" >&2 2>/dev/null || true
  die "cupsd (pid $PID) did not become ready"
fi
port_busy "$PORT" || die "cupsd (pid $PID) does not listen on 127.0.0.1:$PORT"
flock -u 9
exec 9>&-
log "cupsd pid $PID ready on 127.0.0.1:$PORT and $CUPS_SERVER"

# --- queues -------------------------------------------------------------------
adm() {  # shows the command's output only when it fails
  local out
  if ! out=$("$@" 2>&1); then printf '%s\n' "$out" >&2; die "failed: $*"; fi
}
# -E after -p enables the queue (before -p it would ask for encryption)
adm lpadmin -p instant   -E -v file:///dev/null -D "Instant test queue"
adm lpadmin -p slow      -E -v "sleepy:/$SLOW"  -D "Slow test queue (${SLOW}s per job)"
adm lpadmin -p fancy-ppd -E -v file:///dev/null -P "$DIR/fancy.ppd" -D "PPD test queue"
adm lpadmin -p paused    -E -v file:///dev/null -D "Disabled test queue"
adm cupsdisable -r "disabled for testing" paused

st=$(lpstat -p 2>&1) || { printf '%s\n' "$st" >&2; die "lpstat -p failed"; }
for q in instant slow fancy-ppd; do
  printf '%s\n' "$st" | grep -q "^printer $q is idle\." || { printf '%s\n' "$st" >&2; die "queue $q is not idle"; }
done
printf '%s\n' "$st" | grep -q '^printer paused disabled since' || { printf '%s\n' "$st" >&2; die "queue paused is not disabled"; }

trap - EXIT
cat >"$DIR/env" <<ENV
export CUPS_SERVER=127.0.0.1:$PORT
export QV_TEST_CUPS_SERVER=127.0.0.1:$PORT
export QV_TEST_CUPS_PID=$PID
export QV_TEST_CUPS_DIR=$DIR
ENV
cat "$DIR/env"
