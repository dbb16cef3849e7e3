"""The driver of llama-server: starting it on loopback with a contender's options, waiting until
it is ready, one request function for text and images (/completion with the prompt text, and
the screenshot as multimodal data at the <__media__> marker), its figures from `timings`, and
its end. Its log (standard output and error) goes to a file, each line also kept with the time
it came."""
import http.client
import json
import os
import shlex
import socket
import subprocess
import time

from serving.process import TimedLines, rss_mb, wait_or_kill
from serving.workload import ChatPrompt, Figures


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class LlamaServer:
    """llama-server -m MODEL [--mmproj MMPROJ] -t THREADS OPTIONS, on a free port of 127.0.0.1.
    `ready`: the seconds from the start to /health answering 200."""

    def __init__(self, binary, model, mmproj, threads, options, log_file):
        self.port = _free_port()
        cmd = [binary, "-m", model, *(["--mmproj", mmproj] if mmproj else []), "-t", str(threads), *options,
               "--host", "127.0.0.1", "--port", str(self.port), "--no-webui"]
        self.file = open(log_file, "ab")
        self.file.write(("\n$ " + shlex.join(cmd) + "\n").encode())
        self.file.flush()
        # llama-server draws a random image marker unless this one pins it.
        env = dict(os.environ, LLAMA_MEDIA_MARKER="<__media__>")
        start = time.perf_counter()
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=env)
        self.log = TimedLines(self.proc.stdout, self.file)
        self._wait_until_healthy(log_file, 600, 0.05)
        self.ready = time.perf_counter() - start

    def _http(self, method, path, body):
        """One HTTP request: (status, body bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=3600)
        try:
            conn.request(method, path, body=None if body is None else json.dumps(body).encode(),
                         headers={"Content-Type": "application/json"})
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def _wait_until_healthy(self, log_file, seconds, interval):
        deadline = time.monotonic() + seconds
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError(f"llama-server ended with status {self.proc.returncode}; see {log_file}")
            try:
                status, _ = self._http("GET", "/health", None)
                if status == 200:
                    return
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise RuntimeError("llama-server did not get ready")
            time.sleep(interval)

    def render(self, prompt):
        """The prompt text of a workload's prompt: a system and a user message (workload.ChatPrompt)
        rendered by llama-server with the model's own chat template (/apply-template, the thinking
        switch as the sidecar sets it), as the sidecars render them; any other text as it is."""
        if not isinstance(prompt, ChatPrompt):
            return prompt
        body = {"messages": [{"role": "system", "content": prompt.system}, {"role": "user", "content": prompt.user}]}
        if not prompt.thinking:
            body["chat_template_kwargs"] = {"enable_thinking": False}
        status, data = self._http("POST", "/apply-template", body)
        if status != 200:
            raise RuntimeError(f"llama-server's /apply-template answered {status}: {data[:300]!r}")
        return json.loads(data)["prompt"]

    def request(self, req):
        """A workload's request (workload.Request) on /completion, timed: cache_prompt on, the
        request's token limit, temperature and stop strings; the prompt rendered first (render)."""
        text = self.render(req.prompt)
        prompt = text if req.image is None else {"prompt_string": text, "multimodal_data": [req.image]}
        body = {"prompt": prompt, "n_predict": req.max_tokens, "temperature": req.temperature, "cache_prompt": True,
                "stream": False}
        if req.stop:
            body["stop"] = req.stop
        self.log.drain()
        start = time.perf_counter()
        status, data = self._http("POST", "/completion", body)
        wall = time.perf_counter() - start
        if status != 200:
            raise RuntimeError(f"llama-server answered {status}: {data[:300]!r}")
        # At its default verbosity llama-server's log holds no line about an image (it is encoded,
        # then its embeddings go into the batch with the text tokens): the prompt's time holds the
        # encoder, the image tokens and the text.
        lines = self.log.until(r"total time =", 10, 0.3)
        reply = json.loads(data)
        t = reply.get("timings", {})
        out = Figures(wall=wall, answer=reply.get("content", ""), calls=1,
                      prompt=t.get("prompt_n", 0) + t.get("cache_n", 0), evaluated=t.get("prompt_n", 0),
                      generated=t.get("predicted_n", 0), prompt_s=t.get("prompt_ms", 0.0) / 1000,
                      generation_s=t.get("predicted_ms", 0.0) / 1000,
                      predicted_per_second=t.get("predicted_per_second", 0.0),
                      draft_n=t.get("draft_n"), draft_accepted=t.get("draft_n_accepted"),
                      log=[(at - start, line) for at, line in lines])
        out.before_s = wall - out.prompt_s - out.generation_s  # reading the image, tokenizing
        return out

    def rss(self, field="VmHWM"):
        return rss_mb(self.proc.pid, field)

    def close(self, seconds=60):
        """Terminated, then killed if it has not ended after `seconds`."""
        self.proc.terminate()
        wait_or_kill(self.proc, seconds)
        self.log.thread.join(5)
        self.file.close()
