#!/usr/bin/env bash
# The release job's steps (scripts/release-macos) as a dry run against
# stand-ins for codesign, xcrun (notarytool, stapler) and the packaging's
# tools (CTest: release_macos): the app is signed, notarized, stapled and
# validated, and only then zipped and started; a step that fails stops
# everything after it, and the notary key's text is never an argument.
#
# What the stand-ins model (man codesign, man stapler, xcrun notarytool
# --help): codesign (tests/macos_standins.sh, shared with the packaging's
# test) seals the bundle as it is asked to, with the hardened runtime and a
# secure timestamp only when the signing asked for them (-o/--options
# runtime, --timestamp), and --display prints what the signature holds:
# Identifier=, flags=0x... (runtime) for the hardened runtime, Authority=
# lines and Timestamp= to standard error; notarytool submit --output-format
# json prints the submission's id and status ("Accepted", "Invalid"), and
# fails without a key file to read; stapler staple adds the ticket,
# Contents/CodeResources, and stapler validate exits non-zero when no valid
# ticket is stapled.
# shellcheck disable=SC2016  # the stand-ins' bodies expand when they run
set -euo pipefail
cd "$(dirname "$0")/.."
release=$PWD/scripts/release-macos
app_name="Tarnwick 安装配置工具.app"

work=$(mktemp -d "${TMPDIR:-/tmp}/release-macos-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
bin=$work/bin
mkdir "$bin"
# shellcheck disable=SC1091  # checked on its own
. tests/macos_standins.sh
standin_open "$bin"
standin_macos_tools "$bin"
stub xcrun '
key=
prev=
for a in "$@"; do [ "$prev" != --key ] || key=$a; prev=$a; done
if [ "$1" = notarytool ] && [ ! -r "$key" ]; then
  echo "Error: no private key at ${key:-(none given)}" >&2
  exit 1
fi
case "$1 $2" in
  "notarytool submit") printf "{\"id\":\"2f6b-0001\",\"status\":\"%s\",\"message\":\"Processing complete\"}\n" "${FAKE_VERDICT:-Accepted}" ;;
  "notarytool log") echo "{\"issues\":[]}" ;;
  "stapler staple") touch "$3/Contents/CodeResources" ;;
  "stapler validate") [ "${FAKE_STAPLED:-yes}" = yes ] && [ -f "$3/Contents/CodeResources" ] ;;
  *) echo "xcrun stand-in: unexpected $*" >&2; exit 2 ;;
esac'

secret="-----BEGIN PRIVATE KEY-----MIGTAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBHkwdwIBAQQg-secret"
printf '%s\n' "$secret" >"$work/AuthKey.p8"

failures=0
# case | environment | the app given (made, a folder, missing) | status | words in the output |
# the calls, in order (program and first words)
while IFS='|' read -r what env given want words calls; do
  rm -rf "$work/release" "$work/dist" "$work/calls"
  mkdir -p "$work/build"
  printf '#!/bin/bash\n"%s" 300 &\nwait\n' "$bin/osascript" >"$work/build/tarnwick-setup"
  chmod 755 "$work/build/tarnwick-setup"
  scripts/make-app "$work/build/tarnwick-setup" "$work/release" >/dev/null
  case $given in
    made) app=$work/release/$app_name ;;
    folder) app=$work/release ;;
    missing) app=$work/release/Missing.app ;;
  esac
  : >"$work/calls"
  status=0
  out=$(env PATH="$bin:$PATH" CHECK_STARTS_BOUND=5 STANDIN_CALLS="$work/calls" \
    SIGNING_IDENTITY=0123456789ABCDEF0123456789ABCDEF01234567 SIGNING_KEYCHAIN="$work/signing.keychain-db" \
    NOTARY_KEY_FILE="$work/AuthKey.p8" NOTARY_API_KEY_ID=KEY123 NOTARY_API_ISSUER_ID=issuer-1 "$env" \
    "$release" "$app" "$work/dist/tarnwick-setup-macos.zip" 2>&1) || status=$?
  # The steps that matter, in the order they ran.
  got=$(awk '
    $1 == "codesign" && $2 == "--force" { print "sign" }
    $1 == "xcrun" && $3 == "submit" { print "notarize" }
    $1 == "xcrun" && $3 == "staple" { print "staple" }
    $1 == "xcrun" && $3 == "validate" { print "validate" }
    $1 == "ditto" && $2 == "-c" && $0 ~ /tarnwick-setup-macos\.zip$/ { print "zip" }
    $1 == "open" { print "open" }' "$work/calls" | tr '\n' ' ')
  if [ "$status" != "$want" ] || [[ "$out" != *"$words"* ]] || [ "${got% }" != "$calls" ]; then
    echo "FAIL $what: status $status (want $want), steps '${got% }' (want '$calls'), output:"
    printf '%s\n' "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok   $what: $got"
  fi
  if [ -z "$calls" ] && [ -s "$work/calls" ]; then
    echo "FAIL $what: refused, yet it ran: $(tr '\n' ';' <"$work/calls")"
    failures=$((failures + 1))
  fi
  if grep -q -e "secret" "$work/calls"; then
    echo "FAIL $what: the notary key's text was an argument"
    failures=$((failures + 1))
  fi
  if [ "$want" != 0 ] && [ -e "$work/dist/tarnwick-setup-macos.zip" ]; then
    echo "FAIL $what: a zip was made after a failed step"
    failures=$((failures + 1))
  fi
done <<'EOF'
signed, notarized, stapled, then zipped|FAKE_NONE=|made|0|reached its first dialog|sign notarize staple validate zip open
a signature without the hardened runtime|FAKE_CODESIGN_DROPS=runtime|made|1|the signature lacks flags=|sign
a signature without a secure timestamp|FAKE_CODESIGN_DROPS=timestamp|made|1|the signature lacks ^Timestamp=|sign
notarization refused|FAKE_VERDICT=Invalid|made|1|notarization 2f6b-0001 ended Invalid|sign notarize
a ticket that does not validate|FAKE_STAPLED=no|made|1|the stapled ticket does not validate|sign notarize staple validate
no notary key file|NOTARY_KEY_FILE=/nonexistent/AuthKey.p8|made|1|no notary key file /nonexistent/AuthKey.p8|
no notary key named|NOTARY_KEY_FILE=|made|1|NOTARY_KEY_FILE is not set|
a folder that is not an app|FAKE_NONE=|folder|1|/release is not an app bundle|
no app|FAKE_NONE=|missing|1|/release/Missing.app is not an app bundle|
EOF

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "all release cases judged right"
