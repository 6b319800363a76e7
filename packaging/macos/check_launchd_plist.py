"""Checks the launchd property lists for `run` as CMake fills them in: the
per-user agent and the system daemon start the bundle's executable with
`run`, are restarted after a crash only (not after a stop, status 0, nor a
revoked device, status 1), and keep clear of the tray's own login item.
Usage: check_launchd_plist.py AGENT DAEMON EXECUTABLE TRAY_LABEL USER HOME [INFO_PLIST]"""
import plistlib
import sys

agent_path, daemon_path, executable, tray_label, user, home = sys.argv[1:7]
info_path = sys.argv[7] if len(sys.argv) > 7 else None
problems = []


def load(path):
    with open(path, "rb") as f:
        return plistlib.load(f)


def expect(path, what, got, want):
    if got != want:
        problems.append(f"{path}: {what}: got {got!r}, want {want!r}")


agent, daemon = load(agent_path), load(daemon_path)
labels = [agent.get("Label"), daemon.get("Label"), tray_label]
if len(set(labels)) != 3 or None in labels:
    problems.append(f"labels must differ from each other and from the tray's: {labels}")

if info_path:
    bundle_exe = load(info_path)["CFBundleExecutable"]
    if not (executable.startswith("/Applications/") and executable.endswith(f".app/Contents/MacOS/{bundle_exe}")):
        problems.append(f"{executable} is not the executable {bundle_exe!r} of a bundle in /Applications")

for path, plist, args in (
    (agent_path, agent, [executable, "run"]),
    (daemon_path, daemon, [executable, "run", "-config", f"{home}/agent.json"]),
):
    expect(path, "ProgramArguments", plist.get("ProgramArguments"), args)
    expect(path, "RunAtLoad", plist.get("RunAtLoad"), True)
    expect(path, "KeepAlive", plist.get("KeepAlive"), {"Crashed": True})

expect(daemon_path, "UserName", daemon.get("UserName"), user)
expect(daemon_path, "GroupName", daemon.get("GroupName"), user)
if not user.startswith("_"):
    problems.append(f"{user}: a macOS role account's name begins with an underscore")
expect(daemon_path, "HOME", daemon.get("EnvironmentVariables", {}).get("HOME"), home)
expect(daemon_path, "WorkingDirectory", daemon.get("WorkingDirectory"), home)
expect(daemon_path, "Umask", daemon.get("Umask"), 0o077)
if not str(daemon.get("StandardErrorPath", "")).startswith("/"):
    problems.append(f"{daemon_path}: StandardErrorPath must be an absolute path")

if problems:
    sys.exit("\n".join(problems))
print(f"{agent_path}, {daemon_path}: ok")
