#!/usr/bin/env python3
"""A step beside other work: the sidecar and llama-server confined to a few CPUs (--cpus), a cold
step on each alone and beside one and two busy processes (each spinning on one of those CPUs,
the last ones), taken in turns so that the machine's drift hits them alike.

Contenders:
  ours                 the sidecar with its default threads (following the free cores)
  ours, fixed          the sidecar with SIDECARS_THREADS set to the cores of --cpus (the count
                       the default was before it followed the free cores)
  llama-server         llama-server -t (the cores of --cpus) -c 8192 -np 1: its defaults otherwise

Workloads (--workloads):
  text     run_prompt on a page of ~1,300 words (a new page each step, nothing reused), 16
           answer tokens at most, on --text-model (default: make-test-models' 0.6B-shaped model)
  vision   predict_action on a new 1080 x 2400 screenshot each step (the image encoder and the
           image's tokens), on --vision-model with --vision-mmproj

usage: contention_bench.py --llama-server PATH --work DIR [--cpus 0-3] [--steps 3] [--busy 0,1,2]
       [--text-model FILE] [--vision-model FILE --vision-mmproj FILE] [--workloads text,vision]
       [--no-fixed] [--output FILE]
"""
import argparse
import json
import os
import random
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from serving.llama_server import LlamaServer  # noqa: E402
from serving.models import Screens  # noqa: E402
from serving.process import log  # noqa: E402
from serving.prompts import FILLER_WORDS  # noqa: E402
from serving.sidecar import Sidecar  # noqa: E402
from serving.vision import VISION_INSTRUCTIONS, _predict_action  # noqa: E402
from serving.workload import Request, chatml  # noqa: E402

SUFFIX = "\n\nRespond with ONLY a JSON object. /no_think"  # what run_prompt puts after the page
SYSTEM = "Extract the job posting on this page as a JSON object."


def parse_cpus(text):
    cpus = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus += range(int(lo), int(hi or lo) + 1)
    return cpus


def text_request(k):
    rng = random.Random(1000 + k)
    page = f"Page {k}. " + " ".join(rng.choice(FILLER_WORDS) for _ in range(1300))
    return Request("run_prompt", {"page_text": page, "system_prompt": SYSTEM, "max_tokens": 16},
                   chatml(SYSTEM, page + SUFFIX), 16)


def vision_request(screens):
    def request(k):
        instruction = VISION_INSTRUCTIONS[k % len(VISION_INSTRUCTIONS)]
        return _predict_action(instruction, screens(1080, 2400, 100 + k), instruction, before=[("reset", {})])
    return request


def _pinned_orphan_proof(cpu):
    """In a spinner before it runs: on `cpu` alone, and killed when the benchmark ends however it ends."""
    os.sched_setaffinity(0, {cpu})
    try:
        import ctypes
        ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


class Spinners:
    """`count` processes, each spinning on one of `cpus` (the last ones first)."""

    def __init__(self, cpus, count):
        self.procs = []
        for cpu in cpus[::-1][:count]:
            self.procs.append(subprocess.Popen([sys.executable, "-c", "while True: pass"],
                                               preexec_fn=lambda cpu=cpu: _pinned_orphan_proof(cpu)))
        time.sleep(0.5 if count else 0)

    def close(self):
        for p in self.procs:
            p.kill()
            p.wait()


def timed(proc, req):
    """Seconds of one request; a sidecar's error response counts too (a stand-in model that writes
    no tool call is answered with the parser's error, after the same work)."""
    if isinstance(proc, Sidecar):
        for method, params in req.before:
            proc.call(method, params)
        return proc.exchange(req.method, req.params)[1]
    return proc.request(req).wall


def contenders(args, binary, files, cores):
    model, mmproj = files
    yield "ours", lambda: Sidecar(binary, model, mmproj, env={"SIDECARS_THREADS": None, "SIDECARS_LOG_PROMPT": "1"})
    if not args.no_fixed:
        yield "ours, fixed", lambda: Sidecar(binary, model, mmproj,
                                             env={"SIDECARS_THREADS": str(cores), "SIDECARS_LOG_PROMPT": "1"})
    yield "llama-server", lambda: LlamaServer(args.llama_server, model, mmproj, cores, ["-c", "8192", "-np", "1"],
                                              os.path.join(args.work, "llama-server.log"))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--llama-server", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--bin-dir", default="build/bin")
    ap.add_argument("--cpus", default="0-3", help="the CPUs every contender and busy process runs on")
    ap.add_argument("--steps", type=int, default=3, help="steps per contender and case (default 3)")
    ap.add_argument("--busy", default="0,1,2", help="the numbers of busy processes (default 0,1,2)")
    ap.add_argument("--text-model")
    ap.add_argument("--vision-model")
    ap.add_argument("--vision-mmproj")
    ap.add_argument("--workloads", default="text")
    ap.add_argument("--no-fixed", action="store_true", help="leave out the fixed count (tens of times slower beside "
                    "busy processes: minutes a step)")
    ap.add_argument("--output")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    cpus = parse_cpus(args.cpus)
    os.sched_setaffinity(0, set(cpus))  # every contender inherits it
    cores = len(cpus)
    busy_counts = [int(b) for b in args.busy.split(",")]
    screens = Screens(argparse.Namespace(bin_dir=args.bin_dir, work=args.work))

    plans = []
    for name in args.workloads.split(","):
        if name == "text":
            model = args.text_model
            if not model:
                model = os.path.join(args.work, "text-0.6b.gguf")
                if not os.path.exists(model):
                    subprocess.run([os.path.join(args.bin_dir, "make-test-models"), "text", model, "--answer",
                                    '{"title": "Data Engineer", "company": "Northwind"}', "--type", "q4_k_m",
                                    "--size", "0.6b"], check=True)
            plans.append((name, model, os.path.join(args.bin_dir, "brain-sidecar"), (model, None), text_request))
        elif name == "vision":
            files = (args.vision_model, args.vision_mmproj)
            plans.append((name, args.vision_model, os.path.join(args.bin_dir, "vision-sidecar"), files,
                          vision_request(screens)))
        else:
            ap.error(f"unknown workload {name}")

    rows, figures = [], {}
    for name, model, binary, files, request in plans:
        procs = {}
        try:
            for contender, start in contenders(args, binary, files, cores):
                procs[contender] = start()
                log(f"{name}: {contender} ready in {procs[contender].ready:.2f}s")
            names = list(procs)
            step = 0
            for busy in busy_counts:
                spinners = Spinners(cpus, busy)
                try:
                    walls = {c: [] for c in names}
                    for k in range(args.steps):
                        req = request(step)
                        step += 1
                        for c in names if k % 2 == 0 else names[::-1]:
                            walls[c].append(timed(procs[c], req))
                        log(f"{name}, {busy} busy: " + ", ".join(f"{c} {walls[c][-1]:.2f}s" for c in names))
                finally:
                    spinners.close()
                figures[f"{name}/{busy}"] = walls
        finally:
            for p in procs.values():
                p.close()
        alone = {c: statistics.median(figures[f"{name}/0"][c]) for c in names} if 0 in busy_counts else None
        for busy in busy_counts:
            walls = figures[f"{name}/{busy}"]
            row = [name, os.path.basename(model), busy]
            for c in names:
                median = statistics.median(walls[c])
                row.append(f"{median:.2f}" + (f" ({median / alone[c]:.2f}x)" if alone and busy else ""))
            rows.append(row)

    header = ["workload", "model", "busy processes"] + [f"{c} s/step (x alone)" for c in names]
    text = [f"CPUs {args.cpus} ({cores}); busy processes spin on the last of them; median of {args.steps} steps; "
            f"load average {os.getloadavg()[0]:.1f} at the end.", "",
            "| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    text += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    print("\n".join(text))
    if args.output:
        with open(args.output, "w") as f:
            f.write("\n".join(text) + "\n")
        with open(args.output + ".json", "w") as f:
            json.dump(figures, f, indent=1)


if __name__ == "__main__":
    main()
