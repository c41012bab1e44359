#!/usr/bin/env bash
# The configure-time check of the mirrors' Homebrew installer settings and
# the install scripts' time limits (cmake/Settings.cmake; CTest:
# mirror_settings): each bad value stops the configure with the setting
# named, the shipped and the sandbox's values pass. Only configures: nothing
# is built.
set -uo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d "${TMPDIR:-/tmp}/mirror-settings-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0

configure() {  # expected: ok or the setting named in the error; then -D options
  local want=$1 out rc
  shift
  out=$(cmake -S . -B "$work/b" -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_BENCH=OFF \
    -DTARNWICK_NPM_REGISTRY_OFFICIAL=https://registry.example "$@" 2>&1)
  rc=$?
  rm -rf "$work/b"
  if [ "$want" = ok ] && [ $rc -eq 0 ]; then return; fi
  if [ "$want" != ok ] && [ $rc -ne 0 ] && printf %s "$out" | grep -q "$want[: ]"; then return; fi
  echo "FAIL: $* (expected $want, exit status $rc)"
  printf '%s\n' "$out" | grep -A2 'Error' | head -5
  failed=1
}

loop=http://127.0.0.1:47805
configure ok
configure ok "-DTARNWICK_HOMEBREW_MIRROR_INSTALLERS=$loop/tuna/git/homebrew/install.git;$loop/ustc/misc/brew-install.sh" \
  "-DTARNWICK_HOMEBREW_MIRROR_GIT=$loop/tuna/git/homebrew;http://localhost:47805/ustc"
configure TARNWICK_HOMEBREW_MIRROR_INSTALLER_1 \
  "-DTARNWICK_HOMEBREW_MIRROR_INSTALLERS=http://mirror.example/install.git;https://b.example/i.sh"
configure TARNWICK_HOMEBREW_MIRROR_INSTALLER_2 \
  "-DTARNWICK_HOMEBREW_MIRROR_INSTALLERS=https://a.example/install.git;ftp://b.example/i.sh"
configure TARNWICK_HOMEBREW_MIRROR_GIT_1 "-DTARNWICK_HOMEBREW_MIRROR_GIT=https://a.example/;https://b.example"
configure TARNWICK_HOMEBREW_MIRROR_GIT_2 "-DTARNWICK_HOMEBREW_MIRROR_GIT=https://a.example;https://b.example/x y"
configure TARNWICK_HOMEBREW_MIRROR_GIT_2 "-DTARNWICK_HOMEBREW_MIRROR_GIT=https://a.example;https://"
configure TARNWICK_HOMEBREW_MIRROR_INSTALLER_1 \
  "-DTARNWICK_HOMEBREW_MIRROR_INSTALLERS=http://127.0.0.1.evil.example/i.sh;https://b.example/i.sh"
configure TARNWICK_HOMEBREW_MIRROR_GIT_1 "-DTARNWICK_HOMEBREW_MIRROR_GIT=https://a.example/\$(x);https://b.example"
configure TARNWICK_HOMEBREW_MIRROR_GIT "-DTARNWICK_HOMEBREW_MIRROR_GIT=https://a.example"
configure ok "-DTARNWICK_HOMEBREW_MIRROR_CORE_GIT=;$loop/ustc/homebrew-core.git"
configure TARNWICK_HOMEBREW_MIRROR_CORE_GIT_1 \
  "-DTARNWICK_HOMEBREW_MIRROR_CORE_GIT=http://mirror.example/homebrew-core.git;"
configure TARNWICK_HOMEBREW_MIRROR_CORE_GIT_2 \
  "-DTARNWICK_HOMEBREW_MIRROR_CORE_GIT=;https://b.example/core.git/"
configure TARNWICK_HOMEBREW_MIRROR_CORE_GIT "-DTARNWICK_HOMEBREW_MIRROR_CORE_GIT=https://a.example"
# The install scripts' time limits: whole seconds, 1 to 999.
configure ok -DTARNWICK_LOW_SPEED_SECONDS=5 -DTARNWICK_HOMEBREW_ATTEMPT_SECONDS=20
configure TARNWICK_LOW_SPEED_SECONDS -DTARNWICK_LOW_SPEED_SECONDS=0
configure TARNWICK_SCRIPT_DOWNLOAD_SECONDS "-DTARNWICK_SCRIPT_DOWNLOAD_SECONDS=60;x"
configure TARNWICK_HOMEBREW_ATTEMPT_SECONDS -DTARNWICK_HOMEBREW_ATTEMPT_SECONDS=1000
configure TARNWICK_NODE_ATTEMPT_SECONDS -DTARNWICK_NODE_ATTEMPT_SECONDS=
exit $failed
