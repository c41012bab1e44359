#!/usr/bin/env bash
# scripts/package-macos on Linux, against stand-ins for the macOS tools it
# runs (CTest: package_macos). Each case changes one thing about the build,
# the app or the archive and expects the packaging to stop there, naming
# it; the good build must come out as a zip holding the app, whose unpacked
# copy reached its first dialog when opened as Finder opens it.
#
# The stand-ins, and what each models from Apple's manual pages, are in
# tests/macos_standins.sh.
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
standin_macos_tools "$bin"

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

# The release job's input: an app made already, its executable's mode set,
# and its Info.plist changed by a sed expression, if one is given.
make_app() {  # mode [sed expression]
  make_build asks
  rm -rf "$work/release"
  scripts/make-app "$work/build/tarnwick-setup" "$work/release" >/dev/null
  chmod "$1" "$work/release/$app_name/Contents/MacOS/tarnwick-setup"
  [ -z "${2:-}" ] || sed -i "$2" "$work/release/$app_name/Contents/Info.plist"
}

failures=0
# case | build | environment | status | words in the output
while IFS='|' read -r what build env want words; do
  rm -rf "$work/build" "$work/dist" "$work/calls"
  given=$work/build/tarnwick-setup
  case $build in
    app-minos-*) make_app 755 "s|<string>11.0</string>|<string>${build#app-minos-}</string>|"
      given=$work/release/$app_name ;;
    app-executable-*) make_app 755 "s|<string>tarnwick-setup</string>|<string>${build#app-executable-}</string>|"
      given=$work/release/$app_name ;;
    app-*) make_app "${build#app-}"; given=$work/release/$app_name ;;
    *) make_build "$build" ;;
  esac
  status=0
  out=$(env PATH="$bin:$PATH" CHECK_STARTS_BOUND=5 STANDIN_CALLS="$work/calls" "$env" \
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
    # What starts is the copy unpacked from the zip, not the app zipped.
    unpacked_into=$(sed -n 's/^ditto -x -k [^ ]* //p' "$work/calls")
    opened=$(sed -n 's/^open //p' "$work/calls")
    if [ -z "$unpacked_into" ] || [ "$opened" != "$unpacked_into/$app_name" ]; then
      echo "FAIL $what: opened '$opened', not the app unpacked into '$unpacked_into'"
      failures=$((failures + 1))
    fi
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
an Info.plist naming another minimum macOS|app-minos-12.0|FAKE_NONE=|1|LSMinimumSystemVersion is '12.0', not '11.0'
an Info.plist naming another executable|app-executable-tarnwick|FAKE_NONE=|1|CFBundleExecutable is 'tarnwick', not 'tarnwick-setup'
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
