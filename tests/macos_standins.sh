# Stand-ins for macOS programs that more than one packaging test needs
# (sourced by tests/package_macos_test.sh and tests/check_starts_test.sh).
# shellcheck shell=bash

# `open APP` as LaunchServices runs it (man open; Apple, "Launch Services
# Programming Guide"): the executable named by the Info.plist's
# CFBundleExecutable starts as launchd's child, not the caller's, with
# launchd's environment (PATH /usr/bin:/bin:/usr/sbin:/sbin, no TERM), `/`
# as its folder and its standard streams on /dev/null, and open returns at
# once. An executable without its executable bit is refused, as macOS
# refuses it: "The application cannot be opened for an unexpected reason,
# error=Error Domain=NSOSStatusErrorDomain Code=-10810".
standin_open() {  # folder
  cat >"$1/open" <<'EOF'
#!/usr/bin/env python3
import os, plistlib, subprocess, sys
args = sys.argv[1:]
if len(args) != 1 or not args[0].rstrip("/").endswith(".app"):
    sys.exit("open stand-in: unexpected %r" % args)
app = args[0]
try:
    with open(os.path.join(app, "Contents", "Info.plist"), "rb") as f:
        exe = os.path.join(app, "Contents", "MacOS", plistlib.load(f)["CFBundleExecutable"])
except (OSError, plistlib.InvalidFileException, KeyError):
    sys.exit("The file %s does not exist." % app)
if not os.access(exe, os.X_OK):
    sys.exit("The application cannot be opened for an unexpected reason, "
             "error=Error Domain=NSOSStatusErrorDomain Code=-10810")
subprocess.Popen([exe], cwd="/", start_new_session=True,
                 env={"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "HOME": os.environ.get("HOME", "/")},
                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
EOF
  chmod 755 "$1/open"
}
