"""Checks the app bundle's Info.plist as CMake fills it in: a property list
that names the executable, the bundle id and version, and keeps the app in
the menu bar only (LSUIElement). Usage: check_info_plist.py FILE ID VERSION"""
import plistlib
import sys

path, bundle_id, version = sys.argv[1:4]
with open(path, "rb") as f:
    info = plistlib.load(f)
want = {
    "CFBundleIdentifier": bundle_id,
    "CFBundleShortVersionString": version,
    "CFBundleVersion": version,
    "CFBundlePackageType": "APPL",
    "LSUIElement": True,
}
bad = {k: (info.get(k), v) for k, v in want.items() if info.get(k) != v}
if not info.get("CFBundleExecutable"):
    bad["CFBundleExecutable"] = (info.get("CFBundleExecutable"), "non-empty")
if bad:
    sys.exit(f"{path}: unexpected values (got, want): {bad}")
print(f"{path}: ok")
