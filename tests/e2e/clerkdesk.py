"""A clerk's desk for end-to-end runs: an X server of its own (Xvfb on a free display), a
D-Bus session with the accessibility bus, kvr-appserver with its demo data on a free
loopback port, and kvr-host with the screen open, pointed at that server.

Input goes only through the X server (xdotool, which sends through XTest), as a keyboard
would; what the screen shows is read through the accessibility bus (AT-SPI), as a screen
reader would. Pictures are taken from the X server's screen.
"""

import datetime
import os
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import tempfile
import threading
import time
import zlib


class XUnavailable(Exception):
    """No X server could be started here."""


SCREEN_TITLE = "Efetivos para Faturamento Hospitalar"
HOST_TITLE = "KVR - Sistema de Faturamento"
LIBEXEC = ("/usr/libexec", "/usr/lib/at-spi2-core", "/usr/lib/x86_64-linux-gnu/at-spi2-core")


def _find_libexec(name):
    for d in LIBEXEC:
        p = os.path.join(d, name)
        if os.access(p, os.X_OK):
            return p
    found = shutil.which(name)
    if not found:
        raise RuntimeError(f"{name} is not installed (scripts/install-deps.sh installs at-spi2-core)")
    return found


def wait_for(what, fn, timeout=20.0, interval=0.1):
    """Polls fn until it returns something true; raises AssertionError naming what."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = fn()
            if value:
                return value
        except Exception as e:  # the tree changes under the reader: try again
            last_error = e
        if time.monotonic() > deadline:
            detail = f" (last error: {last_error})" if last_error else ""
            raise AssertionError(f"timed out waiting for {what}{detail}")
        time.sleep(interval)


class SlowOpenServer:
    """A loopback server in front of kvr-appserver that holds every connection's first
    request (the rpc.open) for `delay` seconds before passing it on, then passes the bytes
    both ways as they come. `held` tells when a request is being held."""

    def __init__(self, upstream_port, delay):
        self.upstream_port = upstream_port
        self.delay = delay
        self.held = threading.Event()      # set while an rpc.open is held
        self.released = threading.Event()  # set once the first one went on
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self._stop = False
        self._sockets = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self._stop:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            self._sockets.append(client)
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        first = b""
        while b"\n" not in first:
            chunk = client.recv(65536)
            if not chunk:
                client.close()
                return
            first += chunk
        self.held.set()
        time.sleep(self.delay)  # the slow server itself, not a wait for the test
        upstream = socket.create_connection(("127.0.0.1", self.upstream_port))
        self._sockets.append(upstream)
        upstream.sendall(first)
        self.held.clear()
        self.released.set()

        def pipe(src, dst):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    dst.sendall(data)
            except OSError:
                pass
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        threading.Thread(target=pipe, args=(upstream, client), daemon=True).start()
        pipe(client, upstream)

    def close(self):
        self._stop = True
        for s in [self.listener, *self._sockets]:
            try:
                s.close()
            except OSError:
                pass


class Desk:
    def __init__(self, build_dir, width=1280, height=800, keep=False, open_delay=None,
                 open_screen=True, user="demo", password="demo"):
        """open_delay: seconds every rpc.open is held (a slow server); open_screen: kvr-host
        opens the screen at start (--open) and start() waits for it; user and password: the
        sign-in of the settings (None leaves it out: the host asks, and start() does not
        wait for the screen)."""
        self.build = os.path.abspath(build_dir)
        self.open_delay = open_delay
        self.open_screen = open_screen
        self.user, self.password = user, password
        self.slow = None
        self.width, self.height = width, height
        self.dir = tempfile.mkdtemp(prefix="kvr-desk-")
        self.keep = keep
        self.procs = []  # (name, Popen), stopped in reverse order
        self.env = {}
        self.host = None
        self.server = None
        self.port = None
        self.today = datetime.date.today()
        self._atspi = None

    # ---- start and stop ------------------------------------------------------------

    def start(self):
        try:
            self._start_x()
            self._start_bus()
            self._start_server()
            if self.open_delay is not None:
                self.slow = SlowOpenServer(self.port, self.open_delay)
            self._write_settings()
            self.start_host(wait=self.open_screen and self.open_delay is None and
                            self.password is not None)
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        if self.slow:
            self.slow.close()
        for name, p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()
        self.procs.clear()
        if not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _spawn(self, name, args, env=None, **kw):
        log = open(os.path.join(self.dir, name + ".log"), "wb")
        full_env = dict(os.environ)
        full_env.update(self.env)
        if env:
            full_env.update(env)
        p = subprocess.Popen(args, env=full_env, stdout=kw.pop("stdout", log), stderr=log,
                             stdin=subprocess.DEVNULL, start_new_session=True, **kw)
        self.procs.append((name, p))
        return p

    def log(self, name):
        try:
            with open(os.path.join(self.dir, name + ".log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def _start_x(self):
        xvfb = shutil.which("Xvfb")
        if not xvfb:
            raise XUnavailable("Xvfb is not installed")
        read_fd, write_fd = os.pipe()
        try:
            # -displayfd: the server takes a free display itself and writes its number.
            p = self._spawn("xvfb", [xvfb, "-displayfd", str(write_fd), "-screen", "0",
                                     f"{self.width}x{self.height}x24", "-nolisten", "tcp",
                                     "-noreset"], pass_fds=(write_fd,))
        finally:
            os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as r:
            deadline = time.monotonic() + 20
            os.set_blocking(r.fileno(), False)
            while time.monotonic() < deadline and not number.endswith(b"\n"):
                try:
                    chunk = r.read()
                except BlockingIOError:
                    chunk = None
                if chunk:
                    number += chunk
                elif p.poll() is not None:
                    break
                else:
                    time.sleep(0.05)
        if not number.strip().isdigit():
            raise XUnavailable("Xvfb did not start: " + self.log("xvfb").strip()[-500:])
        self.env["DISPLAY"] = ":" + number.decode().strip()
        # A window manager, as on a clerk's desk: it gives the focus back to the screen
        # when a message box or a list closes.
        wm = shutil.which("openbox")
        if not wm:
            raise RuntimeError("openbox is not installed (scripts/install-deps.sh installs it)")
        self._spawn("openbox", [wm, "--sm-disable"], env={"DISPLAY": self.env["DISPLAY"]})
        self._wait_for_wm()

    def _start_bus(self):
        dbus = shutil.which("dbus-daemon")
        if not dbus:
            raise RuntimeError("dbus-daemon is not installed (scripts/install-deps.sh installs it)")
        p = self._spawn("dbus", [dbus, "--session", "--nofork", "--print-address=1"],
                        stdout=subprocess.PIPE)
        address = p.stdout.readline().decode().strip()
        if not address:
            raise RuntimeError("dbus-daemon did not start: " + self.log("dbus"))
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.env["XDG_RUNTIME_DIR"] = self.dir
        self._spawn("atspi", [_find_libexec("at-spi-bus-launcher"), "--launch-immediately"])
        # The reader below talks to this bus and this display only.
        os.environ.update(self.env)
        os.environ.pop("AT_SPI_BUS_ADDRESS", None)

    def _start_server(self):
        exe = os.path.join(self.build, "bin", "kvr-appserver")
        self.server_db = os.path.join(self.dir, "server.db")
        self.server = self._spawn("appserver", [exe, "--listen", "127.0.0.1:0", "--database",
                                                "sqlite:" + self.server_db, "--demo", "--log-file",
                                                os.path.join(self.dir, "appserver-calls.log")],
                                  stdout=subprocess.PIPE)
        line = self.server.stdout.readline().decode().strip()
        if not line.startswith("listening on "):
            raise RuntimeError("kvr-appserver did not start: " + line + self.log("appserver"))
        self.port = int(line.rsplit(":", 1)[1])

    def _write_settings(self):
        self.settings = os.path.join(self.dir, "suite.ini")
        today = self.today.isoformat()
        sign_in = "".join(f"{k}={v}\n" for k, v in (("Usuario", self.user), ("Senha", self.password))
                          if v is not None)
        # It holds a password: its owner's only.
        fd = os.open(self.settings, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with open(fd, "w", encoding="utf-8") as f:
            f.write("[Filial]\nCodigo=0001\nNome=Matriz São Paulo\n"
                    f"[DataProc]\n0001={today}\n0002={today}\n0003={today}\n"
                    f"[Servidor]\nHost=127.0.0.1\nPort={self.slow.port if self.slow else self.port}\n"
                    f"{sign_in}"
                    f"[BancoLocal]\nUrl=sqlite:{os.path.join(self.dir, 'local.db')}\n"
                    "[Regional]\nLocale=pt_BR\n")
        host = os.path.join(self.build, "bin", "kvr-host")
        subprocess.run([host, "--settings", self.settings, "--create-local-db"], check=True,
                       env=dict(os.environ, QT_QPA_PLATFORM="offscreen"),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)

    def start_host(self, wait=True):
        host = os.path.join(self.build, "bin", "kvr-host")
        args = [host, "--settings", self.settings] + (["--open"] if self.open_screen else [])
        self.host = self._spawn("host", args, env={
            "QT_QPA_PLATFORM": "xcb",
            # Qt exports its widgets to the accessibility bus only when asked to.
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "QT_ACCESSIBILITY": "1",
            "LANG": "C.UTF-8",
        })
        if wait:
            self.screen()  # waits until it is open

    # ---- the accessibility bus ----------------------------------------------------

    @property
    def atspi(self):
        if self._atspi is None:
            import pyatspi  # after the bus is up: it connects on import
            self._atspi = pyatspi
        return self._atspi

    def app(self):
        def lookup():
            if self.host.poll() is not None:
                raise RuntimeError(f"kvr-host ended with status {self.host.returncode}: " +
                                   self.log("host"))
            desktop = self.atspi.Registry.getDesktop(0)
            for i in range(desktop.childCount):
                a = desktop.getChildAtIndex(i)
                if a is not None and a.get_process_id() == self.host.pid:
                    return a
            return None
        return wait_for("kvr-host on the accessibility bus", lookup, timeout=30)

    def main_window(self):
        """The host's main window, a frame with the host's title."""
        return self.find(HOST_TITLE, role="frame", root=self.app(), timeout=30)

    def screen(self):
        """The screen's window (an MDI child frame)."""
        return self.find(SCREEN_TITLE, role="frame", root=self.app(), timeout=30)

    @staticmethod
    def descendants(root, pred=lambda a: True):
        out = []
        stack = [root]
        while stack:
            a = stack.pop()
            if a is None:
                continue
            if a is not root and pred(a):
                out.append(a)
            stack.extend(a.getChildAtIndex(i) for i in reversed(range(a.childCount)))
        return out

    def showing(self, a):
        return a.getState().contains(self.atspi.STATE_SHOWING)

    def find_all(self, name=None, role=None, root=None, showing=True):
        root = root or self.app()
        return self.descendants(root, lambda a: (name is None or a.name == name) and
                                (role is None or a.getRoleName() == role) and
                                (not showing or self.showing(a)))

    def find(self, name, role=None, root=None, timeout=20.0):
        return wait_for(f"{role or 'object'} named {name!r}",
                        lambda: next(iter(self.find_all(name, role, root)), None), timeout)

    @staticmethod
    def text(a):
        try:
            return a.queryText().getText(0, -1)
        except NotImplementedError:
            return None

    def field(self, name):
        """The text of the field that screen readers call name."""
        return self.text(self.find(name, role="text", root=self.screen()))

    # What takes the keyboard. Windows report the focus too, and so does a grid's current
    # cell whether the grid has the focus or not.
    FOCUS_ROLES = ("text", "combo box", "table", "push button", "list item", "page tab list")

    def focused(self):
        found = self.find_all(root=self.app())
        return [a for a in found if a.getRoleName() in self.FOCUS_ROLES and
                a.getState().contains(self.atspi.STATE_FOCUSED)]

    def focus_name(self):
        f = self.focused()
        return f[-1].name if f else None

    def has_focus(self, a):
        return a.getState().contains(self.atspi.STATE_FOCUSED)

    def expect_focus(self, name, timeout=20.0):
        try:
            return wait_for(f"the focus on {name!r}", lambda: self.focus_name() == name, timeout)
        except AssertionError as e:
            focused = [(a.getRoleName(), a.name) for a in self.focused()]
            raise AssertionError(f"{e}; focused: {focused}; message boxes: "
                                 f"{[t for _, t in self.alerts()]}") from None

    def enter_grid(self, name):
        """Tab out of the filter (the counts load) straight into the grid called name."""
        self.key("Tab")
        grid = self.find(name, "table", root=self.screen())
        wait_for(f"the focus in {name}", lambda: self.has_focus(grid))
        return grid

    def alerts(self):
        """The message boxes shown: (window, its text)."""
        out = []
        for a in self.find_all(role="alert", root=self.app()):
            labels = [l.name for l in self.descendants(a, lambda x: x.getRoleName() == "label")]
            out.append((a, " ".join(t for t in labels if t)))
        return out

    def expect_alert(self, timeout=20.0):
        return wait_for("a message box", lambda: next(iter(self.alerts()), None), timeout)

    def dialog(self, title, timeout=20.0):
        return self.find(title, role="dialog", root=self.app(), timeout=timeout)

    def labelled_by(self, a):
        rel = self.atspi.RELATION_LABELLED_BY
        return [r.getTarget(i).name for r in a.getRelationSet() if r.getRelationType() == rel
                for i in range(r.getNTargets())]

    @staticmethod
    def table_rows(table):
        t = table.queryTable()
        return [[(t.getAccessibleAt(r, c).name if t.getAccessibleAt(r, c) else "")
                 for c in range(t.nColumns)] for r in range(t.nRows)]

    @staticmethod
    def column_titles(table):
        t = table.queryTable()
        return [t.getColumnDescription(c) or (t.getColumnHeader(c).name if t.getColumnHeader(c) else "")
                for c in range(t.nColumns)]

    # ---- input through the X server ------------------------------------------------

    def _wait_for_wm(self):
        # The window manager has taken the screen once it has named itself on it.
        from Xlib import X, display
        d = display.Display(self.env["DISPLAY"])
        try:
            check = d.intern_atom("_NET_SUPPORTING_WM_CHECK")
            wait_for("the window manager", lambda: d.screen().root.get_full_property(
                check, X.AnyPropertyType), timeout=15)
        finally:
            d.close()

    def _xdotool(self, *args):
        subprocess.run(["xdotool", *args], check=True, env=dict(os.environ, **self.env), timeout=30)

    def key(self, *keys, delay_ms=80):
        """Presses and releases each key (X keysym names: Tab, Return, F4, Down...)."""
        self._xdotool("key", "--delay", str(delay_ms), *keys)

    def type(self, text, delay_ms=60):
        self._xdotool("type", "--delay", str(delay_ms), text)

    def click(self, a):
        """A left click at the middle of the object on the screen."""
        x, y, w, h = self.extents(a)
        self._xdotool("mousemove", "--sync", str(x + w // 2), str(y + h // 2), "click", "1")

    # ---- the server's database -----------------------------------------------------

    def stored_counts(self, filial, cliente, servico):
        """{(diet, date): (count, billing branch, closure)} as stored by kvr-appserver."""
        with sqlite3.connect(f"file:{self.server_db}?mode=ro", uri=True) as db:
            rows = db.execute(
                "SELECT CDDIETPAD, DTEFETFATPAH, QTCOMEFATPAH, CDFILIFATU, NRAPURACFAT"
                "  FROM EFECLIFATPAH WHERE CDFILIAL = ? AND CDCLIENTE = ? AND CDSERVFILI = ?",
                (filial, cliente, servico)).fetchall()
        return {(d, dt): (q, fat, nr) for d, dt, q, fat, nr in rows}

    # ---- pictures ------------------------------------------------------------------

    def extents(self, a):
        e = a.queryComponent().getExtents(self.atspi.DESKTOP_COORDS)
        return e.x, e.y, e.width, e.height

    def grab(self):
        """The X screen as (width, height, bytes of BGRX pixels, stride)."""
        from Xlib import X, display
        d = display.Display(self.env["DISPLAY"])
        try:
            raw = d.screen().root.get_image(0, 0, self.width, self.height, X.ZPixmap,
                                            0xFFFFFFFF).data
        finally:
            d.close()
        return self.width, self.height, raw, len(raw) // self.height

    @staticmethod
    def find_colour(picture, rgb, area=None):
        """The pixels of exactly this colour in a grab(), inside area (x, y, width, height)
        when given: (count, (left, top, right, bottom))."""
        w, h, raw, stride = picture
        ax, ay, aw, ah = area or (0, 0, w, h)
        ax, ay = max(0, ax), max(0, ay)
        aw, ah = min(aw, w - ax), min(ah, h - ay)
        key = bytes((rgb[2], rgb[1], rgb[0]))
        count, box = 0, None
        for y in range(ay, ay + ah):
            line = raw[y * stride + ax * 4:y * stride + (ax + aw) * 4]
            x = line.find(key)
            while x >= 0:
                if x % 4 == 0:
                    px = ax + x // 4
                    count += 1
                    box = ((px, y, px, y) if box is None else
                           (min(box[0], px), min(box[1], y), max(box[2], px), max(box[3], y)))
                x = line.find(key, x + 1)
        return count, box

    def screenshot(self, path, objects=None, margin=12, title_bar=24):
        """A PNG of the X screen cut to the screen's window and the given objects (dialogs,
        message boxes) with a margin around them; above them room for the title bar that
        the window manager draws around a dialog, which is not part of its extents."""
        from Xlib import X, display
        objects = objects if objects is not None else [self.screen()]
        boxes = [self.extents(o) for o in objects]
        left = max(0, min(b[0] for b in boxes) - margin)
        top = max(0, min(b[1] for b in boxes) - margin - (title_bar if len(boxes) > 1 else 0))
        right = min(self.width, max(b[0] + b[2] for b in boxes) + margin)
        bottom = min(self.height, max(b[1] + b[3] for b in boxes) + margin)
        d = display.Display(self.env["DISPLAY"])
        try:
            root = d.screen().root
            w, h = right - left, bottom - top
            raw = root.get_image(left, top, w, h, X.ZPixmap, 0xFFFFFFFF).data
        finally:
            d.close()
        stride = len(raw) // h
        rows = bytearray()
        for y in range(h):
            line = raw[y * stride:y * stride + w * 4]
            px = bytearray(w * 3)
            px[0::3], px[1::3], px[2::3] = line[2::4], line[1::4], line[0::4]  # BGRX to RGB
            rows += b"\0" + px

        def chunk(kind, body):
            return (struct.pack(">I", len(body)) + kind + body +
                    struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
                    chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))
        return path
