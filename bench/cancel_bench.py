#!/usr/bin/env python3
"""How long a cancel takes: from writing a "$/cancelRequest" line to reading the cancelled
request's response, while brain-sidecar generates and while it evaluates a long prompt.

usage: cancel_bench.py --model MODEL.gguf [--bin-dir build/bin] [--trials 20] [--prompt-words 1400]

MODEL should be a model that never stops answering and costs what a real one costs, e.g.
  make-test-models text M.gguf --answer "..." --endless --size 0.6b --type q4_k_m
Prints a Markdown table: median and worst latency in milliseconds for each case.
"""
import argparse
import json
import os
import statistics
import subprocess
import threading
import time


WORDS = ["the", "job", "posting", "asks", "for", "three", "years", "of", "python", "and", "a", "degree", "in",
         "data", "science", "candidate", "has", "worked", "with", "teams", "across", "europe", "remote", "salary"]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--model", required=True)
    ap.add_argument("--bin-dir", default="build/bin")
    ap.add_argument("--trials", type=int, default=20)
    ap.add_argument("--prompt-words", type=int, default=1900, help="words of the long page (about 2,000 tokens)")
    ap.add_argument("--during-generation-ms", type=int, default=1000)
    ap.add_argument("--during-prompt-ms", type=int, default=300)
    ap.add_argument("--vision", help="also a vision-sidecar folder (qwen3vl-test.gguf and its projector, as "
                                     "make-test-models vision writes it) and --jpeg: a cancel sent while the "
                                     "screenshot is encoded")
    ap.add_argument("--jpeg", help="the screenshot for --vision")
    args = ap.parse_args()
    vision_rows = vision_cases(args) if args.vision else []

    proc = subprocess.Popen(
        [os.path.join(args.bin_dir, "brain-sidecar"), "--model-path", os.path.dirname(os.path.abspath(args.model)),
         "--model-file", os.path.basename(args.model)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)
    log = []
    threading.Thread(target=lambda: log.extend(proc.stderr), daemon=True).start()

    def send(obj):
        proc.stdin.write(json.dumps(obj) + "\n")
        proc.stdin.flush()

    send({"id": 0, "method": "health"})
    proc.stdout.readline()

    def trial(rid, page, wait_ms):
        send({"id": rid, "method": "run_prompt",
              "params": {"page_text": page, "system_prompt": "Extract the job title.", "max_tokens": 2048}})
        time.sleep(wait_ms / 1000)
        start = time.monotonic()
        send({"jsonrpc": "2.0", "method": "$/cancelRequest", "params": {"id": rid}})
        line = proc.stdout.readline()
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
    proc.stdin.close()
    proc.wait()

    cancelled = [line for line in log if " cancelled after " in line]
    prompt_cancels = [line for line in cancelled[args.trials:] if line.rstrip().endswith("+0c")]
    print("| case | trials | median ms | worst ms |")
    print("|---|---:|---:|---:|")
    print(f"| while generating | {len(generating)} | {statistics.median(generating):.1f} | {max(generating):.1f} |")
    print(f"| while evaluating a ~2,000-token prompt | {len(evaluating)} | {statistics.median(evaluating):.1f} | "
          f"{max(evaluating):.1f} |")
    for row in vision_rows:
        print(row)
    print(f"\n{len(prompt_cancels)} of the {args.trials} prompt cases stopped before the first answer token;"
          f" example log line: {cancelled[-1].strip() if cancelled else '(none)'}")


def vision_cases(args):
    """predict_action on the screenshot, cancelled 20 ms after it was sent (while the image is decoded
    and encoded: the projector has no abort check), and the same request's time when not cancelled."""
    import base64
    with open(args.jpeg, "rb") as f:
        image = base64.b64encode(f.read()).decode()
    proc = subprocess.Popen(
        [os.path.join(args.bin_dir, "vision-sidecar"), "--model-path", args.vision, "--model-file", "qwen3vl-test.gguf",
         "--mmproj-file", "mmproj-qwen3vl-test.gguf"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)

    def send(obj):
        proc.stdin.write(json.dumps(obj) + "\n")
        proc.stdin.flush()

    send({"id": 0, "method": "health"})
    proc.stdout.readline()
    latencies, totals = [], []
    for t in range(args.trials):
        params = {"instruction": f"Open the job page {t}", "screenshot_base64": image, "system_prompt": "GUI agent."}
        start = time.monotonic()
        send({"id": 1, "method": "predict_action_stateless", "params": params})
        proc.stdout.readline()
        totals.append((time.monotonic() - start) * 1000)
        send({"id": 2, "method": "predict_action_stateless", "params": dict(params, instruction=f"Next {t}")})
        time.sleep(0.02)
        start = time.monotonic()
        send({"jsonrpc": "2.0", "method": "$/cancelRequest", "params": {"id": 2}})
        line = proc.stdout.readline()
        latencies.append((time.monotonic() - start) * 1000)
        if '"code": -32800' not in line:
            raise RuntimeError(f"not cancelled: {line[:200]}")
    proc.stdin.close()
    proc.wait()
    return [f"| vision, while the screenshot is encoded | {len(latencies)} | {statistics.median(latencies):.1f} | "
            f"{max(latencies):.1f} |",
            f"| (vision: a whole prediction, not cancelled) | {len(totals)} | {statistics.median(totals):.1f} | "
            f"{max(totals):.1f} |"]


if __name__ == "__main__":
    main()
