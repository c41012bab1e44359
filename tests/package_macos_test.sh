#!/usr/bin/env bash
# scripts/package-macos on Linux, against stand-ins for the macOS tools it
# runs (CTest: package_macos). Each case changes one thing about the build
# or the archive and expects the packaging to stop there, naming it; the
# good build must come out as a zip holding tarnwick-setup, mode 0755.
#
# What the stand-ins model, from Apple's manual pages:
# - otool -l prints each load command as "cmd NAME" and then its fields, one
#   per line; LC_BUILD_VERSION's are cmdsize, platform, minos, sdk, ntools
#   (man otool, -l; the fields are those of struct build_version_command in
#   <mach-o/loader.h>). otool -L prints "FILE:" and then one line per
#   library: a tab, its install name, "(compatibility version ..., current
#   version ...)".
# - lipo -archs prints the architecture names of a file on one line, split
#   by spaces (man lipo, -archs).
# - ditto -c -k --keepParent SRC ZIP makes a PKZip archive holding SRC under
#   its own name; ditto -x -k ZIP DIR extracts it; files keep their mode
#   (man ditto: "The resulting files ... will have the same mode ... as the
#   source items").
# - stat -f %Lp prints a file's permission bits in octal (man stat: the L
#   modifier takes the low-order bits of p).
# shellcheck disable=SC2016  # the stand-ins' bodies expand when they run
set -euo pipefail
cd "$(dirname "$0")/.."
package=$PWD/scripts/package-macos

work=$(mktemp -d "${TMPDIR:-/tmp}/package-macos-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
bin=$work/bin
mkdir "$bin"

stub() {  # name, body
  printf '#!/usr/bin/env bash\nset -euo pipefail\n%s\n' "$2" >"$bin/$1"
  chmod 755 "$bin/$1"
}
stub uname 'echo Darwin'
stub otool '
case "$1" in
  -l)
    printf "Load command 0\n      cmd LC_SEGMENT_64\n  cmdsize 72\n  segname __PAGEZERO\n"
    if [ "${FAKE_MINOS:-11.0}" != none ]; then
      printf "Load command 1\n      cmd LC_BUILD_VERSION\n  cmdsize 32\n platform 1\n"
      printf "    minos %s\n      sdk 14.5\n   ntools 1\n     tool 3\n  version 1053.12\n" "${FAKE_MINOS:-11.0}"
    fi
    printf "Load command 2\n      cmd LC_MAIN\n  cmdsize 24\n"
    ;;
  -L)
    printf "%s:\n" "$2"
    libs=${FAKE_DYLIBS:-/usr/lib/libc++.1.dylib /usr/lib/libSystem.B.dylib}
    for l in $libs; do
      printf "\t%s (compatibility version 1.0.0, current version 1800.101.0)\n" "$l"
    done
    ;;
  *) echo "otool stand-in: unexpected $*" >&2; exit 2 ;;
esac'
stub lipo '[ "$1" = -archs ] || exit 2; echo "${FAKE_ARCHS:-arm64}"'
stub stat '[ "$1 $2" = "-f %Lp" ] || exit 2; exec /usr/bin/stat -c %a "$3"'
cat >"$bin/ditto" <<'EOF'
#!/usr/bin/env python3
import os, sys, zipfile
a = sys.argv[1:]
if a[:3] == ["-c", "-k", "--keepParent"] and len(a) == 5:
    src, dst = a[3:]
    with zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as z:
        info = zipfile.ZipInfo.from_file(src, os.path.basename(src))
        fault = os.environ.get("FAKE_ARCHIVER")
        if fault == "drops-mode":
            info.external_attr = 0o100644 << 16
        elif fault == "opens-mode":
            info.external_attr = 0o100777 << 16
        with open(src, "rb") as f:
            data = f.read()
        if fault == "changes-bytes":
            data += b"\n"  # still starts
        z.writestr(info, data)
elif a[:2] == ["-x", "-k"] and len(a) == 4:
    src, dst = a[2:]
    os.makedirs(dst, exist_ok=True)
    with zipfile.ZipFile(src) as z:
        for info in z.infolist():
            path = z.extract(info, dst)
            os.chmod(path, (info.external_attr >> 16) & 0o7777)
else:
    sys.exit("ditto stand-in: unexpected %r" % a)
EOF
chmod 755 "$bin/ditto"
# The wizard's first dialog: an osascript that waits for a person.
cp "$(command -v sleep)" "$bin/osascript"

# The "build": a wizard stand-in that asks its first question, or one the
# loader refuses.
make_build() {  # kind
  mkdir -p "$work/build"
  case "$1" in
    asks) printf '#!/bin/bash\nosascript 300 &\nwait\n' ;;
    refused) printf '#!/bin/bash\necho "dyld: Library not loaded" >&2\nkill -ABRT $$\n' ;;
  esac >"$work/build/tarnwick-setup"
  chmod 755 "$work/build/tarnwick-setup"
}

failures=0
# case | build | environment | status | words in the output
while IFS='|' read -r what build env want words; do
  rm -rf "$work/build" "$work/dist"
  make_build "$build"
  status=0
  out=$(env PATH="$bin:$PATH" CHECK_STARTS_BOUND=5 "$env" \
    "$package" "$work/build/tarnwick-setup" "$work/dist/tarnwick-setup-macos-arm64.zip" 2>&1) ||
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
    print(i.filename, oct((i.external_attr >> 16) & 0o777))' "$work/dist/tarnwick-setup-macos-arm64.zip")
    if [ "$entries" != "tarnwick-setup 0o755" ]; then
      echo "FAIL $what: the zip holds: $entries"
      failures=$((failures + 1))
    fi
  fi
done <<'EOF'
a good build ships|asks|FAKE_NONE=|0|reached its first dialog
built for the runner's own macOS|asks|FAKE_MINOS=14.0|1|minimum macOS is 14.0, not 11.0
no build version recorded|asks|FAKE_MINOS=none|1|minimum macOS is not recorded
a universal build|asks|FAKE_ARCHS=x86_64 arm64|1|architectures 'x86_64 arm64', not 'arm64'
a Homebrew library|asks|FAKE_DYLIBS=/opt/homebrew/opt/curl/lib/libcurl.4.dylib|1|loads libraries a user's Mac does not have: /opt/homebrew/opt/curl/lib/libcurl.4.dylib
an archive without the executable bit|asks|FAKE_ARCHIVER=drops-mode|1|is not executable
an archive whose file is writable by all|asks|FAKE_ARCHIVER=opens-mode|1|has mode 777, not 755
an archive whose file is not the build|asks|FAKE_ARCHIVER=changes-bytes|1|differs from
a file the loader refuses|refused|FAKE_NONE=|1|did not start: it ended with status 134
EOF

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "all packaging cases judged right"
