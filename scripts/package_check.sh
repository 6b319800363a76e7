#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh) and checks it on this
# machine: lintian finds no error; systemd-analyze accepts both units; the
# package installs, creates its user and state folder, and `qvagent version`
# runs from /usr/bin; the print server unit's command line, run as the unit's
# user with what of its sandbox applies without systemd, enrolls and prints a
# job from the development service on a private cupsd; the unit's exposure
# score stays at 2.0 or lower; removal and purge leave nothing of it behind.
#
# It installs and purges the package qvagent for real: it needs root and
# refuses to run where qvagent is installed or a user qvagent exists.
set -euo pipefail
cd "$(dirname "$0")/.."

die() { echo "package_check: $*" >&2; exit 1; }
step() { echo "== $*"; }

[ "$(id -u)" = 0 ] || die "must run as root (it installs the package)"
if dpkg-query -W -f='${Status}\n' qvagent 2>/dev/null | grep -q ' installed$'; then
  die "the package qvagent is installed here already; remove it first"
fi
getent passwd qvagent >/dev/null && die "a user qvagent exists already"

deb=$(bash scripts/package.sh | tail -n 1)
[ -f "$deb" ] || die "scripts/package.sh made no package"
version=$(dpkg-deb -f "$deb" Version)
step "$(basename "$deb"): $(du -k "$deb" | cut -f1) KiB, version $version, depends: $(dpkg-deb -f "$deb" Depends)"
# The development service of a build at hand (QV_DEVSERVICE), else one made here.
service_bin=${QV_DEVSERVICE:-}
if [ -z "$service_bin" ]; then
  cmake --build build/package --target qv-devservice -j "$(nproc)" >/dev/null
  service_bin=$PWD/build/package/tools/devservice/qv-devservice
fi

work=$(mktemp -d /tmp/qv-pkgcheck-XXXXXX)
chmod 755 "$work"
cups_dir=$work/cups
agent_pid= service_pid=
cleanup() {
  [ -n "$agent_pid" ] && kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  [ -n "$service_pid" ] && kill -TERM "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  bash scripts/cups/stop.sh "$cups_dir" >/dev/null 2>&1 || true
  if dpkg-query -W qvagent >/dev/null 2>&1; then dpkg --purge qvagent >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

step "lintian"
lintian --fail-on error "$deb"

# Files and folders the package brings that this machine did not have: purge
# must take them away again.
dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\.||; s|/$||' | grep . >"$work/paths"
: >"$work/new-paths"
while read -r p; do
  if [ ! -e "$p" ]; then echo "$p" >>"$work/new-paths"; fi
done <"$work/paths"

step "dpkg -i"
dpkg -i "$deb"
system_unit=/lib/systemd/system/qvagent-server.service
user_unit=/usr/lib/systemd/user/qvagent.service
[ "$(/usr/bin/qvagent version)" = "qvagent v$version" ] || die "qvagent version says: $(/usr/bin/qvagent version)"
echo "   /usr/bin/qvagent version: $(/usr/bin/qvagent version)"
[ "$(stat -c '%U:%G %a' /var/lib/qvagent)" = "qvagent:qvagent 700" ] ||
  die "/var/lib/qvagent is $(stat -c '%U:%G %a' /var/lib/qvagent)"
[ "$(getent passwd qvagent | cut -d: -f6,7)" = /var/lib/qvagent:/usr/sbin/nologin ] ||
  die "user qvagent: $(getent passwd qvagent)"
[ "$(id -u qvagent)" -lt 1000 ] || die "qvagent is not a system user: uid $(id -u qvagent)"
desktop=/usr/share/applications/com.quorvane.agent.desktop
exec_program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
[ "$(command -v "$exec_program")" = /usr/bin/qvagent ] || die "the desktop entry runs $exec_program"
icon=/usr/share/icons/hicolor/32x32/apps/$(sed -n 's/^Icon=//p' "$desktop").png
file "$icon" | grep -q 'PNG image data, 32 x 32' || die "no 32 x 32 icon at $icon"

step "systemd-analyze verify"
# Offline, without a running systemd: any complaint fails the check.
verify_out=$(systemd-analyze verify "$system_unit" 2>&1) || die "$verify_out"
[ -z "$verify_out" ] || die "$verify_out"
mkdir -m 700 "$work/runtime"
verify_out=$(XDG_RUNTIME_DIR=$work/runtime systemd-analyze --user verify "$user_unit" 2>&1) || die "$verify_out"
[ -z "$verify_out" ] || die "$verify_out"
echo "   $system_unit, $user_unit: ok"

step "systemd-analyze security $(basename "$system_unit")"
security=$(systemd-analyze security --offline=true --threshold=20 "$system_unit" 2>&1) ||
  { echo "$security"; die "exposure above 2.0"; }
echo "$security" | grep -F 'Overall exposure level' | sed 's/^→ */   /'

step "a private cupsd and the development service"
eval "$(QV_TEST_CUPS_SLOW_SECONDS=1 bash scripts/cups/start.sh "$cups_dir" 2>/dev/null)"
"$service_bin" -port 0 >"$work/service.out" 2>"$work/service.err" &
service_pid=$!
for _ in $(seq 100); do grep -q '^listening on ' "$work/service.out" 2>/dev/null && break; sleep 0.05; done
url=$(sed -n 's/^listening on //p' "$work/service.out")
[ -n "$url" ] || { cat "$work/service.err" >&2; die "the development service did not start"; }
field() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p"; }

# The unit's settings, read from the installed file.
unit_value() { sed -n "s/^$1=//p" "$system_unit"; }
unit_user=$(unit_value User)
read -r -a exec_start <<<"$(unit_value ExecStart)"
config=
for ((i = 0; i < ${#exec_start[@]}; i++)); do
  [ "${exec_start[$i]}" = -config ] && config=${exec_start[$((i + 1))]}
done
[ -n "$config" ] || die "ExecStart of $system_unit names no -config"

step "enroll as $unit_user (runuser -u $unit_user -- qvagent enroll … -config $config)"
token=$(curl -fsS -X POST "$url/dev/enrollment_tokens" | field token)
runuser -u "$unit_user" -- /usr/bin/qvagent enroll -server "$url" -token "$token" -config "$config"
[ "$(stat -c '%U %a' "$config")" = "$unit_user 600" ] || die "$config is $(stat -c '%U %a' "$config")"

# Without systemd, the unit's command runs as its user in a clean
# environment with the unit's variables and umask, on a read-only system
# with a private /tmp, no home folders, no new privileges and no
# capabilities; only the state folder is writable. CUPS is reached over TCP,
# as the private cupsd's socket lives in the /tmp that the agent cannot see.
step "the unit's command line: ${exec_start[*]}"
state_dir=/var/lib/$(unit_value StateDirectory)
mapfile -t unit_env < <(unit_value Environment)
sandbox_script='
  mount --bind "$1" "$1"
  mount -o remount,bind,ro /
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /tmp
  for home in /home /root; do mount -t tmpfs -o ro,mode=755 tmpfs "$home"; done
  cd "$1"
  umask "$2"
  shift 2
  exec "$@"'
unshare --mount --propagation private -- sh -c "$sandbox_script" sandbox "$state_dir" "$(unit_value UMask)" \
  env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "${unit_env[@]}" \
  CUPS_SERVER="$CUPS_SERVER" \
  setpriv --reuid="$unit_user" --regid="$unit_user" --init-groups --no-new-privs \
  --bounding-set=-all --inh-caps=-all -- "${exec_start[@]}" 2>"$work/agent.log" &
agent_pid=$!
for _ in $(seq 300); do
  kill -0 "$agent_pid" 2>/dev/null || { cat "$work/agent.log" >&2; die "the agent ended"; }
  grep -q 'msg=connected' "$work/agent.log" && [ "$(curl -fsS "$url/dev/printers")" != null ] && break
  sleep 0.1
done
grep -q 'msg=connected' "$work/agent.log" || { cat "$work/agent.log" >&2; die "the agent did not connect"; }

job=$(curl -fsS -X POST "$url/dev/jobs" -H 'Content-Type: application/json' \
  -d '{"printer":"slow","title":"package check","content":"printed by the packaged agent\n","mode":"inline"}' |
  field job_id)
final=
for _ in $(seq 600); do
  messages=$(curl -fsS "$url/dev/messages")
  if grep -q "\\\\\"job_id\\\\\":\\\\\"$job\\\\\",\\\\\"status\\\\\":\\\\\"succeeded" <<<"$messages"; then
    final=succeeded
    break
  fi
  if grep -q "\\\\\"job_id\\\\\":\\\\\"$job\\\\\",\\\\\"status\\\\\":\\\\\"failed" <<<"$messages"; then
    final=failed
    break
  fi
  sleep 0.1
done
[ "$final" = succeeded ] || { cat "$work/agent.log" >&2; die "job $job: ${final:-no final status}"; }
# cupsd keeps the finished job with the name of the user who submitted it.
lpstat -W completed -o slow | grep -q " $unit_user " ||
  { lpstat -W completed -o slow >&2; die "no completed job of $unit_user on the queue slow"; }
echo "   job $job printed on the queue slow as $unit_user"

kill -TERM "$agent_pid"
status=0
wait "$agent_pid" || status=$?
agent_pid=
[ "$status" = 0 ] || { cat "$work/agent.log" >&2; die "the agent ended with status $status after SIGTERM"; }
if grep -q '^qvagent:' "$work/agent.log"; then
  cat "$work/agent.log" >&2
  die "the agent reported an error"
fi
echo "   stopped by SIGTERM with status 0"
# What the sandbox may have denied shows as warnings.
grep -E 'level=(WARN|ERROR)' "$work/agent.log" | sed 's/^/   agent: /' || true

step "dpkg -r"
dpkg-query -L qvagent | sort >"$work/installed"
dpkg -r qvagent
while read -r p; do
  [ -d "$p" ] && continue  # folders shared with other packages stay
  if [ -e "$p" ] || [ -L "$p" ]; then die "$p is left after dpkg -r"; fi
done <"$work/installed"
# Removal keeps the enrolled device for a reinstall.
[ -f "$config" ] || die "dpkg -r removed $config"
getent passwd qvagent >/dev/null || die "dpkg -r removed the user qvagent"

step "dpkg --purge"
dpkg --purge qvagent
if dpkg-query -W -f='${Status}\n' qvagent 2>/dev/null | grep -qv 'not-installed'; then
  die "dpkg still knows qvagent: $(dpkg-query -W -f='${Status}' qvagent)"
fi
getent passwd qvagent >/dev/null && die "the user qvagent is left after purge"
getent group qvagent >/dev/null && die "the group qvagent is left after purge"
[ -e /var/lib/qvagent ] && die "/var/lib/qvagent is left after purge"
while read -r p; do
  if [ -e "$p" ]; then die "$p is left after purge"; fi
done <"$work/new-paths"
echo "   nothing of qvagent is left"
step "package check passed"
