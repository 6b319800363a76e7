#!/usr/bin/env bash
# Shows the whole agent at work on this machine: installs what is missing,
# builds, starts a private CUPS with virtual printers and the development
# service on loopback, enrolls, runs the agent, dispatches a sample document
# and prints each status the service receives. Stops everything it started.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh
echo "== building"
cmake --preset release >/dev/null
cmake --build --preset release --target qvagent qv-devservice | tail -n 1
bin=$root/build/release/src/cli/qvagent
service_bin=$root/build/release/tools/devservice/qv-devservice

work=$(mktemp -d /tmp/qv-demo-XXXXXX)
chmod 755 "$work"
cups_dir=/tmp/qv-cups-demo
agent_pid= service_pid=
cleanup() {
  [ -n "$agent_pid" ] && kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  [ -n "$service_pid" ] && kill -TERM "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  bash scripts/cups/stop.sh "$cups_dir" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== starting a private CUPS with virtual printers"
eval "$(QV_TEST_CUPS_SLOW_SECONDS=3 bash scripts/cups/start.sh "$cups_dir" 2>/dev/null)"
export CUPS_SERVER

echo "== starting the development service"
"$service_bin" -port 0 >"$work/service.out" 2>"$work/service.err" &
service_pid=$!
for _ in $(seq 100); do grep -q '^listening on ' "$work/service.out" 2>/dev/null && break; sleep 0.05; done
url=$(sed -n 's/^listening on //p' "$work/service.out")
[ -n "$url" ] || { cat "$work/service.err" >&2; echo "the development service did not start" >&2; exit 1; }
echo "   $url"

field() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p"; }

echo "== qvagent enroll"
token=$(curl -fsS -X POST "$url/dev/enrollment_tokens" | field token)
"$bin" enroll -server "$url" -token "$token" -config "$work/agent.json"

echo "== qvagent run"
"$bin" run -config "$work/agent.json" 2>"$work/agent.log" &
agent_pid=$!
for _ in $(seq 200); do
  [ "$(curl -fsS "$url/dev/printers")" != "null" ] && curl -fsS "$url/dev/messages" | grep -q . && break
  sleep 0.1
done
echo "   printers reported: $(curl -fsS "$url/dev/printers")"

echo "== dispatching a sample document to the printer 'slow'"
job=$(curl -fsS -X POST "$url/dev/jobs" -H 'Content-Type: application/json' \
  -d '{"printer":"slow","title":"qvagent demo","content":"Hello from qvagent\n","mode":"inline"}' | field job_id)
echo "   job $job"

# The statuses the service received for job $1, in order, one a line.
statuses_of() {
  curl -fsS "$url/dev/messages" |
    { grep -o "\\\\\"job_id\\\\\":\\\\\"$1\\\\\",\\\\\"status\\\\\":\\\\\"[a-z]*" || true; } |
    sed 's/.*\\"//'
}
shown=0 final=
for _ in $(seq 600); do
  mapfile -t got < <(statuses_of "$job")
  while [ "$shown" -lt "${#got[@]}" ]; do
    echo "   service received: ${got[$shown]}"
    shown=$((shown + 1))
  done
  case " ${got[*]} " in *" succeeded "*) final=succeeded; break ;; *" failed "*) final=failed; break ;; esac
  sleep 0.1
done

echo "== agent log"
sed 's/^/   /' "$work/agent.log"
[ "$final" = succeeded ] || { echo "the job did not succeed" >&2; exit 1; }
echo "== done: the job went sent -> printing -> succeeded"
