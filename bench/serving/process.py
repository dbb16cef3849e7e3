"""What the drivers of both kinds of contender use: a child's log read line by line as it comes
(each line with the time it arrived), its memory from /proc (Linux), its end, and progress on
standard error."""
import queue
import re
import subprocess
import sys
import threading
import time


def log(text):
    """A line of progress on standard error."""
    print(f"[bench] {text}", file=sys.stderr, flush=True)


def rss_mb(pid, field="VmHWM"):
    """A memory figure of the process in MiB: VmHWM, the high-water mark of its resident set, or
    VmRSS, the resident set now."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return float("nan")


def wait_or_kill(proc, seconds):
    """Waits for the process to end; kills it if it has not after `seconds`."""
    try:
        proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class TimedLines:
    """The lines of a pipe, each with the time it arrived (time.perf_counter()), read by a thread;
    optionally copied to a file as they come."""

    def __init__(self, pipe, copy_to=None):
        self.lines, self.copy_to = queue.Queue(), copy_to
        self.thread = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self.thread.start()

    def _read(self, pipe):
        for raw in pipe:
            if self.copy_to:
                self.copy_to.write(raw)
                self.copy_to.flush()
            self.lines.put((time.perf_counter(), raw.decode("utf-8", "replace").rstrip("\n")))
        self.lines.put((time.perf_counter(), None))

    def drain(self):
        """The lines that have come so far, as (time, text)."""
        out = []
        while True:
            try:
                item = self.lines.get_nowait()
            except queue.Empty:
                return out
            if item[1] is not None:
                out.append(item)

    def until(self, pattern, timeout, quiet):
        """The lines up to the first that matches `pattern` (waiting at most `timeout` seconds for
        it), then whatever else comes before `quiet` seconds pass without a line."""
        out, deadline, seen = [], time.monotonic() + timeout, False
        while True:
            wait = quiet if seen else max(0.0, deadline - time.monotonic())
            try:
                item = self.lines.get(timeout=wait)
            except queue.Empty:
                return out
            if item[1] is None:
                return out
            out.append(item)
            seen = seen or bool(re.search(pattern, item[1]))
