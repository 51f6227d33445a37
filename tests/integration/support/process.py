"""One driver for the line protocol of the test programs: the API test server
(pagora_api_harness), the remote test server (pagora_remote_harness) and the phone peer
(phone_peer.py). The program's standard output is read on a thread, one line at a time:

    READY ... | FAILED ...   once the program is up, or could not start
    LOG <line>               a log line of the program ("\\n" stands for a line feed in it)
    OK ... | ERR ...         the answer to one command written to the program's input
    anything else            kept in order (ITEM, ENDED, ANSWER, ERROR, ...)

Every line but LOG lines is kept until taken: wait_line takes the first line that a
predicate accepts; ready and ask are wait_line for READY/FAILED and for OK/ERR.
"""
import os
import subprocess
import threading
import time


class LineProcess:
    def __init__(self, argv, *, wrap=(), env=None, stderr=subprocess.STDOUT):
        """Starts argv (through `wrap`, a command prefix such as a namespace's). Standard
        error goes where `stderr` says: into the same lines by default, None keeps the
        test's own."""
        self.argv = [str(a) for a in argv]
        self.proc = subprocess.Popen([*wrap, *self.argv], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=stderr, text=True, encoding="utf-8", env=env)
        self.output = []     # every line, in order
        self._logs = []      # the LOG lines' texts
        self._kept = []      # the other lines not taken yet
        self._ended = False
        self._cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            with self._cv:
                self.output.append(line)
                if line.startswith("LOG "):
                    self._logs.append(line[4:].replace("\\n", "\n"))
                else:
                    self._kept.append(line)
                self._cv.notify_all()
        with self._cv:
            self._ended = True
            self._cv.notify_all()

    # -- lines

    def wait_line(self, predicate, timeout=30, what="a line"):
        """Takes the first kept line that `predicate` accepts, waiting up to `timeout` seconds
        for it; fails (AssertionError) when the time is up or the program ended without one."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for i, line in enumerate(self._kept):
                    if predicate(line):
                        return self._kept.pop(i)
                if self._ended:
                    raise AssertionError(f"{self.name()} ended before {what}; its lines: {self.output[-30:]}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {what} from {self.name()} in {timeout} s; kept lines: {self._kept[-30:]}")
                self._cv.wait(left)

    def ready(self, timeout=20):
        """The READY line. A program that says FAILED, ends or stays silent is ended, and the
        start fails (RuntimeError)."""
        try:
            line = self.wait_line(lambda l: l.startswith(("READY", "FAILED")), timeout, "READY")
        except AssertionError as e:
            line = str(e)
        if not line.startswith("READY"):
            self.kill()
            raise RuntimeError(f"{self.name()} did not start: {line}")
        return line

    def send(self, line):
        """Writes one line to the program's input."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def ask(self, command, timeout=15):
        """Sends a command and gives its answer line, "OK ..." or "ERR ..." as it came."""
        self.send(command)
        return self.wait_line(lambda l: l.startswith(("OK", "ERR")), timeout, f"answer to {command!r}")

    # -- log lines

    def logs(self):
        """The program's log lines so far."""
        with self._cv:
            return list(self._logs)

    def wait_log(self, predicate, timeout=10):
        """The first log line (of all so far) that `predicate` accepts, waiting up to `timeout`
        seconds; None when there is none by then."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for line in self._logs:
                    if predicate(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self._ended:
                    return None
                self._cv.wait(left)

    # -- the end

    def name(self):
        return self.argv[0].rsplit("/", 1)[-1]

    def close(self, quit="quit", timeout=10):
        """Asks the program to end (`quit` then the end of its input), waits up to `timeout`
        seconds, then kills it."""
        if self.proc.poll() is None:
            try:
                if quit:
                    self.send(quit)
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                pass
        self.kill()

    def kill(self):
        """Ends the program now if it still runs."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)


def thread_count(pid):
    """The threads of process `pid`."""
    return len(os.listdir(f"/proc/{pid}/task"))


def rss_kib(pid):
    """The resident memory of process `pid`, in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmRSS for process {pid}")
