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


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--model", required=True)
    ap.add_argument("--bin-dir", default="build/bin")
    ap.add_argument("--trials", type=int, default=20)
    ap.add_argument("--prompt-words", type=int, default=1400, help="words of the long page (about 2,000 tokens)")
    ap.add_argument("--during-generation-ms", type=int, default=1000)
    ap.add_argument("--during-prompt-ms", type=int, default=300)
    args = ap.parse_args()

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
        page = f"Page {t} " + " ".join(f"item{t}x{i}" for i in range(args.prompt_words))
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
    print(f"\n{len(prompt_cancels)} of the {args.trials} prompt cases stopped before the first answer token;"
          f" example log line: {cancelled[-1].strip() if cancelled else '(none)'}")


if __name__ == "__main__":
    main()
