#!/bin/bash
# Stand-in for Homebrew's install script, served by the sandbox's loopback
# server with its fill-ins replaced: waits @DELAY@ seconds (long enough for
# the wizard's countdown panel to be seen beside the Terminal window), then
# puts the stand-in brew into @PREFIX@/bin. On Linux the prefix is
# /opt/homebrew, a test-owned folder inside the sandbox's mount namespace; a
# build with its prefixes in the sandbox gets that folder. Nothing here
# reads the sandbox's environment: on macOS this runs in a Terminal window,
# which has the user's own.
echo "==> Installing Homebrew (sandbox, NONINTERACTIVE=${NONINTERACTIVE:-})"
sleep @DELAY@
mkdir -p "@PREFIX@/bin"
cp @STANDINS@/brew "@PREFIX@/bin/brew"
chmod 755 "@PREFIX@/bin/brew"
echo "==> Next steps: brew is in @PREFIX@/bin"
