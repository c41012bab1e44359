"""Sandbox runs of the real tarnwick-setup executable.

The executable is built with its built-in addresses pointed at loopback
servers that this module starts (the remote configuration document at its
two addresses, a Plovera-style model service, the Homebrew install script).
Each run gets fresh HOME and TMPDIR folders, stand-in outside programs on its
search path, and, in a private mount namespace, test-owned folders over
/opt/homebrew and /usr/local. Nothing outside the sandbox folder is written.
"""

import functools
import http.server
import json
import os
import shutil
import socketserver
import stat
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))

HOST = "127.0.0.1"
PORTS = {"cdn": 47801, "raw": 47802, "service": 47803, "mirrors": 47805, "installer": 47806,
         "moved": 47807, "github": 47808, "elsewhere": 47809}
DOC_PATHS = {"cdn": "/gh/quenberry/tarnwick-config@main/api.json",
             "raw": "/quenberry/tarnwick-config/main/api.json"}


def url(name, path=""):
    return "http://%s:%d%s" % (HOST, PORTS[name], path)


SERVICE_URL = url("service")
MOVED_SERVICE_URL = url("moved")
NPM_MIRROR = "http://%s:47804/mirror" % HOST
NPM_OFFICIAL = "http://%s:47804/official" % HOST
BREW_MIRRORS = [url("mirrors", "/tuna/homebrew-bottles"), url("mirrors", "/ustc/homebrew-bottles")]
# Homebrew's installer on the two mirrors, laid out as each publishes it:
# a git repository holding install.sh on the first, the script itself on
# the second; and the folders holding their brew.git and homebrew-core.git.
BREW_MIRROR_INSTALLERS = [url("mirrors", "/tuna/git/homebrew/install.git"),
                          url("mirrors", "/ustc/misc/brew-install.sh")]
BREW_MIRROR_GIT = [url("mirrors", "/tuna/git/homebrew"), url("mirrors", "/ustc")]
# homebrew-core.git only where the mirror documents one: the first does,
# the second withdrew its copy.
BREW_MIRROR_CORE_GIT = [url("mirrors", "/tuna/git/homebrew/homebrew-core.git"), ""]
MIRROR_NAMES = ["tuna", "ustc"]
# GitHub itself as Homebrew reaches it beside its install script: the
# Homebrew/brew repository, brew's default origin, and GitHub Packages,
# where brew's Portable Ruby comes from when no mirror has it.
GITHUB_URL = url("github")
BREW_GIT = url("github", "/Homebrew/brew.git")
# A port that only counts connections: where a redirect to another scheme
# points (https on a loopback that serves http).
ELSEWHERE = "https://%s:%d" % (HOST, PORTS["elsewhere"])


def mirror_attempt(i):
    """The line the stand-in installer records when mirror i installs:
    the mirror's git remotes, API and bottle addresses, nothing else."""
    return ("%s brew=%s/brew.git core=%s api=%s/api bottle=%s noninteractive=1"
            % (MIRROR_NAMES[i], BREW_MIRROR_GIT[i], BREW_MIRROR_CORE_GIT[i] or "unset",
               BREW_MIRRORS[i], BREW_MIRRORS[i]))


def mirror_success(i):
    """The line the Homebrew window shows when mirror i left a brew that runs."""
    return "Homebrew 已通过镜像安装，brew 可以正常运行：%s\n" % BREW_MIRROR_INSTALLERS[i]


def homebrew_step_log(tmp):
    """The install log of the newest Homebrew step folder in `tmp`: what
    its Terminal window showed; None without one."""
    found = []
    for d in os.listdir(tmp):
        script = os.path.join(tmp, d, "run.sh")
        try:
            with open(script, encoding="utf-8") as f:
                if not d.startswith("tarnwick-setup-step") or "正在安装 Homebrew" not in f.read():
                    continue
            with open(os.path.join(tmp, d, "install.log"), encoding="utf-8") as f:
                found.append((os.path.getmtime(script), f.read()))
        except OSError:
            continue
    return max(found)[1] if found else None

BUILD_SETTINGS = {
    "TARNWICK_API_BASE_URL_DEFAULT": SERVICE_URL,
    "TARNWICK_PERSONAL_CENTER_URL": SERVICE_URL + "/tools/dashboard.html",
    "TARNWICK_API_CHECK_URLS": url("cdn", DOC_PATHS["cdn"]) + ";" + url("raw", DOC_PATHS["raw"]),
    "TARNWICK_NPM_REGISTRY": NPM_MIRROR,
    "TARNWICK_NPM_REGISTRY_OFFICIAL": NPM_OFFICIAL,
    "TARNWICK_HOMEBREW_MIRRORS": ";".join(BREW_MIRRORS),
    "TARNWICK_HOMEBREW_INSTALL_URL": url("installer", "/install.sh"),
    "TARNWICK_HOMEBREW_MIRROR_INSTALLERS": ";".join(BREW_MIRROR_INSTALLERS),
    "TARNWICK_HOMEBREW_MIRROR_GIT": ";".join(BREW_MIRROR_GIT),
    "TARNWICK_HOMEBREW_MIRROR_CORE_GIT": ";".join(BREW_MIRROR_CORE_GIT),
    "TARNWICK_KEY_PREFIX": "sk-",
    # Short, so that a stalled source gives way in seconds (the product's:
    # 30, 60, 210 and 180 s).
    "TARNWICK_LOW_SPEED_SECONDS": "5",
    "TARNWICK_SCRIPT_DOWNLOAD_SECONDS": "8",
    "TARNWICK_HOMEBREW_ATTEMPT_SECONDS": "20",
    "TARNWICK_NODE_ATTEMPT_SECONDS": "15",
}

DEFAULT_PREFIXES = ["/opt/homebrew", "/usr/local"]

# Tools the stand-ins and the generated scripts need, offered on the
# sandbox's search path one by one so that the machine's own node, npm or
# brew can never be found by the wizard.
# The search path launchd gives the programs it starts, Finder's apps among
# them: the system's default, `sysctl -n user.cs_path` (Ask Different,
# question 479428).
LAUNCHD_PATH = "/usr/bin:/bin:/usr/sbin:/sbin"

SYSTEM_TOOLS = ["bash", "sh", "python3", "curl", "tee", "nohup", "cat", "sed", "cp", "chmod",
                "mkdir", "dirname", "basename", "grep", "env", "sleep", "nc", "rm", "ls", "seq",
                "touch", "head", "tail", "true", "false", "id", "uname", "readlink", "git", "mktemp",
                "lsof", "sort"]


def build(build_dir, jobs=2, build_type="Debug", prefixes=None, universal=False):
    """Configures and builds tarnwick-setup with the sandbox's settings;
    `prefixes`, two folders, replaces the Homebrew prefixes. `universal`
    (macOS): one executable with an arm64 and an x86_64 slice, for macOS
    11.0 and later, as the download's."""
    # A Debug build without debug information: the sandbox runs it and
    # never debugs it, and a compiler spends much of a build on that
    # information.
    args = ["cmake", "-S", SOURCE_DIR, "-B", build_dir, "-DCMAKE_BUILD_TYPE=" + build_type,
            "-DCMAKE_CXX_FLAGS_DEBUG=-g0", "-DCMAKE_C_FLAGS_DEBUG=-g0",
            "-DTARNWICK_BUILD_TESTS=OFF", "-DTARNWICK_BUILD_BENCH=OFF"]
    if sys.platform.startswith("linux"):
        # clang, the Mac's compiler, builds it in about two thirds of GCC's
        # time; GCC's own warnings have the unit tests' build.
        args += ["-DCMAKE_CXX_COMPILER=clang++", "-DCMAKE_C_COMPILER=clang"]
    if universal:
        args += ["-DCMAKE_OSX_ARCHITECTURES=arm64;x86_64", "-DCMAKE_OSX_DEPLOYMENT_TARGET=11.0"]
    settings = dict(BUILD_SETTINGS)
    settings["TARNWICK_HOMEBREW_PREFIXES"] = ";".join(prefixes or DEFAULT_PREFIXES)
    args += ["-D%s=%s" % kv for kv in settings.items()]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j", str(jobs), "--target", "tarnwick-setup"],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "tarnwick-setup")


# Answers no well-behaved server gives, for a document address or the model
# list: a gzip body of about 4 MB that inflates to 4 GiB of zeros, a body
# that never ends, and a gzip body of 31 KB that inflates to 15 MiB of
# "true," and tabs inside an otherwise valid document or model list.
GZIP_BOMB = "gzip bomb"
ENDLESS = "endless"
TABBED = "tabbed literals"


@functools.lru_cache(maxsize=None)
def gzip_bomb(mib=4096):
    """A gzip stream of `mib` MiB of zeros, made cheaply: one MiB compressed,
    then repeated. Each copy ends in a full flush, which resets the
    compressor, so every copy after the first is the same bytes and decodes
    on its own. No trailer: nobody is meant to read to the end."""
    c = zlib.compressobj(9, zlib.DEFLATED, 16 + 15)
    zeros = bytes(1 << 20)
    first = c.compress(zeros) + c.flush(zlib.Z_FULL_FLUSH)
    again = c.compress(zeros) + c.flush(zlib.Z_FULL_FLUSH)
    return first + again * (mib - 1)


@functools.lru_cache(maxsize=None)
def tabbed(head):
    """`head`, a JSON object, with a member "padding" added: a list of "true,"
    and 1,000 tabs again and again to 15 MiB, whose last tab is an "x". A
    parser that holds everything after its last string or number holds it
    all, and writes eight bytes for each tab into the text of its error.
    Compressed a little at a time: 15 MiB in this process would count in
    the peak of every wizard it starts later (a child's peak begins at its
    parent's size when forked)."""
    piece = b"true," + b"\t" * 1000
    pieces = (15 << 20) // len(piece)
    c = zlib.compressobj(9, zlib.DEFLATED, 16 + 15)
    out = [c.compress(head[:-1].encode() + b', "padding": [')]
    block = piece * 64
    for _ in range((pieces - 1) // 64):
        out.append(c.compress(block))
    out.append(c.compress(piece * ((pieces - 1) % 64) + piece[:-1] + b"x]}"))
    out.append(c.flush())
    return b"".join(out)


def model_list(models):
    return json.dumps({"object": "list", "data": [{"id": m, "object": "model"} for m in models]})


class ServiceState:
    """What the loopback servers answer; a scenario changes it freely."""

    def __init__(self):
        # (status, body), or GZIP_BOMB, ENDLESS or TABBED
        self.documents = {"cdn": (200, json.dumps({"api_base_url": SERVICE_URL})),
                          "raw": (200, json.dumps({"api_base_url": SERVICE_URL}))}
        self.models_hostile = None  # GZIP_BOMB, ENDLESS or TABBED for every model list request
        self.valid_keys = {"sk-sandbox-key-0001"}
        self.models = ["gpt-4o", "claude-sonnet-4", "text-embedding-3-small", "deepseek-chat"]
        self.fail_next = 0  # answer 502 to this many model list requests first
        self.models_delay = 0.0  # seconds before each model list answer
        # What the served Homebrew install script does: the prefix it puts
        # brew into, where it copies the stand-in from (a shell word), and
        # how many seconds it takes first.
        self.install_prefix = "/opt/homebrew"
        self.install_standins = '"$SANDBOX_LOG/../standins"'
        self.install_delay = 0
        # The mirrors ("tuna", "ustc") whose every address answers 503, asks
        # for a login (401), stalls (headers, then a byte every ten
        # seconds), trickles just above the low-speed limit (1,100 bytes a
        # second), or redirects to another scheme (ELSEWHERE).
        self.mirrors_failing = set()
        self.mirrors_unauthorized = set()
        self.mirrors_stalling = set()
        self.mirrors_trickling = set()
        self.mirrors_redirecting = set()
        # How Homebrew's own address serves its script: "whole"; "cut", the
        # connection closed after the first lines of a longer promised
        # body; "silent", accepted and never answered; or "trickle".
        self.official = "whole"
        # Whether the official installer fetches Homebrew/brew from GitHub
        # as install.sh does (None: it does not), and how GitHub answers
        # that fetch: "serve" or "silent".
        self.official_git = None
        # None: every installer leaves the Portable Ruby in place, as a
        # `brew update` that fetched it would. Otherwise brew fetches it
        # and this says how each source serves it ("github" for GitHub
        # Packages, "tuna", "ustc" for the bottle mirrors): "whole",
        # "missing" (404), "silent" or "trickle"; a source not named
        # serves it whole.
        self.ruby = None
        self.release = threading.Event()  # set when the stalled answers may end
        self.git_root = None  # where the first mirror's install.git is made (Servers)
        self.requests = []  # (server, path, authorization)
        self.timings = []  # (server, start, end): each connection's time in a handler, monotonic ns
        self.lock = threading.Lock()


def _handler(name, state):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def setup(self):
            self._started = time.monotonic_ns()
            super().setup()

        def finish(self):
            super().finish()
            with state.lock:
                state.timings.append((name, self._started, time.monotonic_ns()))

        def send(self, status, body, ctype="application/json"):
            data = body.encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def send_hostile(self, kind):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            try:
                if kind in (GZIP_BOMB, TABBED):
                    if kind == GZIP_BOMB:
                        body = gzip_bomb()
                    elif name in ("cdn", "raw"):
                        body = tabbed(json.dumps({"api_base_url": SERVICE_URL}))
                    else:
                        body = tabbed(model_list(state.models))
                    self.send_header("Content-Encoding", "gzip")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                else:
                    self.end_headers()
                    chunk = b" " * 65536
                    while True:
                        self.wfile.write(chunk)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the client gave up, as it should
            self.close_connection = True

        def do_POST(self):
            with state.lock:
                state.requests.append((name, self.path, None))
            if name not in ("mirrors", "github"):
                return self.send(404, "{}")
            length = int(self.headers.get("Content-Length") or 0)
            if name == "github":
                return self.serve_github(self.rfile.read(length))
            self.serve_mirror(self.rfile.read(length))

        def serve_mirror(self, body=b""):
            path = urllib.parse.urlsplit(self.path).path
            mirror = path.split("/")[1]
            if mirror in state.mirrors_failing:
                return self.send(503, "<html>unavailable</html>", "text/html")
            if mirror in state.mirrors_unauthorized:
                self.send_response(401)
                self.send_header("WWW-Authenticate", 'Basic realm="mirror"')
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if mirror in state.mirrors_stalling:
                return self.stall(trickle=True)
            if mirror in state.mirrors_trickling:
                return self.stall(trickle=False, fast=True)
            if mirror in state.mirrors_redirecting:
                return self.redirect_elsewhere()
            if "/portable-ruby-" in path:
                return self.serve_ruby(mirror)
            if path == urllib.parse.urlsplit(BREW_MIRROR_INSTALLERS[1]).path:
                return self.send(200, install_script(state, "ustc"), "text/plain")
            repo = urllib.parse.urlsplit(BREW_MIRROR_INSTALLERS[0]).path
            if path.startswith(repo + "/"):
                return self.serve_git(body, "tuna")
            return self.send(404, "<html>not found</html>", "text/html")

        def serve_github(self, body=b""):
            path = urllib.parse.urlsplit(self.path).path
            if path.startswith("/ghcr/portable-ruby/"):
                return self.serve_ruby("github")
            if path.startswith(urllib.parse.urlsplit(BREW_GIT).path + "/"):
                if state.official_git == "silent":
                    return self.stall(trickle=False)
                return self.serve_git(body, "official")
            return self.send(404, "<html>not found</html>", "text/html")

        def serve_git(self, body, source):
            """Git's smart HTTP protocol through git http-backend, for the
            mirror whose installer is a repository to clone and for
            GitHub's Homebrew/brew."""
            split = urllib.parse.urlsplit(self.path)
            if split.path.endswith("/info/refs"):
                git_repo(state, split.path[:-len("/info/refs")], source)
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "GIT_PROJECT_ROOT": state.git_root,
                   "GIT_HTTP_EXPORT_ALL": "1", "PATH_INFO": split.path, "QUERY_STRING": split.query,
                   "REQUEST_METHOD": self.command, "CONTENT_LENGTH": str(len(body)),
                   "CONTENT_TYPE": self.headers.get("Content-Type") or "",
                   "HTTP_CONTENT_ENCODING": self.headers.get("Content-Encoding") or "",
                   "HTTP_GIT_PROTOCOL": self.headers.get("Git-Protocol") or ""}
            r = subprocess.run(["git", "http-backend"], input=body, env=env, capture_output=True,
                               timeout=60)
            head, _, payload = r.stdout.partition(b"\r\n\r\n")
            status, headers = 200, []
            for line in head.split(b"\r\n"):
                key, _, value = line.decode("latin-1").partition(":")
                if key.lower() == "status":
                    status = int(value.split()[0])
                elif key:
                    headers.append((key, value.strip()))
            self.send_response(status)
            for key, value in headers:
                self.send_header(key, value)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        def stall(self, trickle, fast=False, size=10_000_000):
            """Holds the connection until the state is reset: silent, or
            with headers and then a byte every ten seconds, or (`fast`)
            110 bytes every tenth of a second, 1,100 bytes a second, just
            above the downloads' low-speed limit of 1,000, of an answer of
            `size` bytes: about a Portable Ruby's by default."""
            try:
                if trickle or fast:
                    self.send_response(200)
                    self.send_header("Content-Type", "text/plain")
                    self.send_header("Content-Length", str(size))
                    self.end_headers()
                pause, chunk = (0.1, b"#" * 110) if fast else (10, b"#")
                while not state.release.wait(pause):
                    if trickle or fast:
                        self.wfile.write(chunk)
                        self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError):
                pass  # the client gave up, as it should
            self.close_connection = True

        def serve_ruby(self, source):
            """The Portable Ruby as `source` serves it (state.ruby)."""
            mode = (state.ruby or {}).get(source, "whole")
            if mode == "missing":
                return self.send(404, "<html>not found</html>", "text/html")
            if mode in ("silent", "trickle"):
                return self.stall(trickle=False, fast=mode == "trickle")
            return self.send(200, "portable ruby (sandbox)", "application/octet-stream")

        def redirect_elsewhere(self):
            self.send_response(302)
            self.send_header("Location", ELSEWHERE + self.path)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def do_GET(self):
            with state.lock:
                state.requests.append((name, self.path, self.headers.get("Authorization")))
            if name == "mirrors":
                return self.serve_mirror()
            if name == "github":
                return self.serve_github()
            if name in ("cdn", "raw"):
                if self.path != DOC_PATHS[name]:
                    return self.send(404, "<html>not found</html>", "text/html")
                if state.documents[name] in (GZIP_BOMB, ENDLESS, TABBED):
                    return self.send_hostile(state.documents[name])
                status, body = state.documents[name]
                return self.send(status, body)
            if name == "installer":
                if state.official == "silent":
                    return self.stall(trickle=False)
                if state.official == "trickle":
                    # A script of 200,000 bytes: within the 1 MiB a script's
                    # download may bring, more than its time limit lets in.
                    return self.stall(trickle=False, fast=True, size=200_000)
                if state.official == "cut":
                    # The first lines (the installer's record of its run)
                    # arrive, then the connection breaks.
                    data = install_script(state).encode("utf-8")
                    self.send_response(200)
                    self.send_header("Content-Type", "text/plain")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    record = b'>> "$log/homebrew-install.log"\n'
                    self.wfile.write(data[:data.index(record) + len(record)])
                    self.close_connection = True
                    return
                return self.send(200, install_script(state), "text/plain")
            if self.path != "/v1/models":
                return self.send(404, "{}")
            if state.models_hostile:
                return self.send_hostile(state.models_hostile)
            with state.lock:
                if state.fail_next > 0:
                    state.fail_next -= 1
                    return self.send(502, "<html>bad gateway</html>", "text/html")
            if state.models_delay:
                time.sleep(state.models_delay)
            auth = self.headers.get("Authorization") or ""
            key = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
            if key not in state.valid_keys:
                return self.send(401, json.dumps({"error": "invalid key"}))
            self.send(200, model_list(state.models))

    return Handler


def install_script(state, source="official"):
    """The stand-in Homebrew install script as the loopback server serves it,
    for Homebrew's own address ("official") or a mirror ("tuna", "ustc")."""
    with open(os.path.join(HERE, "homebrew-install.sh"), encoding="utf-8") as f:
        text = f.read()
    brew_git = BREW_GIT if source == "official" and state.official_git else ""
    for name, value in (("@PREFIX@", state.install_prefix), ("@STANDINS@", state.install_standins),
                        ("@DELAY@", str(state.install_delay)), ("@SOURCE@", source),
                        ("@BREW_GIT@", brew_git),
                        ("@RUBY@", "fetch" if state.ruby is not None else "there")):
        text = text.replace(name, value)
    return text


def git_repo(state, path, source):
    """(Re)makes the repository served at `path` below state.git_root,
    holding the stand-in install.sh as `source` serves it now."""
    repo = os.path.join(state.git_root, path.strip("/"))
    shutil.rmtree(repo, ignore_errors=True)
    os.makedirs(repo)
    with open(os.path.join(repo, "install.sh"), "w", encoding="utf-8") as f:
        f.write(install_script(state, source))
    ident = ["-c", "user.name=sandbox", "-c", "user.email=sandbox@127.0.0.1"]
    for args in (["init", "-q"], ["add", "install.sh"], ident + ["commit", "-q", "-m", "install.sh"]):
        subprocess.run(["git", "-C", repo] + args, check=True, capture_output=True, timeout=60)


class Servers:
    def __init__(self):
        self.state = ServiceState()
        self.git_root = tempfile.mkdtemp(prefix="tarnwick-git-")
        self.state.git_root = self.git_root
        self._servers = {}
        for name in PORTS:
            self._open(name)

    def _open(self, name):
        socketserver.TCPServer.allow_reuse_address = True
        srv = http.server.ThreadingHTTPServer((HOST, PORTS[name]), _handler(name, self.state))
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        self._servers[name] = srv

    def refuse(self, name):
        """Closes one server until the next reset: connections to its port
        are refused, as to a host that cannot be reached."""
        srv = self._servers.pop(name)
        srv.shutdown()
        srv.server_close()

    def reset(self):
        self.state.release.set()
        self.state.__init__()
        self.state.git_root = self.git_root
        for name in PORTS:
            if name not in self._servers:
                self._open(name)

    def close(self):
        self.state.release.set()
        for srv in self._servers.values():
            srv.shutdown()
            srv.server_close()
        shutil.rmtree(self.git_root, ignore_errors=True)


def namespaces_allowed():
    """Whether a private mount namespace with bind mounts can be made here."""
    try:
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "--", "sh", "-c",
                            "mount -t tmpfs tmpfs /mnt && mkdir /mnt/x"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=20)
    except (OSError, subprocess.TimeoutExpired) as e:
        return False, str(e)
    if r.returncode != 0:
        return False, r.stderr.decode(errors="replace").strip()
    return True, ""


class Sandbox:
    """One fresh sandbox folder: home, tmp, the two Homebrew prefixes, logs.

    The stand-ins are copied with the sandbox's own paths written in (its
    log folder, home folder, and the real node and python3), so that they
    also work where none of the sandbox's environment reaches them: in a
    macOS Terminal window, which starts with the user's own HOME and PATH."""

    def __init__(self, binary, root=None,
                 standin_tools=("zenity", "open", "launchctl", "xcode-select")):
        self.binary = binary
        self.root = root or tempfile.mkdtemp(prefix="tarnwick-sandbox-")
        for d in ("home", "tmp", "opt-homebrew", "usr-local", "bin", "sysbin", "log"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        shutil.copytree(os.path.join(HERE, "standins"), os.path.join(self.root, "standins"))
        self._fill_standins()
        for tool in standin_tools:
            self.install(tool, os.path.join(self.root, "bin"))
        for tool in SYSTEM_TOOLS:
            found = shutil.which(tool, path="/usr/bin:/bin")
            if found:
                os.symlink(found, os.path.join(self.root, "sysbin", tool))
        self.answers([])

    def _fill_standins(self):
        node = shutil.which("node") or "/usr/bin/node"
        values = {"@SANDBOX_LOG@": self.log, "@HOME@": self.home, "@NODE@": node,
                  "@PYTHON3@": sys.executable, "@GITHUB@": GITHUB_URL}
        folder = self.path("standins")
        for name in os.listdir(folder):
            p = os.path.join(folder, name)
            with open(p, encoding="utf-8") as f:
                text = f.read()
            for key, value in values.items():
                text = text.replace(key, value)
            with open(p, "w", encoding="utf-8") as f:
                f.write(text)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    @property
    def home(self):
        return self.path("home")

    @property
    def log(self):
        return self.path("log")

    def install(self, tool, folder, version=None):
        """Puts a stand-in into a folder (a prefix's bin, or the search path)."""
        os.makedirs(folder, exist_ok=True)
        dest = os.path.join(folder, tool)
        if tool == "node":
            with open(self.path("standins", "node.in"), encoding="utf-8") as f:
                text = f.read().replace("@VERSION@", version)
            with open(dest, "w", encoding="utf-8") as f:
                f.write(text)
        else:
            shutil.copy(self.path("standins", tool), dest)
        os.chmod(dest, 0o755)

    def prefix_bin(self, prefix="/opt/homebrew"):
        """The test-owned folder that stands for PREFIX/bin inside the run
        (for a build with its prefixes in the sandbox: that prefix's bin)."""
        return self.path("opt-homebrew" if prefix == "/opt/homebrew" else "usr-local", "bin")

    def prefixes(self):
        """The two prefix folders, for a build whose prefixes are in here."""
        return [self.path("opt-homebrew"), self.path("usr-local")]

    def answers(self, answers):
        with open(self.path("log", "answers.json"), "w", encoding="utf-8") as f:
            json.dump(answers, f, ensure_ascii=False)

    def remaining_answers(self):
        with open(self.path("log", "answers.json"), encoding="utf-8") as f:
            return json.load(f)

    def write_log(self, name, text):
        with open(self.path("log", name), "w", encoding="utf-8") as f:
            f.write(text)

    def read_log(self, name):
        try:
            with open(self.path("log", name), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def dialogs(self):
        out = []
        for line in self.read_log("dialogs.jsonl").splitlines():
            out.append(json.loads(line))
        return out

    def environment(self, extra=None):
        env = {
            "HOME": self.home,
            "TMPDIR": self.path("tmp"),
            "PATH": self.path("bin") + ":" + self.path("sysbin"),
            "SANDBOX_LOG": self.log,
            "LANG": "C.UTF-8",
        }
        env.update(extra or {})
        return env

    def launchd_environment(self):
        """What a program started by Finder gets from launchd: the user's
        HOME, TMPDIR, USER, LOGNAME and login shell, the short system PATH,
        Core Foundation's text encoding and launchd's XPC names; no TERM,
        no LANG, nothing of the sandbox's own: the environment that
        `launchctl dumpstate` lists for an app's process (Ask Different,
        question 479428, "launchd is setting the initial $PATH
        inconsistently")."""
        return {
            "HOME": self.home,
            "TMPDIR": self.path("tmp") + "/",
            "USER": "ada",
            "LOGNAME": "ada",
            "SHELL": "/bin/zsh",
            "PATH": LAUNCHD_PATH,
            "__CF_USER_TEXT_ENCODING": "0x1F5:0x19:0x34",
            "XPC_FLAGS": "0x0",
            "XPC_SERVICE_NAME": "application.top.quenberry.tarnwick-setup.1234567.1234573",
        }

    def _launchd_setup(self):
        """Mounts that put the stand-ins on launchd's PATH: a folder of
        wrappers over /usr/sbin (the sandbox's, so they keep their log
        folder), and the zenity wrapper over a zenity in /usr/bin."""
        folder = self.path("launchd-sbin")
        os.makedirs(folder, exist_ok=True)
        for tool in os.listdir(self.path("bin")):
            wrapper = os.path.join(folder, tool)
            with open(wrapper, "w", encoding="utf-8") as f:
                f.write('#!/bin/sh\nexec "%s" "$@"\n' % self.path("bin", tool))
            os.chmod(wrapper, 0o755)
        script = 'mount --bind "$1/launchd-sbin" /usr/sbin'
        for tool in os.listdir(folder):
            if os.path.exists(os.path.join("/usr/bin", tool)):
                script += ' && mount --bind "$1/launchd-sbin/%s" /usr/bin/%s' % (tool, tool)
        return script

    def command(self, program, extra_env=None, isolate=True, setup=None, after=None,
                launchd=False):
        """The argument vector that runs `program` inside the sandbox.

        `setup` and `after` are shell commands run inside the private mount
        namespace before the program and after it ends (mounts made there
        are seen only inside); the program's exit status is kept. With
        `launchd`, the program starts as Finder starts an app: launchd's
        environment (with `extra_env`), `/` as its folder, its standard
        input, output and error on /dev/null."""
        env = self.environment(extra_env)
        if launchd:
            env = dict(self.launchd_environment(), **(extra_env or {}))
            setup = self._launchd_setup() + (" && { %s\n}" % setup if setup else "")
            program = ["/bin/sh", "-c", 'cd / && exec "$@" </dev/null >/dev/null 2>&1',
                       "launchd"] + program
        if not isolate:
            return ["/usr/bin/env", "-i"] + ["%s=%s" % kv for kv in env.items()] + program
        script = ('mount -t tmpfs tmpfs /opt && mkdir /opt/homebrew'
                  ' && mount --bind "$1/opt-homebrew" /opt/homebrew'
                  ' && mount --bind "$1/usr-local" /usr/local')
        if setup:
            script += ' && { %s\n}' % setup
        script += ' && shift'
        if after:
            script += ' && { "$@"; rc=$?; %s\nexit $rc; }' % after
        else:
            script += ' && exec "$@"'
        unshare = ["unshare", "-m", "--propagation", "private"]
        if os.geteuid() != 0:
            unshare.insert(1, "-r")  # an unprivileged user maps itself to root
        return (unshare + ["--", "/bin/sh", "-c", script, "sandbox", self.root,
                           "/usr/bin/env", "-i"]
                + ["%s=%s" % kv for kv in env.items()] + program)

    def start(self, extra_env=None, isolate=True, **popen):
        """Starts the wizard in the sandbox without waiting for it."""
        return subprocess.Popen(self.command([self.binary], extra_env, isolate),
                                stdin=subprocess.DEVNULL, cwd=self.root,
                                env={"PATH": "/usr/bin:/bin"}, **popen)

    def run(self, timeout=240, extra_env=None, isolate=True, setup=None, after=None,
            launchd=False):
        """Runs the wizard to its end; returns (exit status, stdout, stderr)."""
        r = subprocess.run(self.command([self.binary], extra_env, isolate, setup, after, launchd),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout,
                           cwd=self.root, env={"PATH": "/usr/bin:/bin"})
        return r.returncode, r.stdout, r.stderr

    def run_measured(self, timeout=240, extra_env=None):
        """Runs the wizard to its end; returns (exit status, stdout, stderr,
        peak resident set in KiB). The peak is the child's rusage from
        wait4: the largest of the wizard (and the few small programs that
        exec into it) and of the programs it started and waited for."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            proc = subprocess.Popen(self.command([self.binary], extra_env),
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                    cwd=self.root, env={"PATH": "/usr/bin:/bin"})
            deadline = time.monotonic() + timeout
            while True:
                pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
                if pid:
                    break
                if time.monotonic() > deadline:
                    proc.kill()
                    os.wait4(proc.pid, 0)
                    raise subprocess.TimeoutExpired(proc.args, timeout)
                time.sleep(0.05)
            proc.returncode = os.waitstatus_to_exitcode(status)
            out.seek(0)
            err.seek(0)
            return proc.returncode, out.read(), err.read(), usage.ru_maxrss

    def files(self, top="home"):
        """Every file and folder below a sandbox folder: {relative path: (mode, bytes or None)}."""
        out = {}
        base = self.path(top)
        for dirpath, dirnames, filenames in os.walk(base):
            for name in dirnames + filenames:
                p = os.path.join(dirpath, name)
                st = os.lstat(p)
                rel = os.path.relpath(p, base)
                data = None
                if stat.S_ISREG(st.st_mode):
                    with open(p, "rb") as f:
                        data = f.read()
                out[rel] = (stat.S_IMODE(st.st_mode), data)
        return out

    def close(self):
        subprocess.run(["chmod", "-R", "u+rwX", self.root], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.root, ignore_errors=True)
