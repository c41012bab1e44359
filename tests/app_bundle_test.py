"""The application bundle of the Mac download (scripts/make-app): its layout,
and its Info.plist as libplist's plistutil reads it back (through the binary
form, so that nothing of the text's layout is left). CTest: app_bundle.

What the keys mean, from Apple's Information Property List reference
(developer.apple.com/documentation/bundleresources/information-property-list):
- LSUIElement: "A Boolean value indicating whether the app is an agent app
  that runs in the background and doesn't appear in the Dock." The wizard
  draws no window of its own: every dialog is osascript's, and every install
  step a Terminal window. As an ordinary app it would put an icon in the
  Dock that bounces and never answers, and a "not responding" entry in Force
  Quit; the archived Information Property List Key Reference adds that agent
  apps "do not appear in the Dock or in the Force Quit window" and "can come
  to the foreground to present a user interface". So the app is an agent.
- LSMinimumSystemVersion 11.0: the minos of both slices of the executable
  (scripts/package-macos checks them), so Finder refuses an older macOS with
  its own message instead of the loader's crash report.
- CFBundleShortVersionString, CFBundleVersion: three period-separated
  integers; the release's tag gives them.
- NSDesktopFolderUsageDescription: "A message that tells the user why the
  app needs access to the user's Desktop folder"; the system shows it in its
  prompt "the first time your app tries to access a file in the user's
  Desktop folder without implied user consent" (only a file the app created
  itself is implied). Opened from Finder, the app is the process responsible
  for the wizard's writes, so a second run, which rewrites the Tarnwick.app
  an earlier download left there, can meet that prompt; the message says in
  Chinese what the wizard writes there and why.
"""

import os
import plistlib
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
MAKE_APP = os.path.join(ROOT, "scripts", "make-app")
NAME = "Tarnwick 安装配置工具"

EXPECTED_PLIST = {
    "CFBundleDevelopmentRegion": "zh_CN",
    "CFBundleDisplayName": NAME,
    "CFBundleExecutable": "tarnwick-setup",
    "CFBundleIconFile": "AppIcon",
    "CFBundleIdentifier": "top.quenberry.tarnwick-setup",
    "CFBundleInfoDictionaryVersion": "6.0",
    "CFBundleName": NAME,
    "CFBundlePackageType": "APPL",
    "CFBundleShortVersionString": "2.10.0",
    "CFBundleVersion": "2.10.0",
    "LSMinimumSystemVersion": "11.0",
    "LSUIElement": True,
    "NSDesktopFolderUsageDescription": "本工具只在桌面上创建并更新「Tarnwick」应用（Tarnwick.app），以后双击它即可启动 "
                                       "Tarnwick；桌面上的其他文件不会被改动。",
    "NSHighResolutionCapable": True,
}

APP = NAME + ".app"
LAYOUT = {
    APP: 0o755,
    APP + "/Contents": 0o755,
    APP + "/Contents/Info.plist": 0o644,
    APP + "/Contents/MacOS": 0o755,
    APP + "/Contents/MacOS/tarnwick-setup": 0o755,
    APP + "/Contents/Resources": 0o755,
    APP + "/Contents/Resources/AppIcon.icns": 0o644,
}


def read_back(path, work):
    """The plist at `path` as plistutil reads it: to binary and back."""
    binary, xml = os.path.join(work, "back.bplist"), os.path.join(work, "back.plist")
    subprocess.run(["plistutil", "-i", path, "-f", "bin", "-o", binary], check=True)
    subprocess.run(["plistutil", "-i", binary, "-f", "xml", "-o", xml], check=True)
    with open(xml, "rb") as f:
        return plistlib.load(f)


class AppBundle(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="app-bundle-test-")
        self.addCleanup(shutil.rmtree, self.work)
        self.exe = os.path.join(self.work, "tarnwick-setup")
        with open(self.exe, "wb") as f:
            f.write(b"\xcf\xfa\xed\xfe the wizard's bytes")
        os.chmod(self.exe, 0o755)
        self.out = os.path.join(self.work, "out")

    def make(self, version="v2.10.0", exe=None, make_app=MAKE_APP):
        env = dict(os.environ, TARNWICK_VERSION=version)
        # No umask: the executable's mode comes from make-app, not from cp.
        return subprocess.run([make_app, exe or self.exe, self.out], env=env,
                              capture_output=True, text=True, umask=0)

    def plist(self):
        return read_back(os.path.join(self.out, APP, "Contents", "Info.plist"), self.work)

    def test_layout_and_plist(self):
        r = self.make()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, os.path.join(self.out, APP) + "\n")
        found = {}
        for top, dirs, files in os.walk(self.out):
            for n in dirs + files:
                p = os.path.join(top, n)
                found[os.path.relpath(p, self.out)] = stat.S_IMODE(os.lstat(p).st_mode)
        self.assertEqual(found, LAYOUT)
        contents = os.path.join(self.out, APP, "Contents")
        with open(self.exe, "rb") as a, open(os.path.join(contents, "MacOS", "tarnwick-setup"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        # The icon the wizard embeds for the Desktop app it writes.
        with open(os.path.join(ROOT, "resources", "AppIcon.icns"), "rb") as a, \
                open(os.path.join(contents, "Resources", "AppIcon.icns"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertEqual(read_back(os.path.join(contents, "Info.plist"), self.work), EXPECTED_PLIST)

    def test_name_is_the_wizards_title(self):
        with open(os.path.join(ROOT, "src", "config.h"), encoding="utf-8") as f:
            title = re.search(r'kWizardTitle = "([^"]*)";', f.read()).group(1)
        self.assertEqual(title, NAME + "（macOS）")

    # The bundle's executable is 0755 whatever mode the build left on it:
    # cp keeps the build's bits.
    def test_executable_mode_whatever_the_build_gave(self):
        for mode in (0o700, 0o777, 0o555):
            with self.subTest(oct(mode)):
                shutil.rmtree(self.out, ignore_errors=True)
                os.chmod(self.exe, mode)
                r = self.make()
                self.assertEqual(r.returncode, 0, r.stderr)
                exe = os.path.join(self.out, APP, "Contents", "MacOS", "tarnwick-setup")
                self.assertEqual(oct(stat.S_IMODE(os.stat(exe).st_mode)), oct(0o755))

    def test_versions_taken(self):
        for given, version in [("v0.0.0", "0.0.0"), ("10.0.0", "10.0.0"), ("1.20.300", "1.20.300"),
                               ("999999999.0.1", "999999999.0.1")]:
            with self.subTest(given):
                shutil.rmtree(self.out, ignore_errors=True)
                r = self.make(given)
                self.assertEqual(r.returncode, 0, r.stderr)
                plist = self.plist()
                self.assertEqual((plist["CFBundleShortVersionString"], plist["CFBundleVersion"]),
                                 (version, version))

    # The title comes from src/config.h: a copy of make-app beside a
    # config.h of another title. Nothing is made for a title refused, and
    # the sound one shows that the copy works.
    def test_titles(self):
        tree = os.path.join(self.work, "tree")
        for rel in ("scripts/make-app", "resources/macos/Info.plist.in", "resources/AppIcon.icns"):
            os.makedirs(os.path.dirname(os.path.join(tree, rel)), exist_ok=True)
            shutil.copy2(os.path.join(ROOT, rel), os.path.join(tree, rel))
        os.makedirs(os.path.join(tree, "src"))
        cases = [  # what, the title as config.h spells it, the bundle's name or words in the error
            ("a name and a dot inside", "Tarnwick 2.0 安装（macOS）", None),
            ("no （macOS）", "Tarnwick 安装配置工具", "is not a name followed by （macOS）"),
            ("（macOS） alone", "（macOS）", "is not a name followed by （macOS）"),
            ("（macOS） not at the end", "Tarnwick（macOS）安装", "is not a name followed by （macOS）"),
            ("a slash", "Tarn/wick（macOS）", "cannot name a bundle"),
            ("an ampersand", "Tarn&wick（macOS）", "cannot name a bundle"),
            ("a less-than sign", "Tarn<wick（macOS）", "cannot name a bundle"),
            ("a greater-than sign", "Tarn>wick（macOS）", "cannot name a bundle"),
            ("a leading dot", ".Tarnwick（macOS）", "cannot name a bundle"),
            # sed would fail on \1 with the bundle's folder made, and write a
            # line break into CFBundleName for \n.
            ("a backslash and a digit", "Tarn\\1wick（macOS）", "cannot name a bundle"),
            ("a backslash and n", "Tarn\\nwick（macOS）", "cannot name a bundle"),
        ]
        for what, title, words in cases:
            with self.subTest(what):
                shutil.rmtree(self.out, ignore_errors=True)
                with open(os.path.join(tree, "src", "config.h"), "w", encoding="utf-8") as f:
                    f.write('inline constexpr std::string_view kWizardTitle = "%s";\n' % title)
                r = self.make(make_app=os.path.join(tree, "scripts", "make-app"))
                if words is None:
                    name = title[:-len("（macOS）")]
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stdout, os.path.join(self.out, name + ".app") + "\n")
                    plist = read_back(os.path.join(self.out, name + ".app", "Contents", "Info.plist"),
                                      self.work)
                    self.assertEqual((plist["CFBundleName"], plist["CFBundleDisplayName"]), (name, name))
                    continue
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(words, r.stderr)
                self.assertFalse(os.path.exists(self.out), "made: %s" % list(os.walk(self.out)))

    def test_refusals(self):
        not_exec = os.path.join(self.work, "not-executable")
        shutil.copy(self.exe, not_exec)
        os.chmod(not_exec, 0o644)
        cases = [  # what, version, executable, words in the error
            ("two numbers", "1.2", None, "version '1.2' is not three numbers"),
            ("a suffix", "v1.2.3-beta", None, "version '1.2.3-beta' is not three numbers"),
            ("a leading zero in the first number", "01.2.3", None, "version '01.2.3' is not three numbers"),
            ("a leading zero in the second", "1.02.3", None, "version '1.02.3' is not three numbers"),
            ("a leading zero in the third", "1.2.03", None, "version '1.2.03' is not three numbers"),
            ("ten digits", "1.2.1234567890", None, "is not three numbers"),
            ("markup", "1.2.3</string>", None, "is not three numbers"),
            ("an executable that lost its bit", "1.0.0", not_exec, "is not executable"),
            ("no executable", "1.0.0", os.path.join(self.work, "none"), "no file"),
        ]
        for what, version, exe, words in cases:
            with self.subTest(what):
                shutil.rmtree(self.out, ignore_errors=True)
                r = self.make(version, exe)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(words, r.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.out, APP)))
        # A bundle in the way is never written into.
        os.makedirs(os.path.join(self.out, APP))
        r = self.make()
        self.assertEqual(r.returncode, 1)
        self.assertIn("is in the way", r.stderr)
        self.assertEqual(os.listdir(os.path.join(self.out, APP)), [])


if __name__ == "__main__":
    unittest.main()
