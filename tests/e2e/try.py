"""Try the whole wizard on Linux: built with its addresses pointed at
loopback servers, run in a sandbox folder with a fresh home, stand-in brew,
node, npm, tarnwick, open and launchctl, and real zenity windows. With a
display you answer the dialogs yourself; without one it runs under Xvfb,
answered automatically, and saves a screenshot of every dialog."""

import os
import sys

import realwindows
import sandbox
import test_real_windows as rw

KEY = "sk-sandbox-key-0001"
TITLE = rw.TITLE


def main():
    build_dir = os.path.join(sandbox.SOURCE_DIR, "build", "sandbox")
    print("Building tarnwick-setup for the sandbox in %s ..." % build_dir, flush=True)
    binary = sandbox.build(build_dir)
    ok, why = sandbox.namespaces_allowed()
    if not ok:
        sys.exit("The sandbox needs a private mount namespace (unshare), which is not allowed "
                 "here: %s" % why)
    servers = sandbox.Servers()
    no_github = os.environ.get("TARNWICK_TRY_NO_GITHUB")
    if no_github == "1":
        servers.refuse("installer")
        print("TARNWICK_TRY_NO_GITHUB=1: Homebrew's own install address refuses the connection; "
              "Homebrew comes from the first mirror.", flush=True)
    elif no_github == "stall":
        servers.state.official = "silent"
        servers.state.mirrors_stalling = {"tuna"}
        print("TARNWICK_TRY_NO_GITHUB=stall: Homebrew's own install address accepts and never "
              "answers, the first mirror trickles a byte every ten seconds; each is given up "
              "after its low-speed limit and Homebrew comes from the second mirror (about a "
              "minute).", flush=True)
    box = sandbox.Sandbox(binary)
    # Nothing installed yet, and an old Node.js: the wizard shows every step.
    box.install("node", box.prefix_bin("/usr/local"), version="20.11.0")
    box.write_log("brew.source", sandbox.BREW_MIRRORS[0])
    box.write_log("brew.node-version", "22.20.0")
    box.write_log("npm.fail", sandbox.NPM_MIRROR + "\n")
    rw.use_real_zenity(box)
    try:
        display = os.environ.get("DISPLAY")
        if display:
            print("\nThe wizard opens on your display. The sandbox's model service accepts the "
                  "API key\n\n    %s\n\nand rejects every other key.\n" % KEY, flush=True)
            status = box.start({"DISPLAY": display}).wait()
        else:
            shots = os.path.join(build_dir, "screenshots-try")
            print("No display: running under Xvfb, answered automatically.", flush=True)
            with realwindows.Xvfb() as x:
                wizard = box.start({"DISPLAY": x.display})
                steps = [("welcome", TITLE, ["Return"]),
                         ("homebrew", TITLE, ["Return"]),
                         ("nodejs", TITLE, ["Return"])] + rw.standard_answers(KEY)[1:]
                steps[-2] = ("autostart", TITLE, ["Return"])
                realwindows.drive(x.display, wizard, steps, shots, deadline=300)
                status = wizard.wait(timeout=120)
            print("\nScreenshots of every dialog: %s" % shots)
        print("\nThe wizard ended with exit status %d. It wrote, in the sandbox %s:" %
              (status, box.root))
        for rel, (mode, data) in sorted(box.files("home").items()):
            if data is not None:
                print("  %04o  ~/%s  (%d bytes)" % (mode, rel, len(data)))
        for name in ("open.log", "homebrew-install.log", "npm.log", "brew.log", "launchctl.log"):
            text = box.read_log(name).strip()
            if text:
                print("\n%s:\n  %s" % (name, text.replace("\n", "\n  ")))
        print("\nThe sandbox folder is kept; remove it with: rm -rf %s" % box.root)
    finally:
        servers.close()


if __name__ == "__main__":
    main()
