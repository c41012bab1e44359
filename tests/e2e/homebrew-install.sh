#!/bin/bash
# Stand-in for Homebrew's install script, served by the sandbox's loopback
# servers with its fill-ins replaced, at Homebrew's own address (source
# "official") and on each mirror ("tuna", "ustc"): records the Homebrew
# variables it ran with, waits @DELAY@ seconds (long enough for the
# wizard's countdown panel to be seen beside the Terminal window), then
# puts the stand-in brew into @PREFIX@/bin. The real script reads
# HOMEBREW_BREW_GIT_REMOTE and HOMEBREW_CORE_GIT_REMOTE for the git
# mirrors it clones from (github.com/Homebrew/install, README), and brew
# reads HOMEBREW_API_DOMAIN and HOMEBREW_BOTTLE_DOMAIN. On Linux the prefix
# is /opt/homebrew, a test-owned folder inside the sandbox's mount
# namespace; a build with its prefixes in the sandbox gets that folder.
# Nothing here reads the sandbox's environment: on macOS this runs in a
# Terminal window, which has the user's own.
#
# Where the sandbox asks for it, it does what Homebrew/install's install.sh
# does around that: refuses to run with INTERACTIVE beside NONINTERACTIVE;
# fetches Homebrew/brew from HOMEBREW_BREW_GIT_REMOTE or its default
# (@BREW_GIT@, GitHub's stand-in) with `retry 5` (pauses of 2, 4, 8 and 16
# seconds) and gives up when that fails; and ends with `execute brew update
# --force --quiet`, whose update-report needs the Portable Ruby that brew
# downloads (@RUBY@ "fetch"; otherwise the Ruby is simply there).
log=@STANDINS@/../log
echo "@SOURCE@ brew=${HOMEBREW_BREW_GIT_REMOTE-unset} core=${HOMEBREW_CORE_GIT_REMOTE-unset}" \
  "api=${HOMEBREW_API_DOMAIN-unset} bottle=${HOMEBREW_BOTTLE_DOMAIN-unset}" \
  "noninteractive=${NONINTERACTIVE-unset}" >> "$log/homebrew-install.log"
env | grep -E '^(HOMEBREW_|GIT_|INTERACTIVE=)' | LC_ALL=C sort > "$log/homebrew-install-env-@SOURCE@.log"
if [ -n "${INTERACTIVE-}" ] && [ -n "${NONINTERACTIVE-}" ]; then
  echo 'Both `$INTERACTIVE` and `$NONINTERACTIVE` are set. Please unset at least one variable and try again.' >&2
  exit 1
fi
echo "==> Installing Homebrew (sandbox, NONINTERACTIVE=${NONINTERACTIVE:-})"
if [ -n "@BREW_GIT@" ]; then
  repo="$(mktemp -d)"
  git -C "$repo" init --quiet
  pause=2 tries=1
  until git -C "$repo" fetch --quiet --force "${HOMEBREW_BREW_GIT_REMOTE:-@BREW_GIT@}"; do
    if [ "$tries" -ge 5 ]; then
      echo "Failed 5 times doing: git fetch" >&2
      exit 1
    fi
    echo "Warning: Trying again in $pause seconds: git fetch" >&2
    sleep "$pause"
    pause=$((pause * 2)) tries=$((tries + 1))
  done
fi
sleep @DELAY@
mkdir -p "@PREFIX@/bin"
cp @STANDINS@/brew "@PREFIX@/bin/brew"
chmod 755 "@PREFIX@/bin/brew"
if [ "@RUBY@" = fetch ]; then
  "@PREFIX@/bin/brew" update --force --quiet || { echo "Failed during: brew update --force --quiet" >&2; exit 1; }
else
  mkdir -p "@PREFIX@/Library/Homebrew/vendor/portable-ruby/current"
fi
echo "==> Next steps: brew is in @PREFIX@/bin"
