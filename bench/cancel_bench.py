#!/usr/bin/env python3
"""How long a cancel takes: from writing a "$/cancelRequest" line to reading the cancelled
request's response, while brain-sidecar generates and while it evaluates a long prompt.

usage: cancel_bench.py --model MODEL.gguf [--bin-dir build/bin] [--trials 20] [--prompt-words 1400]
       cancel_bench.py --vision DIR --jpeg SCREEN.jpg [--vision-cancel-after S] [--baseline-bin-dir DIR]
       cancel_bench.py --vision DIR --jpeg SCREEN.jpg --baseline-bin-dir DIR --encoder-cost N

MODEL should be a model that never stops answering and costs what a real one costs, e.g.
  make-test-models text M.gguf --answer "..." --endless --size 0.6b --type q4_k_m
Prints a Markdown table: median and worst latency in milliseconds for each case.
"""
import argparse
import base64
import os
import re
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from serving.prompts import FILLER_WORDS  # noqa: E402
from serving.sidecar import Sidecar  # noqa: E402


# The pages' words: the first 24 filler words of the benchmarks (bench/prompts.json).
WORDS = FILLER_WORDS[:24]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--model", help="the brain cases' model (none: only the vision cases)")
    ap.add_argument("--bin-dir", default="build/bin")
    ap.add_argument("--trials", type=int, default=20)
    ap.add_argument("--prompt-words", type=int, default=1900, help="words of the long page (about 2,000 tokens)")
    ap.add_argument("--during-generation-ms", type=int, default=1000)
    ap.add_argument("--during-prompt-ms", type=int, default=300)
    ap.add_argument("--vision", help="also a vision-sidecar folder (qwen3vl-test.gguf and its projector, as "
                                     "make-test-models vision writes it) and --jpeg: a cancel sent while the "
                                     "screenshot is encoded")
    ap.add_argument("--jpeg", help="the screenshot for --vision")
    ap.add_argument("--vision-model-file", default="qwen3vl-test.gguf")
    ap.add_argument("--vision-mmproj-file", default="mmproj-qwen3vl-test.gguf")
    ap.add_argument("--vision-cancel-after", type=float, default=0.02,
                    help="seconds between the vision request and its cancel")
    ap.add_argument("--vision-whole", action="store_true", help="also time a whole prediction before each cancel")
    ap.add_argument("--baseline-bin-dir", help="another build to measure beside this one (the vision cases)")
    ap.add_argument("--baseline-trials", type=int, default=1)
    ap.add_argument("--encoder-cost", type=int, default=0,
                    help="alternated whole predictions per build (needs --vision and --baseline-bin-dir)")
    args = ap.parse_args()
    if args.encoder_cost:
        print("\n".join(encoder_cost(args)))
        return
    vision_rows = vision_cases(args) if args.vision else []
    if not args.model:
        print("| case | trials | median ms | worst ms |")
        print("|---|---:|---:|---:|")
        print("\n".join(vision_rows))
        return

    proc = Sidecar(os.path.join(args.bin_dir, "brain-sidecar"), args.model)
    send = proc.send

    def trial(rid, page, wait_ms):
        send({"id": rid, "method": "run_prompt",
              "params": {"page_text": page, "system_prompt": "Extract the job title.", "max_tokens": 2048}})
        time.sleep(wait_ms / 1000)
        start = time.monotonic()
        send({"jsonrpc": "2.0", "method": "$/cancelRequest", "params": {"id": rid}})
        line = proc.receive()
        elapsed = (time.monotonic() - start) * 1000
        if '"code": -32800' not in line:
            raise RuntimeError(f"not cancelled: {line[:200]}")
        return elapsed

    generating, evaluating = [], []
    for t in range(args.trials):
        generating.append(trial(1000 + t, f"Job page {t}: data analyst, remote.", args.during_generation_ms))
    for t in range(args.trials):
        page = f"Page {t}: " + " ".join(WORDS[(i * 7 + t) % len(WORDS)] for i in range(args.prompt_words))
        evaluating.append(trial(2000 + t, page, args.during_prompt_ms))
    waiting = []
    for t in range(args.trials):
        # a request waiting behind a running one, cancelled: answered out of turn, while the
        # running one goes on (it is cancelled afterwards, and its answer read)
        send({"id": 3000 + t, "method": "run_prompt",
              "params": {"page_text": f"Job page {t}", "system_prompt": "Extract the job title.", "max_tokens": 2048}})
        send({"id": 4000 + t, "method": "score_job",
              "params": {"job": {"title": "Analyst"}, "profile": "Data", "system_prompt": "Rate."}})
        time.sleep(0.2)
        start = time.monotonic()
        send({"jsonrpc": "2.0", "method": "$/cancelRequest", "params": {"id": 4000 + t}})
        line = proc.receive()
        waiting.append((time.monotonic() - start) * 1000)
        if f'"id": {4000 + t}, "error": {{"code": -32800' not in line:
            raise RuntimeError(f"the waiting request was not answered first: {line[:200]}")
        send({"jsonrpc": "2.0", "method": "$/cancelRequest", "params": {"id": 3000 + t}})
        proc.receive()
    proc.close()

    cancelled = [line for _, line in proc.log.drain() if " cancelled after " in line]
    prompt_cancels = [line for line in cancelled[args.trials:2 * args.trials] if line.rstrip().endswith("+0c")]
    print("| case | trials | median ms | worst ms |")
    print("|---|---:|---:|---:|")
    print(f"| while generating | {len(generating)} | {statistics.median(generating):.1f} | {max(generating):.1f} |")
    print(f"| while evaluating a ~2,000-token prompt | {len(evaluating)} | {statistics.median(evaluating):.1f} | "
          f"{max(evaluating):.1f} |")
    print(f"| a waiting request, while another runs | {len(waiting)} | {statistics.median(waiting):.1f} | "
          f"{max(waiting):.1f} |")
    for row in vision_rows:
        print(row)
    print(f"\n{len(prompt_cancels)} of the {args.trials} prompt cases stopped before the first answer token;"
          f" example log line: {cancelled[2 * args.trials - 1].strip() if len(cancelled) >= 2 * args.trials else '(none)'}")


def start_vision(bin_dir, args, log_prompt=False):
    return Sidecar(os.path.join(bin_dir, "vision-sidecar"), os.path.join(args.vision, args.vision_model_file),
                   os.path.join(args.vision, args.vision_mmproj_file),
                   env={"SIDECARS_LOG_PROMPT": "1" if log_prompt else None})


def read_response(proc):
    """The next line that is no "$/progress" notification."""
    while True:
        line = proc.receive()
        if not line or '"method": "$/progress"' not in line:
            return line


def vision_cases(args):
    """predict_action_stateless on the screenshot, cancelled --vision-cancel-after seconds after it was
    sent (20 ms: while the image is decoded and encoded), and the same request's time when not
    cancelled; with --baseline-bin-dir the same cancels on that build too (one without the encoder's
    evaluation callback, where a cancel waits for the whole encoder)."""
    with open(args.jpeg, "rb") as f:
        image = base64.b64encode(f.read()).decode()
    rows = []
    builds = [("ours", args.bin_dir)] + ([("baseline", args.baseline_bin_dir)] if args.baseline_bin_dir else [])
    for name, bin_dir in builds:
        proc = start_vision(bin_dir, args)
        latencies, totals = [], []
        trials = args.trials if name == "ours" else args.baseline_trials
        for t in range(trials):
            params = {"instruction": f"Open the job page {t}", "screenshot_base64": image, "system_prompt": "GUI agent."}
            if args.vision_whole:
                start = time.monotonic()
                proc.send({"id": 1, "method": "predict_action_stateless", "params": params})
                read_response(proc)
                totals.append((time.monotonic() - start) * 1000)
            # another image each time would be fairer, but a new instruction does not make the
            # encoder run again: the store holds the screenshot. So the sidecar is restarted.
            if t > 0 or args.vision_whole:
                proc.close()
                proc = start_vision(bin_dir, args)
            proc.send({"id": 2, "method": "predict_action_stateless", "params": dict(params, instruction=f"Next {t}")})
            time.sleep(args.vision_cancel_after)
            start = time.monotonic()
            proc.send({"jsonrpc": "2.0", "method": "$/cancelRequest", "params": {"id": 2}})
            line = read_response(proc)
            latencies.append((time.monotonic() - start) * 1000)
            if '"code": -32800' not in line:
                raise RuntimeError(f"not cancelled: {line[:200]}")
            print(f"# {name}: cancel {args.vision_cancel_after} s after the request answered in "
                  f"{latencies[-1]:.1f} ms", file=sys.stderr, flush=True)
        proc.close()
        when = "20 ms" if args.vision_cancel_after < 0.1 else f"{args.vision_cancel_after:g} s"
        rows.append(f"| vision ({name}), {when} after the request | {len(latencies)} | "
                    f"{statistics.median(latencies):.1f} | {max(latencies):.1f} |")
        if totals:
            rows.append(f"| (vision ({name}): a whole prediction, not cancelled) | {len(totals)} | "
                        f"{statistics.median(totals):.1f} | {max(totals):.1f} |")
    return rows


def encoder_cost(args):
    """The evaluation callback's cost: whole predictions on a fresh sidecar of each build in turn
    (ours, baseline, ours, ...), the encoder's seconds from SIDECARS_LOG_PROMPT's line."""
    with open(args.jpeg, "rb") as f:
        image = base64.b64encode(f.read()).decode()
    seconds = {"ours": [], "baseline": []}
    for run in range(args.encoder_cost):
        for name, bin_dir in (("ours", args.bin_dir), ("baseline", args.baseline_bin_dir)):
            proc = start_vision(bin_dir, args, log_prompt=True)
            proc.send({"id": 1, "method": "predict_action_stateless",
                       "params": {"instruction": "Open the job page", "screenshot_base64": image,
                                  "system_prompt": "GUI agent."}})
            read_response(proc)
            proc.close()
            found = [m.group(1) for m in (re.search(r"encoder ([0-9.]+)s", line) for _, line in proc.log.drain()) if m]
            seconds[name].append(float(found[0]))
            print(f"# run {run + 1} {name}: encoder {found[0]} s", file=sys.stderr, flush=True)
    rows = ["| build | runs | encoder s, each run | median s |", "|---|---:|---|---:|"]
    for name, values in seconds.items():
        rows.append(f"| {name} | {len(values)} | {', '.join(f'{v:.1f}' for v in values)} | "
                    f"{statistics.median(values):.1f} |")
    return rows


if __name__ == "__main__":
    main()
