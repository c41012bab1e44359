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
echo "@SOURCE@ brew=${HOMEBREW_BREW_GIT_REMOTE-unset} core=${HOMEBREW_CORE_GIT_REMOTE-unset}" \
  "api=${HOMEBREW_API_DOMAIN-unset} bottle=${HOMEBREW_BOTTLE_DOMAIN-unset}" \
  "noninteractive=${NONINTERACTIVE-unset}" >> @STANDINS@/../log/homebrew-install.log
echo "==> Installing Homebrew (sandbox, NONINTERACTIVE=${NONINTERACTIVE:-})"
sleep @DELAY@
mkdir -p "@PREFIX@/bin"
cp @STANDINS@/brew "@PREFIX@/bin/brew"
chmod 755 "@PREFIX@/bin/brew"
# A source whose checkout cannot run brew (its Ruby is missing) leaves a
# brew that fails `brew config` (standins/brew); another source's mends it.
if [ "@BROKEN@" = 1 ]; then
  touch @STANDINS@/../log/brew.config-fails
else
  rm -f @STANDINS@/../log/brew.config-fails
fi
echo "==> Next steps: brew is in @PREFIX@/bin"
