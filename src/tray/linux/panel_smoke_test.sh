#!/usr/bin/env bash
# The tray in a real desktop panel: Xvfb, a session bus and xfce4-panel (whose
# tray plugin is the StatusNotifierWatcher), then `qvagent tray`. Passes when
# the panel has registered the item and the panel's picture changed where the
# icon appeared; leaves before.png and after.png in OUT_DIR to look at.
# Usage: panel_smoke_test.sh QVAGENT OUT_DIR
set -euo pipefail
qvagent=$1
out=$2
mkdir -p "$out"
rm -f "$out/before.png" "$out/after.png"

if [ -z "${QV_IN_SESSION:-}" ]; then
  QV_IN_SESSION=1 exec dbus-run-session -- bash "$0" "$@"
fi

home=$(mktemp -d)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT
export HOME=$home XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache XDG_STATE_HOME=$home/state
export XDG_DATA_HOME=$home/data

# wait_for SECONDS COMMAND...: polls until the command succeeds.
wait_for() {
  local limit=$1
  shift
  for ((i = 0; i < limit * 10; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

exec 3>"$home/display"
Xvfb -displayfd 3 -screen 0 640x120x24 -nolisten tcp >"$home/xvfb.log" 2>&1 &
pids+=($!)
wait_for 30 test -s "$home/display" || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(head -1 "$home/display")

xfce4-panel --disable-wm-check >"$home/panel.log" 2>&1 &
pids+=($!)
watcher_up() {
  gdbus call --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher \
    -m org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems
}
wait_for 60 watcher_up || { echo "xfce4-panel offers no StatusNotifierWatcher" >&2; cat "$home/panel.log" >&2; exit 1; }
sleep 2  # the panel draws itself
import -window root "$out/before.png"

"$qvagent" tray -config "$home/none.json" -update-url "" >"$home/tray.log" 2>&1 &
tray=$!
pids+=($tray)
registered() { watcher_up | grep -q "org.kde.StatusNotifierItem-$tray-"; }
wait_for 60 registered || { echo "the panel did not register the item" >&2; cat "$home/tray.log" >&2; exit 1; }
changed() {
  import -window root "$out/after.png"
  local diff
  diff=$(compare -metric AE "$out/before.png" "$out/after.png" null: 2>&1 || true)
  [ "${diff%% *}" != 0 ]
}
wait_for 60 changed || { echo "the panel shows no icon" >&2; exit 1; }

kill -TERM "$tray"
status=0
wait "$tray" || status=$?
[ "$status" = 0 ] || { echo "tray ended with status $status" >&2; cat "$home/tray.log" >&2; exit 1; }
echo "the panel shows the tray icon: $out/after.png"
