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
import tempfile
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))

HOST = "127.0.0.1"
PORTS = {"cdn": 47801, "raw": 47802, "service": 47803, "installer": 47806, "moved": 47807}
DOC_PATHS = {"cdn": "/gh/quenberry/tarnwick-config@main/api.json",
             "raw": "/quenberry/tarnwick-config/main/api.json"}


def url(name, path=""):
    return "http://%s:%d%s" % (HOST, PORTS[name], path)


SERVICE_URL = url("service")
MOVED_SERVICE_URL = url("moved")
NPM_MIRROR = "http://%s:47804/mirror" % HOST
NPM_OFFICIAL = "http://%s:47804/official" % HOST
BREW_MIRRORS = ["http://%s:47805/tuna/homebrew-bottles" % HOST,
                "http://%s:47805/ustc/homebrew-bottles" % HOST]

BUILD_SETTINGS = {
    "TARNWICK_API_BASE_URL_DEFAULT": SERVICE_URL,
    "TARNWICK_PERSONAL_CENTER_URL": SERVICE_URL + "/tools/dashboard.html",
    "TARNWICK_API_CHECK_URLS": url("cdn", DOC_PATHS["cdn"]) + ";" + url("raw", DOC_PATHS["raw"]),
    "TARNWICK_NPM_REGISTRY": NPM_MIRROR,
    "TARNWICK_NPM_REGISTRY_OFFICIAL": NPM_OFFICIAL,
    "TARNWICK_HOMEBREW_MIRRORS": ";".join(BREW_MIRRORS),
    "TARNWICK_HOMEBREW_INSTALL_URL": url("installer", "/install.sh"),
    "TARNWICK_KEY_PREFIX": "sk-",
}

# Tools the stand-ins and the generated scripts need, offered on the
# sandbox's search path one by one so that the machine's own node, npm or
# brew can never be found by the wizard.
SYSTEM_TOOLS = ["bash", "sh", "python3", "curl", "tee", "nohup", "cat", "sed", "cp", "chmod",
                "mkdir", "dirname", "basename", "grep", "env", "sleep", "nc", "rm", "ls", "seq",
                "touch", "head", "tail", "true", "false", "id", "uname", "readlink"]


def build(build_dir, jobs=2, build_type="Debug"):
    """Configures and builds tarnwick-setup with the sandbox's settings."""
    args = ["cmake", "-S", SOURCE_DIR, "-B", build_dir, "-DCMAKE_BUILD_TYPE=" + build_type,
            "-DTARNWICK_BUILD_TESTS=OFF", "-DTARNWICK_BUILD_BENCH=OFF"]
    args += ["-D%s=%s" % kv for kv in BUILD_SETTINGS.items()]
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

        def do_GET(self):
            with state.lock:
                state.requests.append((name, self.path, self.headers.get("Authorization")))
            if name in ("cdn", "raw"):
                if self.path != DOC_PATHS[name]:
                    return self.send(404, "<html>not found</html>", "text/html")
                if state.documents[name] in (GZIP_BOMB, ENDLESS, TABBED):
                    return self.send_hostile(state.documents[name])
                status, body = state.documents[name]
                return self.send(status, body)
            if name == "installer":
                with open(os.path.join(HERE, "homebrew-install.sh"), encoding="utf-8") as f:
                    return self.send(200, f.read(), "text/plain")
            if self.path != "/v1/models":
                return self.send(404, "{}")
            if state.models_hostile:
                return self.send_hostile(state.models_hostile)
            with state.lock:
                if state.fail_next > 0:
                    state.fail_next -= 1
                    return self.send(502, "<html>bad gateway</html>", "text/html")
            auth = self.headers.get("Authorization") or ""
            key = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
            if key not in state.valid_keys:
                return self.send(401, json.dumps({"error": "invalid key"}))
            self.send(200, model_list(state.models))

    return Handler


class Servers:
    def __init__(self):
        self.state = ServiceState()
        self._servers = []
        for name in PORTS:
            socketserver.TCPServer.allow_reuse_address = True
            srv = http.server.ThreadingHTTPServer((HOST, PORTS[name]), _handler(name, self.state))
            threading.Thread(target=srv.serve_forever, daemon=True).start()
            self._servers.append(srv)

    def reset(self):
        self.state.__init__()

    def close(self):
        for srv in self._servers:
            srv.shutdown()
            srv.server_close()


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
    """One fresh sandbox folder: home, tmp, the two Homebrew prefixes, logs."""

    def __init__(self, binary):
        self.binary = binary
        self.root = tempfile.mkdtemp(prefix="tarnwick-sandbox-")
        for d in ("home", "tmp", "opt-homebrew", "usr-local", "bin", "sysbin", "log"):
            os.makedirs(os.path.join(self.root, d))
        shutil.copytree(os.path.join(HERE, "standins"), os.path.join(self.root, "standins"))
        for tool in ("zenity", "open", "launchctl"):
            self.install(tool, os.path.join(self.root, "bin"))
        for tool in SYSTEM_TOOLS:
            found = shutil.which(tool, path="/usr/bin:/bin")
            if found:
                os.symlink(found, os.path.join(self.root, "sysbin", tool))
        self.answers([])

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
        """The test-owned folder that stands for PREFIX/bin inside the run."""
        return self.path("opt-homebrew" if prefix == "/opt/homebrew" else "usr-local", "bin")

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

    def command(self, program, extra_env=None, isolate=True, setup=None, after=None):
        """The argument vector that runs `program` inside the sandbox.

        `setup` and `after` are shell commands run inside the private mount
        namespace before the program and after it ends (mounts made there
        are seen only inside); the program's exit status is kept."""
        env = self.environment(extra_env)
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

    def run(self, timeout=240, extra_env=None, isolate=True, setup=None, after=None):
        """Runs the wizard to its end; returns (exit status, stdout, stderr)."""
        r = subprocess.run(self.command([self.binary], extra_env, isolate, setup, after),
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
