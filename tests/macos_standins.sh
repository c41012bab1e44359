# Stand-ins for macOS programs that more than one packaging test needs
# (sourced by tests/package_macos_test.sh, tests/check_starts_test.sh and
# tests/release_macos_test.sh).
# shellcheck shell=bash disable=SC2016  # the stand-ins' bodies expand when they run

# `open APP` as LaunchServices runs it (man open; Apple, "Launch Services
# Programming Guide"): the executable named by the Info.plist's
# CFBundleExecutable starts as launchd's child, not the caller's, with
# launchd's environment (PATH /usr/bin:/bin:/usr/sbin:/sbin, no TERM), `/`
# as its folder and its standard streams on /dev/null, and open returns at
# once. An executable without its executable bit is refused, as macOS
# refuses it: "The application cannot be opened for an unexpected reason,
# error=Error Domain=NSOSStatusErrorDomain Code=-10810". FAKE_OPEN_STRAY
# names a program it starts first, as another process may start meanwhile.
standin_open() {  # folder
  cat >"$1/open" <<'EOF'
#!/usr/bin/env python3
import os, plistlib, subprocess, sys
if os.environ.get("STANDIN_CALLS"):
    with open(os.environ["STANDIN_CALLS"], "a") as log:
        log.write(" ".join(["open"] + sys.argv[1:]) + "\n")
args = sys.argv[1:]
if len(args) != 1 or not args[0].rstrip("/").endswith(".app"):
    sys.exit("open stand-in: unexpected %r" % args)
app = args[0]
try:
    with open(os.path.join(app, "Contents", "Info.plist"), "rb") as f:
        exe = os.path.join(app, "Contents", "MacOS", plistlib.load(f)["CFBundleExecutable"])
except (OSError, plistlib.InvalidFileException, KeyError):
    sys.exit("The file %s does not exist." % app)
stray = os.environ.get("FAKE_OPEN_STRAY")
if stray:  # another program of the same name, starting at the same moment
    subprocess.Popen([stray], start_new_session=True, stdin=subprocess.DEVNULL,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
if not os.access(exe, os.X_OK):
    sys.exit("The application cannot be opened for an unexpected reason, "
             "error=Error Domain=NSOSStatusErrorDomain Code=-10810")
subprocess.Popen([exe], cwd="/", start_new_session=True,
                 env={"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "HOME": os.environ.get("HOME", "/")},
                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
EOF
  chmod 755 "$1/open"
}

# The tools the packaging runs, each recording its arguments in
# $STANDIN_CALLS when that is set (one line: the name and its arguments),
# as Apple's manual pages describe them:
# - otool -arch ARCH -l prints each load command of that slice as "cmd NAME"
#   and then its fields, one per line; LC_BUILD_VERSION's are cmdsize,
#   platform, minos, sdk, ntools (man otool, -arch and -l; the fields are
#   those of struct build_version_command in <mach-o/loader.h>). otool -L
#   prints "FILE:" and then one line per library: a tab, its install name,
#   "(compatibility version ..., current version ...)".
# - lipo -archs prints the architecture names of a file on one line, split
#   by spaces (man lipo, -archs).
# - plutil -lint FILE checks a property list; plutil -extract KEY raw -o -
#   FILE prints a string value bare; either reads XML, binary or JSON
#   (man plutil).
# - ditto -c -k --keepParent SRC ZIP makes a PKZip archive holding SRC under
#   its own name; ditto -x -k ZIP DIR extracts it; files keep their mode
#   (man ditto: "The resulting files ... will have the same mode ... as the
#   source items").
# - stat -f %Lp prints a file's permission bits in octal (man stat: the L
#   modifier takes the low-order bits of p).
# - open APP asks LaunchServices to start the executable the Info.plist's
#   CFBundleExecutable names, and returns (man open); the app starts as
#   launchd's child, with launchd's environment, `/` as its folder and its
#   standard streams on /dev/null, and an executable that lost its bit is
#   refused with error -10810 (standin_open above).
# - codesign, syspolicy_check and xattr: see standin_signing below.
# A bash stand-in NAME with BODY in the folder standin_macos_tools set up.
stub() {  # name, body
  printf '#!/usr/bin/env bash\nset -euo pipefail\n[ -z "${STANDIN_CALLS:-}" ] || echo "%s $*" >>"$STANDIN_CALLS"\n%s\n' "$1" "$2" >"$standin_dir/$1"
  chmod 755 "$standin_dir/$1"
}

standin_macos_tools() {  # folder
  standin_dir=$1
  local dir=$1
  stub uname 'echo Darwin'
  stub otool '
[ "$1" = -arch ] || { echo "otool stand-in: unexpected $*" >&2; exit 2; }
arch=$2
minos_var=FAKE_MINOS_$arch
minos=${!minos_var:-11.0}
case "$3" in
  -l)
    printf "Load command 0\n      cmd LC_SEGMENT_64\n  cmdsize 72\n  segname __PAGEZERO\n"
    if [ "$minos" != none ]; then
      printf "Load command 1\n      cmd LC_BUILD_VERSION\n  cmdsize 32\n platform 1\n"
      printf "    minos %s\n      sdk 14.5\n   ntools 1\n     tool 3\n  version 1053.12\n" "$minos"
    fi
    printf "Load command 2\n      cmd LC_MAIN\n  cmdsize 24\n"
    ;;
  -L)
    printf "%s:\n" "$4"
    dylibs_var=FAKE_DYLIBS_$arch
    libs=${!dylibs_var:-/usr/lib/libc++.1.dylib /usr/lib/libSystem.B.dylib}
    for l in $libs; do
      printf "\t%s (compatibility version 1.0.0, current version 1800.101.0)\n" "$l"
    done
    ;;
  *) echo "otool stand-in: unexpected $*" >&2; exit 2 ;;
esac'
  stub lipo '[ "$1" = -archs ] || exit 2; echo "${FAKE_ARCHS:-x86_64 arm64}"'
  stub stat '[ "$1 $2" = "-f %Lp" ] || exit 2; exec /usr/bin/stat -c %a "$3"'
  cat >"$dir/plutil" <<'EOF'
#!/usr/bin/env python3
import json, os, plistlib, sys
if os.environ.get("STANDIN_CALLS"):
    with open(os.environ["STANDIN_CALLS"], "a") as log:
        log.write(" ".join(["plutil"] + sys.argv[1:]) + "\n")
a = sys.argv[1:]


def load(path):
    """A property list in any form plutil reads: XML, binary or JSON."""
    with open(path, "rb") as f:
        data = f.read()
    try:
        return plistlib.loads(data)
    except plistlib.InvalidFileException:
        try:
            return json.loads(data)
        except ValueError:
            raise plistlib.InvalidFileException()


try:
    if os.environ.get("FAKE_PLUTIL") == "refuses":
        raise plistlib.InvalidFileException()
    if a[:1] == ["-lint"] and len(a) == 2:
        load(a[1])
        print(a[1] + ": OK")
    elif a[:1] == ["-extract"] and a[2:5] == ["raw", "-o", "-"] and len(a) == 6:
        print(load(a[5])[a[1]])
    else:
        sys.exit("plutil stand-in: unexpected %r" % a)
except (plistlib.InvalidFileException, KeyError):
    sys.exit("%s: invalid" % a[-1])
EOF
  chmod 755 "$dir/plutil"
  cat >"$dir/ditto" <<'EOF'
#!/usr/bin/env python3
import os, sys, zipfile
if os.environ.get("STANDIN_CALLS"):
    with open(os.environ["STANDIN_CALLS"], "a") as log:
        log.write(" ".join(["ditto"] + sys.argv[1:]) + "\n")
a = sys.argv[1:]
fault = os.environ.get("FAKE_ARCHIVER")
if a[:3] == ["-c", "-k", "--keepParent"] and len(a) == 5:
    src, dst = a[3:]
    parent = os.path.dirname(src.rstrip("/"))
    with zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as z:
        for top, dirs, files in os.walk(src):
            dirs.sort()
            for n in [top] + [os.path.join(top, f) for f in sorted(files)]:
                info = zipfile.ZipInfo.from_file(n, os.path.relpath(n, parent))
                data = b""
                if not info.is_dir():
                    with open(n, "rb") as f:
                        data = f.read()
                if n.endswith("/MacOS/tarnwick-setup"):
                    if fault == "drops-mode":
                        info.external_attr = 0o100644 << 16
                    elif fault == "changes-bytes":
                        data += b"\n"  # still starts
                z.writestr(info, data)
        if fault == "adds-a-file":
            z.writestr(os.path.basename(src.rstrip("/")) + "/Contents/Resources/extra", b"")
        elif fault == "adds-a-sibling":
            z.writestr("stray.txt", b"")
elif a[:2] == ["-x", "-k"] and len(a) == 4:
    src, dst = a[2:]
    os.makedirs(dst, exist_ok=True)
    with zipfile.ZipFile(src) as z:
        for info in z.infolist():
            path = z.extract(info, dst)
            mode = (info.external_attr >> 16) & 0o7777
            if mode:
                os.chmod(path, mode)
else:
    sys.exit("ditto stand-in: unexpected %r" % a)
EOF
  chmod 755 "$dir/ditto"
  # The wizard's first dialog: an osascript that waits for a person.
  cp "$(command -v sleep)" "$dir/osascript"
  standin_signing "$dir"
}

# What signing leaves in a bundle, and what is read from it, as Apple's
# manual pages (man codesign, man syspolicy_check, man xattr) and public
# reports of each output show:
# - The build's executable is signed by the linker alone: Apple's ld signs
#   every arm64 executable ad hoc ("flags=0x20002(adhoc,linker-signed)"),
#   and nothing seals the bundle around it: codesign -dvvv shows
#   "Info.plist=not bound" and "Sealed Resources=none", and codesign
#   --verify --strict fails with "code has no resources but signature
#   indicates they must be present" (totec448-spec/chat-on-steroids pull
#   request 80, TheZwiss/backspace pull request 65, vladelaina/BongoCat
#   issue 31).
# - codesign --force --sign IDENTITY [--options runtime] [--timestamp] APP
#   (or -o runtime, --options=runtime; --timestamp=none asks for none)
#   seals it, with the hardened runtime and a secure timestamp only when
#   asked for (FAKE_CODESIGN_DROPS, runtime or timestamp, leaves one out
#   all the same): Contents/_CodeSignature/CodeResources holds a hash of every
#   file of the bundle (here as JSON, with what the signature says of
#   itself); "-" signs ad hoc. A file changed, added or removed afterwards
#   fails --verify with "a sealed resource is missing or invalid" and
#   "file modified:/added:/missing: PATH" (openlierox/openlierox pull
#   request 1038, deskflow/deskflow issue 9923). The stapled ticket,
#   Contents/CodeResources (what `xcrun stapler staple` adds), is no part
#   of the seal.
# - codesign -d with -v... prints, on standard error, Identifier= (the
#   Info.plist's CFBundleIdentifier), flags=0x2(adhoc) or 0x10000(runtime),
#   Signature=adhoc or the Authority= chain and Timestamp=, "Info.plist
#   entries=N", TeamIdentifier= and "Sealed Resources version=2 rules=13
#   files=N" (scrod/nv issue 352, autopkg/hjuutilainen-recipes issue 22).
#   FAKE_CODESIGN_FLAGS replaces the flags shown, FAKE_CODESIGN_SHOWS the
#   line of its field ("Info.plist=not bound", "Sealed Resources=none").
# - syspolicy_check distribution APP prints "App has failed one or more
#   pre-distribution checks." and each finding after a rule of dashes,
#   its title first ("Codesign Error", "Adhoc Signed App", "Notary Ticket
#   Missing"), and exits 70; or "App passed all pre-distribution checks
#   and is ready for distribution." (shaharia-lab/agento issue 461,
#   northpolesec/santa issue 844, DreamyTalesPAN/CodexBar-Display pull
#   request 158). FAKE_POLICY_FINDING adds a finding of that title.
# - xattr -w -r NAME VALUE PATH sets an attribute on PATH and all below it;
#   the stand-in records the call and checks the quarantine value's form,
#   FLAGS;HEX-TIME;AGENT; (what a browser sets).
# A Python stand-in NAME in FOLDER, its code on standard input after a head
# that records the call in $STANDIN_CALLS, as `stub` does.
py_stub() {  # folder, name
  {
    printf '#!/usr/bin/env python3\nimport os, sys\nif os.environ.get("STANDIN_CALLS"):\n'
    printf '    with open(os.environ["STANDIN_CALLS"], "a") as log:\n'
    printf '        log.write(" ".join(["%s"] + sys.argv[1:]) + "\\n")\n' "$2"
    cat
  } >"$1/$2"
  chmod 755 "$1/$2"
}

standin_signing() {  # folder
  py_stub "$1" codesign <<'EOF'
import hashlib, json, plistlib
a = sys.argv[1:]
if not a or not a[-1].rstrip("/").endswith(".app"):
    sys.exit("codesign stand-in: unexpected %r" % a)
app = a[-1].rstrip("/")
seal = os.path.join(app, "Contents", "_CodeSignature", "CodeResources")
TICKET = os.path.join("Contents", "CodeResources")


def files():
    out = {}
    for top, dirs, names in os.walk(app):
        for n in names:
            rel = os.path.relpath(os.path.join(top, n), app)
            if rel == TICKET or rel.startswith(os.path.join("Contents", "_CodeSignature")):
                continue
            with open(os.path.join(top, n), "rb") as f:
                out[rel] = hashlib.sha256(f.read()).hexdigest()
    return out


def sealed():
    try:
        with open(seal) as f:
            return json.load(f)
    except OSError:
        return None


def info():
    with open(os.path.join(app, "Contents", "Info.plist"), "rb") as f:
        return plistlib.load(f)


def asked(name, short=None):
    """The value given for an option, as --name VALUE, --name=VALUE or
    -short VALUE; True for a bare --name; None when not given."""
    for i, arg in enumerate(a[:-1]):
        if arg in ("--" + name, short) and i + 1 < len(a) - 1 and not a[i + 1].startswith("-"):
            return a[i + 1]
        if arg == "--" + name:
            return True
        if arg.startswith("--%s=" % name):
            return arg.split("=", 1)[1]
    return None


if a[0] == "--force" and "--sign" in a:
    drops = os.environ.get("FAKE_CODESIGN_DROPS", "")
    options = asked("options", "-o")
    timestamp = asked("timestamp")
    record = {"identity": a[a.index("--sign") + 1],
              "runtime": isinstance(options, str) and "runtime" in options.split(",")
              and drops != "runtime",
              "timestamp": timestamp not in (None, "none") and drops != "timestamp", "files": files()}
    os.makedirs(os.path.dirname(seal), exist_ok=True)
    os.chmod(os.path.dirname(seal), 0o755)
    with open(seal, "w") as f:
        json.dump(record, f)
    os.chmod(seal, 0o644)
    sys.stderr.write("%s: replacing existing signature\n" % app)
elif a[0] == "--verify":
    s = sealed()
    if s is None:
        sys.exit("%s: code has no resources but signature indicates they must be present" % app)
    now = files()
    wrong = ["file modified: %s/%s" % (app, f) for f in sorted(s["files"])
             if f in now and now[f] != s["files"][f]]
    wrong += ["file added: %s/%s" % (app, f) for f in sorted(now) if f not in s["files"]]
    wrong += ["file missing: %s/%s" % (app, f) for f in sorted(s["files"]) if f not in now]
    if wrong:
        sys.exit("%s: a sealed resource is missing or invalid\n%s" % (app, "\n".join(wrong)))
    sys.stderr.write("%s: valid on disk\n%s: satisfies its Designated Requirement\n" % (app, app))
elif a[0] in ("--display", "-d") or a[0].startswith("-dv"):
    s = sealed()
    adhoc = s is None or s["identity"] == "-"
    flags = "0x20002(adhoc,linker-signed)" if s is None else "0x2(adhoc)" if adhoc else \
        "0x10000(runtime)" if s["runtime"] else "0x0(none)"
    lines = ["Executable=%s/Contents/MacOS/%s" % (app, info()["CFBundleExecutable"]),
             "Identifier=%s" % info()["CFBundleIdentifier"],
             "Format=app bundle with Mach-O universal (x86_64 arm64)",
             "CodeDirectory v=20500 size=1234 flags=%s hashes=30+7 location=embedded"
             % os.environ.get("FAKE_CODESIGN_FLAGS", flags)]
    if adhoc:
        lines.append("Signature=adhoc")
    else:
        lines += ["Authority=Developer ID Application: Quenberry (ABCDE12345)",
                  "Authority=Developer ID Certification Authority", "Authority=Apple Root CA"]
        if s["timestamp"]:
            lines.append("Timestamp=18 Dec 2026 at 01:00:00")
    if os.path.exists(os.path.join(app, TICKET)):
        lines.append("Notarization Ticket=stapled")
    if s is None:
        lines += ["Info.plist=not bound", "TeamIdentifier=not set", "Sealed Resources=none"]
    else:
        lines += ["Info.plist entries=%d" % len(info()),
                  "TeamIdentifier=%s" % ("not set" if adhoc else "ABCDE12345"),
                  "Sealed Resources version=2 rules=13 files=%d" % len(s["files"])]
    lines.append("Internal requirements count=1 size=180")
    shown = os.environ.get("FAKE_CODESIGN_SHOWS")
    if shown:
        field = shown.split("=")[0].split(" ")[0]
        lines = [shown if l.startswith(field) else l for l in lines]
    sys.stderr.write("\n".join(lines) + "\n")
else:
    sys.exit("codesign stand-in: unexpected %r" % a)
EOF
  py_stub "$1" syspolicy_check <<'EOF'
import json
a = sys.argv[1:]
if len(a) != 2 or a[0] != "distribution":
    sys.exit("syspolicy_check stand-in: unexpected %r" % a)
app = a[1].rstrip("/")
found = []
try:
    with open(os.path.join(app, "Contents", "_CodeSignature", "CodeResources")) as f:
        seal = json.load(f)
except OSError:
    seal = None
if seal is None:
    found.append(("Codesign Error", "Fatal",
                  "code has no resources but signature indicates they must be present"))
elif seal["identity"] == "-":
    found.append(("Adhoc Signed App", "Warning", "The app is signed ad hoc."))
if not os.path.exists(os.path.join(app, "Contents", "CodeResources")):
    found.append(("Notary Ticket Missing", "Fatal",
                  "A Notarization ticket is not stapled to this application."))
if os.environ.get("FAKE_POLICY_FINDING"):
    found.append((os.environ["FAKE_POLICY_FINDING"], "Fatal", "As the test asked."))
if not found:
    print("App passed all pre-distribution checks and is ready for distribution.")
    sys.exit(0)
rule = "-" * 63
print("App has failed one or more pre-distribution checks.")
for title, severity, error in found:
    print(rule)
    print("%s\n    File: %s \n    Severity: %s \n    Full Error: %s \n    Type: Distribution Error \n"
          % (title, os.path.basename(app), severity, error))
print(rule)
sys.exit(70)
EOF
  standin_dir=$1 stub xattr '
[ "$1 $2 $3" = "-w -r com.apple.quarantine" ] && [ $# -eq 5 ] || { echo "xattr stand-in: unexpected $*" >&2; exit 2; }
quarantine="^[0-9a-f]{4};[0-9a-f]+;[^;]*;$"
[[ "$4" =~ $quarantine ]] || { echo "xattr stand-in: a quarantine value of another form: $4" >&2; exit 2; }
[ -e "$5" ] || { echo "xattr: No such file: $5" >&2; exit 1; }'
}
