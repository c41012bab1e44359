"""Try the whole wizard on Linux: built with its addresses pointed at
loopback servers, run in a sandbox folder with a fresh home, stand-in brew,
node, npm, tarnwick, open and launchctl, and real zenity windows. With a
display you answer the dialogs yourself; without one it runs under Xvfb,
answered automatically, each dialog checked before it is answered, and
saves a screenshot of every dialog. When the run ends early, the summary
says where and why."""

import os
import subprocess
import sys

import expected as E
import realwindows
import sandbox
import test_real_windows as rw

KEY = "sk-sandbox-key-0001"

# The dialogs of a run that installs everything (expected.py), progress
# windows aside, and what answers each: accept, accept the two installs,
# go on to the key without the key page, type the key, the first row of
# each list, autostart on, and close.
STEPS = [
    ("welcome", ["Return"]),
    ("homebrew", ["Return"]),
    ("nodejs", ["Return"]),
    ("key-hint", ["Escape"]),
    ("key-entry", [("type", KEY), "Return"]),
    ("model-list", ["Home", "Return"]),
    ("sandbox-list", ["Home", "Return"]),
    ("autostart", ["Return"]),
    ("closing", ["Return"]),
]


def install_everything_steps():
    shown = [d for d in E.INSTALL_EVERYTHING if d[0] != "progress"]
    assert len(shown) == len(STEPS), "expected.INSTALL_EVERYTHING and STEPS differ"
    return [rw.step(name, d, keys) for (name, keys), d in zip(STEPS, shown)]


def answer_under_xvfb(box, shots):
    """Runs the wizard on a display of its own, answering each dialog;
    returns (exit status, why the answering stopped early or None)."""
    with realwindows.Xvfb() as x:
        wizard = box.start({"DISPLAY": x.display})
        try:
            _, stopped = realwindows.drive(x.display, wizard, install_everything_steps(), shots,
                                           deadline=300)
            try:
                status = wizard.wait(timeout=120 if stopped is None else 30)
            except subprocess.TimeoutExpired:
                status = None
        finally:
            if wizard.poll() is None:
                wizard.kill()
                wizard.wait()
    return status, stopped


def report_early_end(stopped, records):
    """Where the run ended and what zenity said: the last dialog's text and
    every line zenity wrote to its error output."""
    print("\nThe run ended early%s" % (": " + stopped if stopped else "."))
    shown = [r for r in records if r["kind"] != "progress"]
    if shown:
        last = shown[-1]
        print("The last dialog (%s, %r, zenity's exit status %d):\n  %s" % (
            last["kind"], last["title"], last["status"], (last["text"] or "").replace("\n", "\n  ")))
    said = [(r, line) for r in records for line in r["stderr"].splitlines() if line.strip()]
    if said:
        print("zenity wrote to its error output:")
        for r, line in said:
            print("  [%s %r] %s" % (r["kind"], (r["text"] or "")[:30], line))
    else:
        print("zenity wrote nothing to its error output.")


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
    box.install("node", box.prefix_bin("/usr/local"), version=E.OLD_NODE[1:])
    box.write_log("brew.source", sandbox.BREW_MIRRORS[0])
    box.write_log("brew.node-version", "22.20.0")
    box.write_log("npm.fail", sandbox.NPM_MIRROR + "\n")
    zenity_log = realwindows.use_real_zenity(box)
    try:
        display = os.environ.get("DISPLAY")
        stopped = None
        if display:
            print("\nThe wizard opens on your display. The sandbox's model service accepts the "
                  "API key\n\n    %s\n\nand rejects every other key.\n" % KEY, flush=True)
            status = box.start({"DISPLAY": display}).wait()
        else:
            shots = os.path.join(build_dir, "screenshots-try")
            print("No display: running under Xvfb, answered automatically.", flush=True)
            status, stopped = answer_under_xvfb(box, shots)
            print("\nScreenshots of every dialog: %s" % shots)
        records = realwindows.zenity_records(zenity_log)
        if status is None:
            print("\nThe wizard did not end by itself and was stopped.")
        else:
            print("\nThe wizard ended with exit status %d." % status)
        # A failure dialog ends a run early, in front of a person too.
        early = stopped is not None or any(r["kind"] == "error" for r in records)
        if early:
            report_early_end(stopped, records)
        written = [(rel, mode, data) for rel, (mode, data) in sorted(box.files("home").items())
                   if data is not None]
        if written:
            print("\nIt wrote, in the sandbox %s:" % box.root)
            for rel, mode, data in written:
                print("  %04o  ~/%s  (%d bytes)" % (mode, rel, len(data)))
        elif early:
            print("\nIt wrote nothing in the sandbox's home folder: the run ended before the "
                  "wizard writes Tarnwick's files, which it does after the last choice.")
        else:
            print("\nIt wrote nothing in the sandbox's home folder.")
        for name in ("open.log", "homebrew-install.log", "npm.log", "brew.log", "launchctl.log"):
            text = box.read_log(name).strip()
            if text:
                print("\n%s:\n  %s" % (name, text.replace("\n", "\n  ")))
        print("\nThe sandbox folder is kept; remove it with: rm -rf %s" % box.root)
    finally:
        servers.close()


if __name__ == "__main__":
    main()
