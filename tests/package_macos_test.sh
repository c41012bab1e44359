#!/usr/bin/env bash
# scripts/package-macos on Linux, against stand-ins for the macOS tools it
# runs (CTest: package_macos). Each case changes one thing about the build,
# the app or the archive and expects the packaging to stop there, naming
# it; the good build must come out as a zip holding the app, whose unpacked
# copy reached its first dialog when opened as Finder opens it.
#
# What the stand-ins model, from Apple's manual pages:
# - otool -arch ARCH -l prints each load command of that slice as "cmd NAME"
#   and then its fields, one per line; LC_BUILD_VERSION's are cmdsize,
#   platform, minos, sdk, ntools (man otool, -arch and -l; the fields are
#   those of struct build_version_command in <mach-o/loader.h>). otool -L
#   prints "FILE:" and then one line per library: a tab, its install name,
#   "(compatibility version ..., current version ...)".
# - lipo -archs prints the architecture names of a file on one line, split
#   by spaces (man lipo, -archs).
# - plutil -lint FILE checks a property list; plutil -extract KEY raw -o -
#   FILE prints a string value bare (man plutil).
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
#   refused with error -10810 (tests/macos_standins.sh).
# shellcheck disable=SC2016  # the stand-ins' bodies expand when they run
set -euo pipefail
cd "$(dirname "$0")/.."
package=$PWD/scripts/package-macos
app_name="Tarnwick 安装配置工具.app"

work=$(mktemp -d "${TMPDIR:-/tmp}/package-macos-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
bin=$work/bin
mkdir "$bin"
# shellcheck disable=SC1091  # checked on its own
. tests/macos_standins.sh
standin_open "$bin"

stub() {  # name, body
  printf '#!/usr/bin/env bash\nset -euo pipefail\n%s\n' "$2" >"$bin/$1"
  chmod 755 "$bin/$1"
}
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
cat >"$bin/plutil" <<'EOF'
#!/usr/bin/env python3
import os, plistlib, sys
a = sys.argv[1:]
try:
    if os.environ.get("FAKE_PLUTIL") == "refuses":
        raise plistlib.InvalidFileException()
    if a[:1] == ["-lint"] and len(a) == 2:
        with open(a[1], "rb") as f:
            plistlib.load(f)
        print(a[1] + ": OK")
    elif a[:1] == ["-extract"] and a[2:5] == ["raw", "-o", "-"] and len(a) == 6:
        with open(a[5], "rb") as f:
            print(plistlib.load(f)[a[1]])
    else:
        sys.exit("plutil stand-in: unexpected %r" % a)
except (plistlib.InvalidFileException, KeyError):
    sys.exit("%s: invalid" % a[-1])
EOF
chmod 755 "$bin/plutil"
cat >"$bin/ditto" <<'EOF'
#!/usr/bin/env python3
import os, sys, zipfile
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
chmod 755 "$bin/ditto"
# The wizard's first dialog: an osascript that waits for a person.
cp "$(command -v sleep)" "$bin/osascript"

# The "build": a wizard stand-in that asks its first question (its osascript
# named by path: the app starts with launchd's search path), one the loader
# refuses, or one that lost its executable bit.
make_build() {  # kind
  mkdir -p "$work/build"
  case "$1" in
    asks | no-bit) printf '#!/bin/bash\n"%s" 300 &\nwait\n' "$bin/osascript" ;;
    refused) printf '#!/bin/bash\necho "dyld: Library not loaded" >&2\nkill -ABRT $$\n' ;;
  esac >"$work/build/tarnwick-setup"
  chmod 755 "$work/build/tarnwick-setup"
  [ "$1" != no-bit ] || chmod 644 "$work/build/tarnwick-setup"
}

# The release job's input: an app made already, its executable's mode set.
make_app() {  # mode
  make_build asks
  rm -rf "$work/release"
  scripts/make-app "$work/build/tarnwick-setup" "$work/release" >/dev/null
  chmod "$1" "$work/release/$app_name/Contents/MacOS/tarnwick-setup"
}

failures=0
# case | build | environment | status | words in the output
while IFS='|' read -r what build env want words; do
  rm -rf "$work/build" "$work/dist"
  given=$work/build/tarnwick-setup
  case $build in
    app-*) make_app "${build#app-}"; given=$work/release/$app_name ;;
    *) make_build "$build" ;;
  esac
  status=0
  out=$(env PATH="$bin:$PATH" CHECK_STARTS_BOUND=5 "$env" \
    "$package" "$given" "$work/dist/tarnwick-setup-macos.zip" 2>&1) ||
    status=$?
  if [ "$status" != "$want" ] || [[ "$out" != *"$words"* ]]; then
    echo "FAIL $what: status $status (want $want), output:"
    printf '%s\n' "$out" | sed 's/^/    /'
    failures=$((failures + 1))
    continue
  fi
  echo "ok   $what: $(printf '%s' "$out" | tail -n 1)"
  if [ "$want" = 0 ]; then
    entries=$(python3 -c '
import sys, zipfile
for i in zipfile.ZipFile(sys.argv[1]).infolist():
    print(i.filename, oct((i.external_attr >> 16) & 0o777))' "$work/dist/tarnwick-setup-macos.zip")
    expected="$app_name/ 0o755
$app_name/Contents/ 0o755
$app_name/Contents/Info.plist 0o644
$app_name/Contents/MacOS/ 0o755
$app_name/Contents/MacOS/tarnwick-setup 0o755
$app_name/Contents/Resources/ 0o755
$app_name/Contents/Resources/AppIcon.icns 0o644"
    if [ "$entries" != "$expected" ]; then
      echo "FAIL $what: the zip holds:"
      printf '%s\n' "$entries" | sed 's/^/    /'
      failures=$((failures + 1))
    fi
  fi
done <<'EOF'
a good build ships|asks|FAKE_NONE=|0|reached its first dialog
a signed app ships|app-755|FAKE_NONE=|0|reached its first dialog
no Intel slice|asks|FAKE_ARCHS=arm64|1|architectures 'arm64', not 'arm64 x86_64'
no Apple silicon slice|asks|FAKE_ARCHS=x86_64|1|architectures 'x86_64', not 'arm64 x86_64'
a third slice|asks|FAKE_ARCHS=x86_64 arm64 arm64e|1|architectures 'arm64 arm64e x86_64', not 'arm64 x86_64'
the Intel slice built for the runner's own macOS|asks|FAKE_MINOS_x86_64=14.0|1|(x86_64): minimum macOS is 14.0, not 11.0
the arm64 slice without a build version|asks|FAKE_MINOS_arm64=none|1|(arm64): minimum macOS is not recorded
a Homebrew library in one slice|asks|FAKE_DYLIBS_x86_64=/usr/local/opt/curl/lib/libcurl.4.dylib|1|(x86_64) loads libraries a user's Mac does not have: /usr/local/opt/curl/lib/libcurl.4.dylib
an Info.plist plutil refuses|asks|FAKE_PLUTIL=refuses|1|is not a property list plutil accepts
a build that lost its executable bit|no-bit|FAKE_NONE=|1|is not executable
an app whose executable lost its bit|app-644|FAKE_NONE=|1|has mode 644, not 755
an app whose executable is writable by all|app-777|FAKE_NONE=|1|has mode 777, not 755
an archive without the executable bit|asks|FAKE_ARCHIVER=drops-mode|1|other files or modes than the app
an archive with a file more|asks|FAKE_ARCHIVER=adds-a-file|1|other files or modes than the app
an archive with a file beside the app|asks|FAKE_ARCHIVER=adds-a-sibling|1|not just Tarnwick 安装配置工具.app
an archive whose executable is not the build|asks|FAKE_ARCHIVER=changes-bytes|1|differs from the app's
a file the loader refuses|refused|FAKE_NONE=|1|did not start
EOF

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "all packaging cases judged right"
