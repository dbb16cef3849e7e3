"""The driver of our sidecars, brain-sidecar and vision-sidecar alike: starting one (with a model
or in stub mode), its line-delimited JSON-RPC, the figures of a request from its log, and its end
as a host ends it.

The figures of a request come from the sidecar's log on standard error: the timing line of each
model call (`docs/protocol.md`, section 7) and, with SIDECARS_LOG_PROMPT=1, the Prompt line of
the first call, which the vision sidecar ends with the image encoder's share.
"""
import json
import os
import re
import subprocess
import time

from serving.process import TimedLines, rss_mb, wait_or_kill
from serving.workload import Figures

PROMPT_LINE = re.compile(r"^\[sidecar\] Prompt: (\d+) tokens, (\d+) reused, (\d+) evaluated in ([0-9.]+)s"
                         r"(?:, encoder ([0-9.]+)s)?(?:, kept (\d+) in ([0-9.]+)s, restored (\d+) in ([0-9.]+)s)?")
TIMING_LINE = re.compile(r"^\[sidecar\] (.+?): ([0-9.]+)s \| tokens: (\d+)p\+(\d+)c")


class Sidecar:
    """A sidecar process. `env`: variables to set over this process's environment (None: to
    unset). `log`: "read" (lines kept in self.log, a TimedLines), "discard" (/dev/null) or
    "unread" (a pipe nobody reads, as a host that does not drain the log gives it). Ready once
    it has answered a health request; `ready` is the seconds that took from the start."""

    def __init__(self, binary, model=None, mmproj=None, env=None, log="read"):
        environment = dict(os.environ)
        for key, value in (env or {}).items():
            if value is None:
                environment.pop(key, None)
            else:
                environment[key] = value
        cmd = [binary]
        if model:
            cmd += ["--model-path", os.path.dirname(os.path.abspath(model)), "--model-file", os.path.basename(model)]
        if mmproj:
            cmd += ["--mmproj-file", os.path.basename(mmproj)]
        stderr = subprocess.DEVNULL if log == "discard" else subprocess.PIPE
        start = time.perf_counter()
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr,
                                     env=environment)
        self.log = TimedLines(self.proc.stderr) if log == "read" else None
        self.next_id = 0
        self.call("health", {})
        self.ready = time.perf_counter() - start

    def send(self, message):
        """Writes one request line: a dict, or the line's text as it is."""
        line = message if isinstance(message, str) else json.dumps(message)
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def receive(self):
        """The next line of standard output ("" once the sidecar has ended)."""
        return self.proc.stdout.readline().decode("utf-8", "replace")

    def exchange(self, method, params):
        """One request and its response, an error response too: (response, wall seconds from
        writing to reading)."""
        self.next_id += 1
        start = time.perf_counter()
        self.send({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})
        answer = self.receive()
        wall = time.perf_counter() - start
        if not answer:
            raise RuntimeError(f"{method}: the sidecar ended (status {self.proc.wait()})")
        return json.loads(answer), wall

    def call(self, method, params):
        """One request and its response, which must be a result: (response, wall seconds)."""
        response, wall = self.exchange(method, params)
        if "error" in response:
            raise RuntimeError(f"{method}: {response['error']}")
        return response, wall

    def request(self, req):
        """A workload's request (workload.Request), timed, with its figures from the log."""
        for method, params in req.before:
            self.call(method, params)
        self.log.drain()
        start = time.perf_counter()
        response, wall = self.exchange(req.method, req.params)
        # A real model's answer the method cannot read is an error response after the same work
        # (a vision stand-in that writes no tool call): its figures count; any other error does not.
        error = response.get("error")
        if error is not None and error.get("code") != -32602:
            raise RuntimeError(f"{req.method}: {error}")
        # The log lines of a request come before its response; the reader thread may lag a little.
        lines = self.log.until(TIMING_LINE.pattern, 10, 0.05)
        result = response["result"] if error is None else {"error": error}
        return request_figures(result, wall, [(at - start, line) for at, line in lines], req.method)

    def rss(self, field="VmHWM"):
        return rss_mb(self.proc.pid, field)

    def close(self, seconds=60):
        """Ends the sidecar as a host does: its input closed, then killed if it has not ended
        after `seconds`."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        wait_or_kill(self.proc, seconds)
        if self.log:
            self.log.thread.join(5)  # the last lines of the log read
        for pipe in (self.proc.stdout, self.proc.stderr):
            if pipe:
                pipe.close()


def request_figures(result, wall, lines, method):
    """A request's figures (workload.Figures) from its log lines, each (seconds since the request
    was written, text): the timing line of each model call, and with SIDECARS_LOG_PROMPT=1 the
    Prompt line of the first (its generation_s: from the end of the prompt to the response)."""
    calls, first_prompt = [], None
    for at, line in lines:
        p = PROMPT_LINE.match(line)
        if p and first_prompt is None:
            first_prompt = (at, p)
        m = TIMING_LINE.match(line)
        if m:
            calls.append((int(m.group(3)), int(m.group(4))))
    if not calls:
        raise RuntimeError(f"{method}: no timing line in the log")
    out = Figures(wall=wall, method=method, result=result,
                  answer=result.get("raw_response", "") if isinstance(result, dict) else "",
                  prompt=calls[0][0], generated=sum(c for _, c in calls), calls=len(calls), evaluated=calls[0][0])
    if first_prompt:
        at, p = first_prompt
        out.reused, out.evaluated, out.prompt_s = int(p.group(2)), int(p.group(3)), float(p.group(4))
        out.encoder_s = float(p.group(5) or 0.0)
        out.kept, out.keep_s = int(p.group(6) or 0), float(p.group(7) or 0.0)
        out.restored, out.restore_s = int(p.group(8) or 0), float(p.group(9) or 0.0)
        # The Prompt line is written when the prompt is evaluated; the answer is generated after it.
        out.lm_prompt_s, out.generation_s, out.before_s = out.prompt_s - out.encoder_s, wall - at, at - out.prompt_s
    return out
