#!/usr/bin/env bash
# scripts/unit-tests, which scripts/test runs, against a stand-in test
# binary (CTest: unit_tests_script). The stand-in records each run: its
# arguments and whether it was told where to note the tests with cases only
# root can set up (TARNWICK_ROOT_TESTS, which the ordinary user's command
# sets). Each case says what the ordinary user's run notes and how the runs
# end; the script must run the noted tests again, once each, as the caller,
# and fail a run that noted none.
set -euo pipefail
cd "$(dirname "$0")/.."
script=$PWD/scripts/unit-tests

work=$(mktemp -d "${TMPDIR:-/tmp}/unit-tests-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The stand-in notes the names in FAKE_NOTED (split by spaces) where it is
# told to, and ends with FAKE_STATUS_USER as the user, FAKE_STATUS_ROOT
# otherwise.
cat >"$work/tests" <<'EOF'
#!/usr/bin/env bash
echo "run $* notes=${TARNWICK_ROOT_TESTS:+given}" >>"$CALLS"
if [ -n "${TARNWICK_ROOT_TESTS:-}" ]; then
  for name in $FAKE_NOTED; do echo "$name" >>"$TARNWICK_ROOT_TESTS"; done
  exit "${FAKE_STATUS_USER:-0}"
fi
exit "${FAKE_STATUS_ROOT:-0}"
EOF
chmod 755 "$work/tests"

failures=0
# case | as the user (yes, no) | noted | user's status | root's status | status |
# words in the output | the runs, each its filter and whether it could note
while IFS='|' read -r what as_user noted user_rc root_rc want words runs; do
  rm -f "$work/calls" "$work/notes"
  : >"$work/calls"
  args=("$work/tests" "-Gui.*")
  [ "$as_user" = no ] || args+=("$work/notes" env TARNWICK_ROOT_TESTS="$work/notes")
  status=0
  out=$(CALLS="$work/calls" FAKE_NOTED="$noted" FAKE_STATUS_USER="$user_rc" \
    FAKE_STATUS_ROOT="$root_rc" "$script" "${args[@]}" 2>&1) || status=$?
  got=$(sed 's/^run --gtest_brief=1 --gtest_filter=//' "$work/calls" | paste -sd';' -)
  if [ "$status" != "$want" ] || [[ "$out" != *"$words"* ]] || [ "$got" != "$runs" ]; then
    echo "FAIL $what: status $status (want $want), runs '$got' (want '$runs'), output:"
    printf '%s\n' "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok   $what: $got"
  fi
done <<'EOF'
two tests noted, one of them twice|yes|Fs.A Chown.B Fs.A|0|0|0|again as root, for their cases only root can set up: Chown.B Fs.A|-Gui.* notes=given;Chown.B:Fs.A notes=
none noted|yes||0|0|1|noted no test with a case only root can set up|-Gui.* notes=given
none noted, and the user's run failed|yes||1|0|1|noted no test with a case only root can set up|-Gui.* notes=given
the user's run failed: root's still runs|yes|Fs.A|1|0|1|again as root|-Gui.* notes=given;Fs.A notes=
root's run failed|yes|Fs.A|0|3|3|again as root|-Gui.* notes=given;Fs.A notes=
as this user alone: nothing to note|no||0|0|0||-Gui.* notes=
as this user alone, failing|no||0|1|1||-Gui.* notes=
EOF

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "all unit-test runs judged right"
