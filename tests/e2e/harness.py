"""What the end-to-end tests drive: a virtual display, the Windows program
under Wine, the update servers on the port the program was built for, and
screenshots read back pixel by pixel.

Configured by the environment CTest sets (see CMakeLists.txt).
"""

import base64
import hashlib
import http.server
import json
import os
import shutil
import struct
import socket
import subprocess
import sys
import tempfile
import threading
import time

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.environ.get("TESSEL_TEST_SUPPORT", os.path.join(HERE, "..", "support"))
sys.path.insert(0, SUPPORT)
from file_tree import write_tree  # noqa: E402,F401  (the suites' release folders)
UPDATER_EXE = os.environ.get("TESSEL_UPDATER_EXE", "")
SIGNED_UPDATER_EXE = os.environ.get("TESSEL_SIGNED_UPDATER_EXE", "")
QUICK_UPDATER_EXE = os.environ.get("TESSEL_QUICK_UPDATER_EXE", "")
V2_UPDATER_EXE = os.environ.get("TESSEL_V2_UPDATER_EXE", "")
STOPS_UPDATER_EXE = os.environ.get("TESSEL_STOPS_UPDATER_EXE", "")
NEXT_PORT_UPDATER_EXE = os.environ.get("TESSEL_NEXT_PORT_UPDATER_EXE", "")
# Built for two addresses: https://localhost:FIRST_PORT/, then the test port.
TWO_SERVERS_UPDATER_EXE = os.environ.get("TESSEL_TWO_SERVERS_UPDATER_EXE", "")
# The program as built before releases could be staged (scripts/test.sh builds it).
OLDER_UPDATER_EXE = os.environ.get("TESSEL_OLDER_UPDATER_EXE", "")
FAKE_BUILDS = os.environ.get("TESSEL_FAKE_BUILDS", "")
FAKE_LAUNCHER = os.environ.get("TESSEL_FAKE_LAUNCHER", "")
PUBLISH_EXE = os.environ.get("TESSEL_PUBLISH_EXE", "")
FILE_TOOL = os.environ.get("TESSEL_FILE_TOOL", "")
MOVE_TO_MONITOR = os.environ.get("TESSEL_MOVE_TO_MONITOR", "")
PORT = int(os.environ.get("TESSEL_SERVER_PORT", "0"))
PKI = os.environ.get("TESSEL_TEST_PKI_DIR", "")
PREFIX = os.environ.get("TESSEL_WINE_PREFIX", "")

WINDOW_SIZE = 275


def md5(data):
    return hashlib.md5(data).hexdigest()


def wait_until(ready, what, timeout=20.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = ready()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)


def port_open(port, host="127.0.0.1"):
    with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as s:
        return s.connect_ex((host, port)) == 0


def connections_to(port):
    """How many TCP connections to `port` on this machine are established
    now, seen from their client's side."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except FileNotFoundError:
            continue
        for row in rows:
            fields = row.split()
            remote_port, state = int(fields[2].rsplit(":", 1)[1], 16), fields[3]
            count += state == "01" and remote_port == port
    return count


def port_in_use(port):
    """Whether anything listens on `port` at either loopback address (the
    servers listen on both, and a server still going holds either)."""
    return port_open(port) or port_open(port, "::1")


class Display:
    """An Xvfb display of its own, 1024 x 768."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            number += chunk
        os.close(read_end)
        self.name = ":" + number.decode().strip()

    def close(self):
        self.process.terminate()
        self.process.wait(10)

    def xdotool(self, *args, timeout=20):
        result = subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=self.name), capture_output=True,
                                text=True, timeout=timeout)
        return result.stdout.strip()

    def find_window(self, title, timeout=20):
        """The X window id of the first window titled exactly `title`."""
        found = wait_until(lambda: self.xdotool("search", "--name", "^%s$" % title), "window " + title, timeout)
        return found.split()[0]

    def window_geometry(self, wid):
        """(x, y, width, height) of a window on the screen."""
        out = self.xdotool("getwindowgeometry", "--shell", wid)
        values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def screenshot(self, keep_as=None):
        with tempfile.TemporaryDirectory() as tmp:
            png = os.path.join(tmp, "shot.png")
            raw = os.path.join(tmp, "shot.rgb")
            subprocess.run(["import", "-display", self.name, "-window", "root", png], check=True, timeout=30)
            subprocess.run(["/usr/bin/convert", png, "-depth", "8", "rgb:" + raw], check=True, timeout=30)
            if keep_as:
                shutil.copy(png, keep_as)
            with open(raw, "rb") as f:
                return Screenshot(f.read(), 1024, 768)


class Screenshot:
    def __init__(self, rgb, width, height):
        self.rgb, self.width, self.height = rgb, width, height

    def pixel(self, x, y):
        at = 3 * (y * self.width + x)
        return tuple(self.rgb[at:at + 3])

    def region(self, left, top, right, bottom):
        return [self.pixel(x, y) for y in range(top, bottom) for x in range(left, right)]


def wine_env(display, disabled_dlls=()):
    """The environment of a Windows program on `display`; `disabled_dlls`
    (names without ".dll") are missing for it, as on a machine without them."""
    overrides = "mscoree,mshtml="
    if disabled_dlls:
        overrides += ";" + ",".join(disabled_dlls) + "=d"
    return dict(os.environ, WINEPREFIX=PREFIX, WINEDEBUG="-all", WINEDLLOVERRIDES=overrides, DISPLAY=display.name)


def prepare_prefix():
    """Makes the test prefix once, ends any wineserver still serving it and
    starts one that stays until stop_wineserver(). A wineserver started by a
    program without our display (a unit test run by wine_run.sh) keeps a
    desktop without one, and every window opened while it lives goes there
    instead of onto our display; and one that ends by itself between two
    programs (3 s after the last) can take the next program down with it."""
    subprocess.run([os.path.join(HERE, "wine_prefix.sh"), PREFIX], check=True, timeout=300)
    stop_wineserver()
    env = dict(os.environ, WINEPREFIX=PREFIX, WINEDEBUG="-all")
    subprocess.run([WINESERVER, "-p"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60, check=True)


def set_windows_version(display, version):
    """Makes the test prefix report `version` ("win10", "win7")."""
    _reg(display, ["add", "HKCU\\Software\\Wine", "/v", "Version", "/t", "REG_SZ", "/d", version, "/f"])


def set_display_scale(display, dpi):
    """Makes the test prefix's display `dpi` pixels per inch (96 is 100 %,
    192 is 200 %) for the programs started from now on: the setting that
    Control Panel's display scale sets, and the one Wine's configuration
    sets. A marker beside the prefix says it is not at 100 %, so that a run
    killed before it put the scale back leaves no test after it a larger
    window (restore_display_scale)."""
    marker = PREFIX + ".scaled"
    if dpi != 96:
        open(marker, "w").close()
    for key in ("HKCU\\Control Panel\\Desktop", "HKCC\\Software\\Fonts"):
        _reg(display, ["add", key, "/v", "LogPixels", "/t", "REG_DWORD", "/d", str(dpi), "/f"])
    if dpi == 96 and os.path.exists(marker):
        os.remove(marker)


def restore_display_scale(display):
    """Puts the prefix's display back at 100 % if a run left it otherwise."""
    if os.path.exists(PREFIX + ".scaled"):
        set_display_scale(display, 96)


def install_program(install, exe=None):
    """Puts the program into the installation folder, where it belongs: it
    takes every path from its own folder. Returns its path there. A program
    already there (one that replaced itself) is started as it is."""
    exe = exe or UPDATER_EXE
    if os.path.dirname(os.path.abspath(exe)) == os.path.abspath(install):
        return exe
    os.makedirs(install, exist_ok=True)
    target = os.path.join(install, os.path.basename(exe))
    # Beside it, then renamed over it: a run still going keeps its own file.
    shutil.copyfile(exe, target + ".new")
    os.replace(target + ".new", target)
    return target


# What Linux sees of 0xC0000142 (STATUS_DLL_INIT_FAILED): Wine's loader
# could not bring up a system DLL the program imports, before any code of
# the program ran. Seen once in CI, within 50 ms of the start, between two
# runs that each started at once; the program itself never ends this way.
LOADER_REFUSED_START = 0x42


class Program:
    """The updater installed in `workdir` and running there under Wine (or
    started from the folder `cwd`)."""

    def __init__(self, display, workdir, disabled_dlls=(), exe=None, cwd=None, env=None):
        self.workdir = workdir
        self.log_path = os.path.join(workdir, "..", "wine-output.log")
        self.log = open(self.log_path, "a")
        self.start = dict(args=[WINE, install_program(workdir, exe)], cwd=cwd or workdir,
                          env=dict(wine_env(display, disabled_dlls), **(env or {})),
                          stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        self.support_log_before = self.support_log_state()
        self.process = subprocess.Popen(**self.start)

    def wait(self, timeout=60):
        """The exit code. A start that Wine's loader refused before the
        program ran is made once more, and said so on stderr with what
        Wine printed: a second refusal is the answer."""
        try:
            code = self.process.wait(timeout)
            if code == LOADER_REFUSED_START and not self.ran():
                self.log.flush()
                with open(self.log_path, encoding="utf-8", errors="replace") as f:
                    said = "".join(f.readlines()[-6:])
                print("harness: Wine's loader refused to start the program (0xC0000142) before it ran; "
                      "starting it once more. Wine's output: %r" % said, file=sys.stderr, flush=True)
                self.process = subprocess.Popen(**self.start)
                code = self.process.wait(timeout)
            return code
        finally:
            self.log.close()

    def ran(self):
        """Whether the program reached its own code: every run that does
        writes to its support log."""
        return self.support_log_state() != self.support_log_before

    def support_log_state(self):
        try:
            found = os.stat(os.path.join(self.workdir, "tessel-updater.log"))
            return found.st_size, found.st_mtime_ns
        except OSError:
            return None


    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(10)


class Server:
    """nginx (good paths), the fault server (rules per path, see
    fault_server.py) or with `h2_rules` the HTTP/2 fault server
    (h2_fault_server.py) on the program's port, serving `root`."""

    def __init__(self, root, state, rules=None, port=None, cert="server", http2=True, gzip_static=False,
                 h2_rules=None):
        port = port or PORT
        os.makedirs(state, exist_ok=True)
        self.state = state
        cert, key = os.path.join(PKI, cert + ".pem"), os.path.join(PKI, cert + ".key")
        if rules is None and h2_rules is None:
            self.log = os.path.join(state, "access.log")
            args = [os.path.join(SUPPORT, "nginx_server.py"), "--root", root, "--state", state]
            if not http2:
                args.append("--no-http2")
            if gzip_static:
                args.append("--gzip-static")
        else:
            self.log = os.path.join(state, "requests.log")
            rules_file = os.path.join(state, "rules.json")
            with open(rules_file, "w") as f:
                json.dump(rules if h2_rules is None else h2_rules, f)
            server = "fault_server.py" if h2_rules is None else "h2_fault_server.py"
            args = [os.path.join(SUPPORT, server), "--root", root, "--rules", rules_file, "--log",
                    self.log, "--port-file", os.path.join(state, "port"), "--lifetime", "300"]
        wait_until(lambda: not port_in_use(port), "port %d to be free" % port, timeout=10)
        self.errors = open(os.path.join(state, "server.err"), "w")
        # Debian's python3-h2 is where the HTTP/2 fault server finds it.
        python = "/usr/bin/python3" if h2_rules is not None else "python3"
        self.process = subprocess.Popen([python, *args, "--cert", cert, "--key", key, "--port", str(port)],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.errors)
        wait_until(lambda: port_open(port), "the server on port %d" % port, timeout=15)

    def requests(self, at_least=0):
        """Paths requested so far. nginx logs a request after it has
        answered, so this waits for `at_least` of them, then for the log to
        stay quiet a moment, to see any unexpected ones."""
        def read():
            try:
                with open(self.log, encoding="utf-8", errors="replace") as f:
                    return f.read().split()
            except FileNotFoundError:
                return []
        deadline = time.monotonic() + 10
        lines = read()
        while len(lines) < at_least and time.monotonic() < deadline:
            time.sleep(0.01)
            lines = read()
        quiet = 0
        while quiet < 3:
            time.sleep(0.03)
            again = read()
            quiet = quiet + 1 if again == lines else 0
            lines = again
        return lines

    def served(self, at_least=0):
        """nginx's detail log, once `at_least` requests are in: (protocol,
        connection, status, body bytes, range, path) for each request."""
        self.requests(at_least)
        with open(os.path.join(self.state, "detail.log")) as f:
            return [tuple(line.split()) for line in f if line.strip()]

    def close(self):
        stop_helper(self.process, self.errors, self.state, grace=10)


def stop_helper(process, errors, state, grace):
    """Ends a server process (killed if it takes longer than `grace`
    seconds), closes its error output and removes its state folder."""
    process.terminate()
    try:
        process.wait(grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    errors.close()
    shutil.rmtree(state, ignore_errors=True)


class Release:
    """A published update tree: each file at download/CHANNEL/FOLDER/NAME and
    the manifest as files/CHANNEL/index.json."""

    def __init__(self, root):
        self.root = root

    def publish(self, channel, launcher=None, plugins=None, additional=None, manifest=None):
        groups = {}
        for group, folder, files in (("launcher", "files", launcher), ("plugins", "plugins", plugins)):
            if files is not None:
                groups[group] = {}
                for name, content in files.items():
                    self.put(os.path.join("download", channel, folder, name), content)
                    groups[group][name] = md5(content)
        if additional is not None:
            groups["additional"] = sorted(additional)
            for name, content in additional.items():
                self.put(os.path.join("download", channel, "plugins", name), content)
        text = manifest if manifest is not None else json.dumps(groups)
        self.put_manifest(os.path.join("files", channel, "index.json"), text.encode())

    def put_manifest(self, relative, content):
        """As tessel-publish does: a changed manifest's time moves on by at
        least a second, so that nginx's validators (time and size) change
        with it and a client holding the last one is not told "not modified"."""
        path = os.path.join(self.root, relative)
        before = os.stat(path).st_mtime if os.path.exists(path) else None
        self.put(relative, content)
        if before is not None and os.stat(path).st_mtime < before + 1:
            os.utime(path, (before + 1, before + 1))

    def put(self, relative, content):
        path = os.path.join(self.root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)


def resign_manifest(served, channel, secret_file, **members):
    """Sets `members` of a signed channel's manifest and signs its new bytes
    with the key in `secret_file`, as a publisher whose clock was wrong
    would have: tessel-publish itself refuses to sign an expired manifest."""
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    with open(secret_file) as f:
        seed = base64.b64decode(f.read().split()[-1])
    folder = os.path.join(served, "files", channel)
    with open(os.path.join(folder, "index.json"), "rb") as f:
        manifest = json.loads(f.read())
    manifest.update(members)
    text = (json.dumps(manifest, indent=2) + "\n").encode()
    signature = Ed25519PrivateKey.from_private_bytes(seed).sign(text)
    Release(served).put(os.path.join("files", channel, "signatures", hashlib.sha256(text).hexdigest() + ".sig"),
                        signature)
    Release(served).put_manifest(os.path.join("files", channel, "index.json"), text)


def fake_launcher_bytes():
    with open(FAKE_LAUNCHER, "rb") as f:
        return f.read()


def run_windows_tool(display, args, log_path, timeout=120, cwd=None, env=None):
    """Runs a Windows console program to its end; Unix paths in `args`
    reach it as paths on drive Z:, and `env` adds to its environment."""
    with open(log_path, "w") as log:
        return subprocess.run([WINE, *args], env=dict(wine_env(display), **(env or {})), stdin=subprocess.DEVNULL,
                              stdout=log, stderr=log, timeout=timeout, cwd=cwd).returncode


def programs_started_with(argument):
    """The process ids of the programs running with `argument` (" --self-test")."""
    listing = subprocess.run(["ps", "-eo", "pid,args"], capture_output=True, text=True, timeout=10).stdout
    return [int(line.split()[0]) for line in listing.splitlines() if argument in line]


def programs_taking_a_place():
    """The new builds of the program still running to take an exe's place."""
    return programs_started_with(" --take-place ")


def windows_path(path):
    """`path` as a Windows program sees it (drive Z: is the root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def stop_wineserver():
    """Ends the prefix's wineserver and waits until it is gone: a program
    started while it is still shutting down would be killed with it."""
    env = dict(os.environ, WINEPREFIX=PREFIX, WINEDEBUG="-all")
    for flag in ("-k", "-w"):
        subprocess.run([WINESERVER, flag], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


PROXY_DIRECT, PROXY_FIXED, PROXY_SCRIPT = 1, 2, 4
INTERNET_SETTINGS = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections"


def set_proxy_settings(display, flags, proxy="", bypass="", script=""):
    """Sets the prefix's Internet Options proxy settings, as the Internet
    Options dialog stores them (DefaultConnectionSettings, which WinHTTP
    reads): `flags` of PROXY_*, a fixed proxy with its bypass list, a PAC
    script's address."""
    blob = struct.pack("<III", 0x46, 0, flags)
    for text in (proxy, bypass, script):
        blob += struct.pack("<I", len(text)) + text.encode()
    blob += bytes(32)
    _reg(display, ["add", INTERNET_SETTINGS, "/v", "DefaultConnectionSettings", "/t", "REG_BINARY", "/d", blob.hex(),
                   "/f"])


def forget_proxy_settings(display):
    """No settings stored, as in a fresh profile: automatic detection on."""
    _reg(display, ["delete", INTERNET_SETTINGS, "/v", "DefaultConnectionSettings", "/f"])


def restore_proxy_settings(display):
    """Back to the prefix's own setting (wine_prefix.sh): a direct connection."""
    set_proxy_settings(display, PROXY_DIRECT)


def _reg(display, args):
    """Wine's reg.exe with `args`, in the test prefix. Tried a second time
    when it fails: beside another test's Wine starting or ending, reg.exe
    now and then exits 1 without a word (a fault of the set-up, not of the
    program under test); what it said goes into the error."""
    log = os.path.join(PREFIX, "reg.log")
    for attempt in (1, 2):
        with open(log, "w") as out:  # a file, not a pipe: Wine's helpers would inherit a pipe
            done = subprocess.run([WINE, "reg", *args], env=wine_env(display), stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=out, timeout=60)
        if done.returncode == 0:
            return
        with open(log, errors="replace") as said:
            words = said.read().strip()
        if attempt == 2:
            raise RuntimeError("wine reg %s: exit %d: %s" % (" ".join(args[:2]), done.returncode, words or "(nothing)"))
        time.sleep(1)


class SilentPort:
    """A port on both loopback addresses that takes connections and never
    says a byte: the kernel completes the handshake, nobody accepts it."""

    def __init__(self, port):
        self.sockets = []
        for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            listener = socket.socket(family, socket.SOCK_STREAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind((host, port))
            listener.listen(1024)
            self.sockets.append(listener)

    def close(self):
        for listener in self.sockets:
            listener.close()


class Squid:
    """Debian's squid on a free loopback port (squid_proxy.py); refusing
    every request when `refuse`."""

    def __init__(self, refuse=False):
        # A folder of its own that squid's user can reach: squid started as
        # root works as an unprivileged user, and a test's scratch folder is
        # private.
        self.state = tempfile.mkdtemp(prefix="tessel-squid-")
        os.chmod(self.state, 0o755)
        self.errors = open(os.path.join(self.state, "squid.err"), "w")
        self.process = subprocess.Popen(["python3", os.path.join(SUPPORT, "squid_proxy.py"), "--state", self.state]
                                        + (["--refuse"] if refuse else []),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.errors)
        port_file = os.path.join(self.state, "port")
        wait_until(lambda: os.path.exists(port_file), "squid to pick its port")
        with open(port_file) as f:
            self.port = int(f.read())
        wait_until(lambda: port_open(self.port) or self.process.poll() is not None, "squid on port %d" % self.port,
                   timeout=30)
        if self.process.poll() is not None:
            raise RuntimeError("squid ended: " + self._read("cache.log")[-2000:])

    def log(self):
        """squid's access log lines so far (it writes a line once a tunnel closes)."""
        return self._read("access.log").splitlines()

    def _read(self, name):
        try:
            with open(os.path.join(self.state, name), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def close(self):
        stop_helper(self.process, self.errors, self.state, grace=20)


class PacServer:
    """A PAC script over plain HTTP on loopback, in a thread of this process."""

    def __init__(self, script):
        body = script.encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "application/x-ns-proxy-autoconfig")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/proxy.pac" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
