#!/usr/bin/env bash
# scripts/package-macos on Linux, against stand-ins for the macOS tools it
# runs (CTest: package_macos). Each case changes one thing about the build,
# the app or the archive and expects the packaging to stop there, naming
# it; the good build must come out as a zip holding the app, sealed ad hoc
# before it was zipped, whose unpacked copy verifies, passes syspolicy_check
# with only the findings of an unsigned download (on a quarantined copy)
# and reached its first dialog when opened as Finder opens it. A signed
# app given is zipped and checked the same way, never signed again.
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
# its Info.plist changed by a sed expression, if one is given, signed with a
# Developer ID and its ticket stapled (what `xcrun stapler staple` adds,
# Contents/CodeResources), or as the case says.
make_app() {  # mode, how it is signed, [sed expression]
  make_build asks
  rm -rf "$work/release"
  scripts/make-app "$work/build/tarnwick-setup" "$work/release" >/dev/null
  local app=$work/release/$app_name
  chmod "$1" "$app/Contents/MacOS/tarnwick-setup"
  [ -z "${3:-}" ] || sed -i "$3" "$app/Contents/Info.plist"
  case $2 in
    signed | changed-after | no-ticket) "$bin/codesign" --force --options runtime --timestamp --sign 0123ABCD "$app" 2>/dev/null ;;
    adhoc) "$bin/codesign" --force --sign - "$app" 2>/dev/null ;;
  esac
  [ "$2" = no-ticket ] || touch "$app/Contents/CodeResources"
  [ "$2" != changed-after ] || echo "<!-- -->" >>"$app/Contents/Info.plist"
}

# The steps that matter, in the order they ran: sealed ad hoc, zipped,
# verified, its details read, quarantined (named the copy), checked by
# syspolicy_check (named whether that copy is the quarantined one), opened.
steps() {
  awk '
    $1 == "codesign" && $2 == "--force" { print ($4 == "-" ? "seal-adhoc" : "sign") }
    $1 == "ditto" && $2 == "-c" { print "zip" }
    $1 == "codesign" && $2 == "--verify" { print "verify" }
    $1 == "codesign" && $2 == "-dvvv" { print "details" }
    $1 == "xattr" { q = $0; sub(/^xattr -w -r com\.apple\.quarantine [^ ]+ /, "", q); print "quarantine" }
    $1 == "syspolicy_check" { p = $0; sub(/^syspolicy_check distribution /, "", p)
                              print (p == q ? "policy-quarantined" : "policy-not-quarantined") }
    $1 == "open" { print "open" }' "$1" | tr '\n' ' '
}

failures=0
# case | build | environment | status | words in the output | steps (when it ships)
while IFS='|' read -r what build env want words want_steps; do
  rm -rf "$work/build" "$work/dist" "$work/calls"
  given=$work/build/tarnwick-setup
  case $build in
    app-minos-*) make_app 755 signed "s|<string>11.0</string>|<string>${build#app-minos-}</string>|"
      given=$work/release/$app_name ;;
    app-executable-*) make_app 755 signed "s|<string>tarnwick-setup</string>|<string>${build#app-executable-}</string>|"
      given=$work/release/$app_name ;;
    app-*) IFS=- read -r _ mode signed <<<"$build"; make_app "$mode" "${signed:-signed}"; given=$work/release/$app_name ;;
    *) make_build "$build" ;;
  esac
  # A Mac older than 14 has no syspolicy_check.
  [ "$env" != NO_SYSPOLICY=1 ] || mv "$bin/syspolicy_check" "$work/syspolicy_check"
  status=0
  out=$(env PATH="$bin:$PATH" CHECK_STARTS_BOUND=5 STANDIN_CALLS="$work/calls" "$env" \
    "$package" "$given" "$work/dist/tarnwick-setup-macos.zip" 2>&1) ||
    status=$?
  [ ! -e "$work/syspolicy_check" ] || mv "$work/syspolicy_check" "$bin/syspolicy_check"
  if [ "$status" != "$want" ] || [[ "$out" != *"$words"* ]]; then
    echo "FAIL $what: status $status (want $want), output:"
    printf '%s\n' "$out" | sed 's/^/    /'
    failures=$((failures + 1))
    continue
  fi
  echo "ok   $what: $(printf '%s' "$out" | tail -n 1)"
  if [ "$want" = 0 ]; then
    got=$(steps "$work/calls")
    if [ "$got" != "$want_steps " ]; then
      echo "FAIL $what: steps '$got', want '$want_steps '"
      failures=$((failures + 1))
    fi
    # What starts is the copy unpacked from the zip, not the app zipped (the
    # first copy unpacked; the second is the quarantined one).
    unpacked_into=$(sed -n 's/^ditto -x -k [^ ]* //p' "$work/calls" | head -n 1)
    opened=$(sed -n 's/^open //p' "$work/calls")
    if [ -z "$unpacked_into" ] || [ "$opened" != "$unpacked_into/$app_name" ]; then
      echo "FAIL $what: opened '$opened', not the app unpacked into '$unpacked_into'"
      failures=$((failures + 1))
    fi
    entries=$(python3 -c '
import sys, zipfile
for i in zipfile.ZipFile(sys.argv[1]).infolist():
    print(i.filename, oct((i.external_attr >> 16) & 0o777))' "$work/dist/tarnwick-setup-macos.zip")
    ticket=
    [[ $build != app-* ]] || ticket="
$app_name/Contents/CodeResources 0o644"
    expected="$app_name/ 0o755
$app_name/Contents/ 0o755$ticket
$app_name/Contents/Info.plist 0o644
$app_name/Contents/MacOS/ 0o755
$app_name/Contents/MacOS/tarnwick-setup 0o755
$app_name/Contents/Resources/ 0o755
$app_name/Contents/Resources/AppIcon.icns 0o644
$app_name/Contents/_CodeSignature/ 0o755
$app_name/Contents/_CodeSignature/CodeResources 0o644"
    if [ "$entries" != "$expected" ]; then
      echo "FAIL $what: the zip holds:"
      printf '%s\n' "$entries" | sed 's/^/    /'
      failures=$((failures + 1))
    fi
  fi
done <<'EOF'
a good build ships, sealed ad hoc|asks|FAKE_NONE=|0|syspolicy_check distribution, quarantined: Adhoc Signed App, Notary Ticket Missing|seal-adhoc zip verify details quarantine policy-quarantined open
a signed app ships as it was signed|app-755|FAKE_NONE=|0|syspolicy_check distribution, quarantined: no finding|zip verify details quarantine policy-quarantined open
a build on a Mac without syspolicy_check|asks|NO_SYSPOLICY=1|0|skip syspolicy_check: not on this Mac|seal-adhoc zip verify details open
a seal that leaves the resources out|asks|FAKE_CODESIGN_SHOWS=Sealed Resources=none|1|its resources are not sealed (Sealed Resources=none)
a seal that leaves the Info.plist unbound|asks|FAKE_CODESIGN_SHOWS=Info.plist=not bound|1|its Info.plist is not bound to the signature (Info.plist=not bound)
a finding an unsigned download must not have|asks|FAKE_POLICY_FINDING=Hardened Runtime Error|1|syspolicy_check distribution finds in Tarnwick 安装配置工具.app: Hardened Runtime Error;
an app given that was never signed|app-755-unsigned|FAKE_NONE=|1|code has no resources but signature indicates they must be present
an app given that changed after it was signed|app-755-changed-after|FAKE_NONE=|1|a sealed resource is missing or invalid file modified: 
an app given that is only signed ad hoc|app-755-adhoc|FAKE_NONE=|1|syspolicy_check distribution finds in Tarnwick 安装配置工具.app: Adhoc Signed App;
an app given without its ticket|app-755-no-ticket|FAKE_NONE=|1|syspolicy_check distribution finds in Tarnwick 安装配置工具.app: Notary Ticket Missing;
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
an app whose executable lost its bit|app-644-signed|FAKE_NONE=|1|has mode 644, not 755
an app whose executable is writable by all|app-777-signed|FAKE_NONE=|1|has mode 777, not 755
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
