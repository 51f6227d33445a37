"""Runs the real program under xvfb-run, with a tray host, and speaks to its window.

The program gets its own application folder, single-instance port and server port; the
display number and its authority file are written by the shell that xvfb-run starts, so a
second program, the tray host and the X helpers can join the same display. That shell starts
the program only when the harness says so, so that the tray host (trayer) can come up before
the program or after it:

    TRAY_BEFORE   the tray runs (owns the tray selection) before the program starts;
    TRAY_AFTER_STARTUP
                  the program starts without a tray; its configuration file is a pipe, which
                  holds the program inside the making of its window (past its start-up, before
                  the autostart's timers are set) until the tray runs;
    TRAY_LATER    no tray until the test starts one (start_tray).

Every wait is for a condition, with a bound generous enough for a busy machine.
"""
import errno
import json
import os
import pathlib
import shutil
import socket
import subprocess

from Xlib import X, display as xdisplay, protocol

from support.waiting import wait_for

TRAY_BEFORE = "before"
TRAY_AFTER_STARTUP = "after start-up"
TRAY_LATER = "later"

# Bound of the waits for the program, its display and its tray host.
WAIT = 90


def free_port(kind=socket.SOCK_STREAM) -> int:
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class DesktopRun:
    """One first instance of the program on a display of its own."""

    def __init__(self, bin_dir: pathlib.Path, env: dict, tmp: pathlib.Path, config: dict,
                 autostart=False, ipc_port=None, tray=TRAY_BEFORE):
        self.bin_dir = bin_dir
        self.tmp = tmp
        self.app_dir = tmp / "app"
        self.app_dir.mkdir(parents=True, exist_ok=True)
        config_file = self.app_dir / "pagora_config.json"
        config_text = json.dumps(config, ensure_ascii=False).encode()
        if tray == TRAY_AFTER_STARTUP:
            os.mkfifo(config_file)
        else:
            config_file.write_bytes(config_text)
        self.ipc_port = ipc_port or free_port()
        self.env = dict(env, QUILLON_APP_DIR=str(self.app_dir), QUILLON_IPC_PORT=str(self.ipc_port))
        self.env.pop("DISPLAY", None)
        self.env.pop("QT_QPA_PLATFORM", None)
        if autostart:
            self.env["QUILLON_AUTOSTART"] = "1"
        self.info = tmp / "display.txt"
        go = tmp / "go"
        script = (
            f'printf "%s\\n%s\\n" "$DISPLAY" "$XAUTHORITY" > "{self.info}"; '
            # The program starts when the harness says so (bounded: 4 minutes).
            f'i=0; while [ ! -e "{go}" ] && [ $i -lt 2400 ]; do sleep 0.1; i=$((i+1)); done; '
            f'exec "{bin_dir / "pagora"}"'
        )
        self.tray_proc = None
        self.log = open(tmp / "pagora.out", "wb")
        # -noreset: the harness's short connections never leave the server without clients,
        # which would reset it (and drop a tray host that connected meanwhile).
        self.proc = subprocess.Popen(
            ["xvfb-run", "-a", "-s", "-screen 0 1280x900x24 -noreset", "sh", "-c", script],
            env=self.env, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            self._start(tray, go, config_file, config_text)
        except BaseException:
            self.stop()
            raise

    def _start(self, tray, go, config_file, config_text):
        lines = wait_for(lambda: self.info.exists() and len(self.info.read_text().splitlines()) == 2
                         and self.info.read_text().splitlines(), timeout=WAIT, what="the display")
        self.display, self.xauth = lines[0], lines[1]
        self.xenv = dict(self.env, DISPLAY=self.display, XAUTHORITY=self.xauth)
        os.environ["XAUTHORITY"] = self.xauth  # for python-xlib

        if tray == TRAY_BEFORE:
            self.start_tray()
        go.touch()
        if tray == TRAY_AFTER_STARTUP:
            # The program has opened its configuration (a reader holds the pipe) once a writer
            # can open it without waiting; it then waits for the text until the tray runs.
            [fd] = wait_for(lambda: self._open_writer(config_file), timeout=WAIT,
                            what="the program to open its configuration")
            try:
                self.start_tray()
                os.write(fd, config_text)
            finally:
                os.close(fd)
        try:
            self.window = wait_for(lambda: self.find_window(visible_only=True), timeout=WAIT,
                                   what="the main window")
        except AssertionError:
            raise AssertionError(f"no main window; program status {self.proc.poll()}, "
                                 f"output: {self.output()[-2000:]}") from None

    @staticmethod
    def _open_writer(path):
        """[the writing end of the pipe], or None while nothing reads it."""
        try:
            return [os.open(path, os.O_WRONLY | os.O_NONBLOCK)]
        except OSError as e:
            if e.errno == errno.ENXIO:  # no reader yet
                return None
            raise

    # --- the tray host ---------------------------------------------------------------
    def start_tray(self):
        """Starts the tray host and waits until it owns the tray selection, which is what
        the program asks about."""
        out = self.tmp / "trayer.out"
        with open(out, "ab") as f:
            self.tray_proc = subprocess.Popen(
                ["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width", "64",
                 "--heighttype", "pixel", "--height", "32"],
                env=self.xenv, stdout=f, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            wait_for(lambda: self.tray_running() or self.tray_proc.poll() is not None, timeout=WAIT,
                     what="the tray host")
        finally:
            if not self.tray_running():
                raise AssertionError(f"no tray host: trayer status {self.tray_proc.poll()}, output: "
                                     f"{out.read_text(errors='replace')[-2000:]!r}")

    def tray_running(self) -> bool:
        with self._x() as d:
            owner = d.get_selection_owner(d.intern_atom(f"_NET_SYSTEM_TRAY_S{d.get_default_screen()}"))
            return bool(getattr(owner, "id", owner))

    # --- X helpers -------------------------------------------------------------------
    class _Conn:
        def __init__(self, name):
            self.d = xdisplay.Display(name)

        def __enter__(self):
            return self.d

        def __exit__(self, *exc):
            self.d.close()

    def _x(self):
        return self._Conn(self.display)

    def _windows(self):
        """Every window below the root: (window, parent is the root, viewable, name, class)."""
        with self._x() as d:
            root = d.screen().root
            net_name, utf8 = d.intern_atom("_NET_WM_NAME"), d.intern_atom("UTF8_STRING")
            found, todo = [], [(c, True) for c in root.query_tree().children]
            while todo:
                w, top = todo.pop()
                try:
                    prop = w.get_full_property(net_name, utf8)
                    name = prop.value.decode("utf-8", "replace") if prop else (w.get_wm_name() or "")
                    cls = w.get_wm_class() or ()
                    viewable = w.get_attributes().map_state == X.IsViewable
                    todo.extend((c, False) for c in w.query_tree().children)
                except Exception:  # a window that went away meanwhile
                    continue
                found.append((w.id, top, viewable, name, cls))
            return found

    def find_window(self, visible_only=False, title="Pagora"):
        """The program's top-level window titled exactly `title` (the main window by
        default)."""
        for wid, top, viewable, name, cls in self._windows():
            if top and name == title and "pagora" in cls and (viewable or not visible_only):
                return wid
        return None

    def tray_icon(self) -> bool:
        """Whether the program's icon shows in the tray: a window of the program that the
        tray host has taken in (not a top-level one), shown."""
        return any(not top and viewable and "pagora" in cls
                   for _, top, viewable, _, cls in self._windows())

    def tray_note(self):
        """The information box that says no tray runs, when one shows."""
        return self.find_window(visible_only=True, title="システムトレイ")

    def visible(self) -> bool:
        """Whether the main window is mapped (hiding and showing keep its X window)."""
        with self._x() as d:
            w = d.create_resource_object("window", self.window)
            return w.get_attributes().map_state == X.IsViewable

    def in_tray(self) -> bool:
        """The main window hidden and the program's icon in the tray."""
        return not self.visible() and self.tray_icon()

    def request_close(self):
        """The window manager's close request: WM_DELETE_WINDOW to the main window."""
        with self._x() as d:
            w = d.create_resource_object("window", self.window)
            protocols = d.intern_atom("WM_PROTOCOLS")
            delete = d.intern_atom("WM_DELETE_WINDOW")
            ev = protocol.event.ClientMessage(window=w, client_type=protocols,
                                              data=(32, [delete, X.CurrentTime, 0, 0, 0]))
            w.send_event(ev, event_mask=X.NoEventMask)
            d.sync()  # the server has taken the event before the connection closes

    def start_second(self, timeout=WAIT, **env):
        """Another start of the program on the same ports and display (`env` adds to its
        environment)."""
        return subprocess.run([str(self.bin_dir / "pagora")], env=dict(self.xenv, **env),
                              capture_output=True, timeout=timeout)

    def wait_exit(self, timeout=WAIT):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, 9)
            self.proc.wait(timeout=30)
        if self.tray_proc and self.tray_proc.poll() is None:
            self.tray_proc.kill()
            self.tray_proc.wait(timeout=30)
        self.log.close()

    def output(self) -> str:
        return (self.tmp / "pagora.out").read_text(errors="replace")


def have_tools() -> bool:
    return all(shutil.which(t) for t in ("xvfb-run", "trayer"))
