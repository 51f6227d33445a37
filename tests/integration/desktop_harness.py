"""Runs the real program under xvfb-run, with a tray host, and speaks to its window.

The program gets its own application folder, single-instance port and server port; the
display number and its authority file are written by the shell that xvfb-run starts, so a
second program and the X helpers can join the same display.
"""
import json
import os
import pathlib
import shutil
import socket
import subprocess

from Xlib import X, display as xdisplay, protocol

from support.waiting import wait_for


def free_port(kind=socket.SOCK_STREAM) -> int:
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class DesktopRun:
    """One first instance of the program on a display of its own."""

    def __init__(self, bin_dir: pathlib.Path, env: dict, tmp: pathlib.Path, config: dict,
                 autostart=False, ipc_port=None):
        self.bin_dir = bin_dir
        self.tmp = tmp
        self.app_dir = tmp / "app"
        self.app_dir.mkdir(parents=True, exist_ok=True)
        (self.app_dir / "pagora_config.json").write_text(json.dumps(config, ensure_ascii=False))
        self.ipc_port = ipc_port or free_port()
        self.env = dict(env, QUILLON_APP_DIR=str(self.app_dir), QUILLON_IPC_PORT=str(self.ipc_port))
        self.env.pop("DISPLAY", None)
        self.env.pop("QT_QPA_PLATFORM", None)
        if autostart:
            self.env["QUILLON_AUTOSTART"] = "1"
        self.info = tmp / "display.txt"
        script = (
            f'printf "%s\\n%s\\n" "$DISPLAY" "$XAUTHORITY" > "{self.info}"; '
            "trayer --edge bottom --align right --widthtype pixel --width 64 "
            "--heighttype pixel --height 32 >/dev/null 2>&1 & "
            # The tray host must own the tray before the program looks for one.
            "for i in $(seq 1 100); do xdotool search --classname trayer >/dev/null 2>&1 && break; "
            "sleep 0.1; done; sleep 0.3; "
            f'exec "{bin_dir / "pagora"}"'
        )
        self.log = open(tmp / "pagora.out", "wb")
        self.proc = subprocess.Popen(
            ["xvfb-run", "-a", "-s", "-screen 0 1280x900x24", "sh", "-c", script],
            env=self.env, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        lines = wait_for(lambda: self.info.exists() and len(self.info.read_text().splitlines()) == 2
                         and self.info.read_text().splitlines(), timeout=45, what="the display")
        self.display, self.xauth = lines[0], lines[1]
        self.xenv = dict(self.env, DISPLAY=self.display, XAUTHORITY=self.xauth)
        os.environ["XAUTHORITY"] = self.xauth  # for python-xlib
        try:
            self.window = wait_for(lambda: self.find_window(visible_only=True), timeout=45,
                                   what="the main window")
        except AssertionError:
            raise AssertionError(f"no main window; program status {self.proc.poll()}, "
                                 f"output: {self.output()[-2000:]}") from None

    # --- X helpers -------------------------------------------------------------------
    def _xdotool(self, *args) -> str:
        r = subprocess.run(["xdotool", *args], env=self.xenv, capture_output=True, timeout=10)
        return r.stdout.decode()

    def find_window(self, visible_only=False):
        """The main window: titled exactly "Pagora" (xdotool matches names without regard
        to case, and the tray icon's window is called "pagora")."""
        args = ["search"] + (["--onlyvisible"] if visible_only else []) + ["--name", "^Pagora$"]
        for wid in self._xdotool(*args).split():
            if self._xdotool("getwindowname", wid).strip() == "Pagora":
                return int(wid)
        return None

    def visible(self) -> bool:
        """Whether the main window is mapped (hiding and showing keep its X window)."""
        d = xdisplay.Display(self.display)
        try:
            w = d.create_resource_object("window", self.window)
            return w.get_attributes().map_state == X.IsViewable
        finally:
            d.close()

    def request_close(self):
        """The window manager's close request: WM_DELETE_WINDOW to the main window."""
        d = xdisplay.Display(self.display)
        try:
            w = d.create_resource_object("window", self.window)
            protocols = d.intern_atom("WM_PROTOCOLS")
            delete = d.intern_atom("WM_DELETE_WINDOW")
            ev = protocol.event.ClientMessage(window=w, client_type=protocols,
                                              data=(32, [delete, X.CurrentTime, 0, 0, 0]))
            w.send_event(ev, event_mask=X.NoEventMask)
            d.sync()  # the server has taken the event before the connection closes
        finally:
            d.close()

    def start_second(self, timeout=15, **env):
        """Another start of the program on the same ports and display (`env` adds to its
        environment)."""
        return subprocess.run([str(self.bin_dir / "pagora")], env=dict(self.xenv, **env),
                              capture_output=True, timeout=timeout)

    def wait_exit(self, timeout=20):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, 9)
            self.proc.wait(timeout=10)
        self.log.close()

    def output(self) -> str:
        return (self.tmp / "pagora.out").read_text(errors="replace")


def have_tools() -> bool:
    return all(shutil.which(t) for t in ("xvfb-run", "trayer", "xdotool"))
