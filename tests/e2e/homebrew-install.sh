#!/bin/bash
# Stand-in for Homebrew's install script, served by the sandbox's loopback
# server: puts the stand-in brew into /opt/homebrew/bin (a test-owned folder
# inside the sandbox's mount namespace).
echo "==> Installing Homebrew (sandbox, NONINTERACTIVE=${NONINTERACTIVE:-})"
mkdir -p /opt/homebrew/bin
cp "$SANDBOX_LOG/../standins/brew" /opt/homebrew/bin/brew
chmod 755 /opt/homebrew/bin/brew
echo "==> Next steps: brew is in /opt/homebrew/bin"
