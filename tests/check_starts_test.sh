#!/usr/bin/env bash
# scripts/check-starts against stand-in executables, one per way a start can
# go (CTest: check_starts). A stand-in "wizard" that reaches its dialog
# starts a child named osascript that waits, as the real one's welcome
# question does; the others end as a loader refusal, a refused exec, a
# wizard that hangs before its first dialog, or a run without a desktop do.
# Written for the bash 3.2 that macOS ships.
set -euo pipefail
cd "$(dirname "$0")/.."
check=$PWD/scripts/check-starts

work=$(mktemp -d "${TMPDIR:-/tmp}/check-starts-test.XXXXXX")
stray=
ending() {
  if [ -n "$stray" ]; then
    kill "$stray" 2>/dev/null || true
    wait "$stray" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap ending EXIT
mkdir "$work/bin"
# A dialog that waits for a person: sleep, under the dialog program's name.
cp "$(command -v sleep)" "$work/bin/osascript"
# Another program's dialog, up throughout: only the run's own child is the
# wizard's, so a run that hangs or fails beside it still fails.
"$work/bin/osascript" 300 &
stray=$!

standin() {  # name, body
  printf '#!/bin/bash\n%s\n' "$2" >"$work/$1"
  chmod 755 "$work/$1"
}
standin dialog "\"$work/bin/osascript\" 300 & echo \$! >\"$work/dialog.pid\"; wait"
standin no-desktop 'exit 0'
standin loader-refusal 'echo "dyld: Symbol not found" >&2; kill -ABRT $$'
standin fails 'exit 3'
standin hangs "sleep 300 & echo \$! >\"$work/hang.pid\"; wait"
standin not-executable 'exit 0'
chmod 644 "$work/not-executable"

failures=0
# name | expected status | words expected in the output
while IFS='|' read -r name want words; do
  start=$(date +%s)
  status=0
  out=$(CHECK_STARTS_BOUND=3 "$check" "$work/$name" 2>&1) || status=$?
  took=$(($(date +%s) - start))
  if [ "$status" != "$want" ] || [[ "$out" != *"$words"* ]]; then
    echo "FAIL $name: status $status (want $want), output:"
    printf '%s\n' "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  elif [ "$took" -gt 10 ]; then
    echo "FAIL $name: took ${took}s against a bound of 3s"
    failures=$((failures + 1))
  else
    echo "ok   $name: $(printf '%s' "$out" | tail -n 1)"
  fi
done <<'EOF'
dialog|0|reached its first dialog (osascript
no-desktop|0|ended with status 0
loader-refusal|1|ended with status 134
fails|1|ended with status 3
hangs|1|showed no dialog and did not end within 3s
not-executable|1|ended with status 126
EOF

# --open: the app started as Finder starts it, through `open`
# (tests/macos_standins.sh), so the run is not this script's child. A
# wizard of an earlier run of the same app, with its dialog up, is there
# throughout: only a run that the open started counts. So is only a run of
# the opened app: another program of the wizard's name that starts at the
# same moment, beside the app or as another copy of it in another folder,
# and ends without a dialog, is not the run. The opened app has launchd's
# search path, so a wizard that finds its dialog program only on the
# caller's fails to start.
# On a Mac the stand-in apps' scripts would run under the name of their
# interpreter (XNU names a process for the image it loads), which the check
# cannot tell from any other bash: there the packaging step checks --open
# with the real app and the real open.
open_cases=1
[ "$(uname -s)" != Darwin ] || open_cases=
# shellcheck disable=SC1091  # checked on its own
. tests/macos_standins.sh
standin_open "$work/bin"
apps=$work/apps
app() {  # name, executable's body, its mode[, folder]
  local at=${4:-$apps}/$1.app
  mkdir -p "$at/Contents/MacOS"
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict><key>CFBundleExecutable</key><string>tarnwick-setup</string></dict></plist>\n' \
    >"$at/Contents/Info.plist"
  printf '#!/bin/bash\n%s\n' "$2" >"$at/Contents/MacOS/tarnwick-setup"
  chmod "$3" "$at/Contents/MacOS/tarnwick-setup"
}
app earlier "\"$work/bin/osascript\" 300 & wait" 755
"$apps/earlier.app/Contents/MacOS/tarnwick-setup" &
earlier=$!
app dialog "\"$work/bin/osascript\" 300 & echo \$! >\"$work/opened-dialog.pid\"; echo \$\$ >\"$work/opened.pid\"; wait" 755
app no-desktop 'exit 0' 755
app loader-refusal 'echo "dyld: Symbol not found" >&2; kill -ABRT $$' 755
app hangs "sleep 300 & echo \$! >\"$work/opened-hang.pid\"; wait" 755
app not-executable 'exit 0' 644
app searches-path 'osascript 300 & wait' 755
app ends-early 'sleep 1' 755
# The others that start with the opened app, without a dialog: a program
# of the wizard's name in the apps' folder, and a copy of the app elsewhere.
printf '#!/bin/bash\nsleep 2\n' >"$apps/tarnwick-setup"
chmod 755 "$apps/tarnwick-setup"
app dialog 'sleep 2' 755 "$work/elsewhere"
# name | another tarnwick-setup starting beside it (beside, copy) | status | words
while [ -n "$open_cases" ] && IFS='|' read -r name other want words; do
  case $other in
    beside) starting=$apps/tarnwick-setup ;;
    copy) starting=$work/elsewhere/dialog.app/Contents/MacOS/tarnwick-setup ;;
    *) starting= ;;
  esac
  status=0
  out=$(PATH="$work/bin:$PATH" CHECK_STARTS_BOUND=6 FAKE_OPEN_STRAY=$starting \
    "$check" --open "$apps/$name.app" 2>&1) || status=$?
  if [ "$status" != "$want" ] || [[ "$out" != *"$words"* ]]; then
    echo "FAIL --open $name${other:+, another starting ($other)}: status $status (want $want), output:"
    printf '%s\n' "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok   --open $name${other:+, another starting ($other)}: $(printf '%s' "$out" | tail -n 1)"
  fi
done <<'EOF'
dialog||0|reached its first dialog (osascript
dialog|beside|0|reached its first dialog (osascript
dialog|copy|0|reached its first dialog (osascript
no-desktop||1|did not start
ends-early||1|ended before its first dialog
loader-refusal||1|did not start
hangs||1|showed no dialog within 6s of open
not-executable||1|was not opened: open ended with status 1
searches-path||1|did not start
EOF
pkill -P "$earlier" 2>/dev/null || true
kill "$earlier" 2>/dev/null || true
wait "$earlier" 2>/dev/null || true

# What was started is ended: the dialog and the hanging child went with
# their process group. (A zombie waiting for its new parent to reap it has
# ended.)
alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ "$state" != Z* ]]
}
for f in dialog.pid hang.pid opened.pid opened-dialog.pid opened-hang.pid; do
  [ -f "$work/$f" ] || continue
  pid=$(cat "$work/$f")
  if alive "$pid"; then
    echo "FAIL the child in $f ($pid) outlived the check"
    kill "$pid" 2>/dev/null || true
    failures=$((failures + 1))
  fi
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all starts judged right"
