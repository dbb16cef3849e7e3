#!/usr/bin/env python3
"""How long a cancel takes: from writing a "$/cancelRequest" line to reading the cancelled
request's response, while brain-sidecar generates and while it evaluates a long prompt.

usage: cancel_bench.py --model MODEL.gguf [--bin-dir build/bin] [--trials 20] [--prompt-words 1400]

MODEL should be a model that never stops answering and costs what a real one costs, e.g.
  make-test-models text M.gguf --answer "..." --endless --size 0.6b --type q4_k_m
Prints a Markdown table: median and worst latency in milliseconds for each case.
"""
import argparse
import base64
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from serving.sidecar import Sidecar  # noqa: E402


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

    proc = Sidecar(os.path.join(args.bin_dir, "brain-sidecar"), args.model)

    def trial(rid, page, wait_ms):
        proc.send({"id": rid, "method": "run_prompt",
                   "params": {"page_text": page, "system_prompt": "Extract the job title.", "max_tokens": 2048}})
        time.sleep(wait_ms / 1000)
        start = time.monotonic()
        proc.send({"jsonrpc": "2.0", "method": "$/cancelRequest", "params": {"id": rid}})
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
    proc.close()

    cancelled = [line for _, line in proc.log.drain() if " cancelled after " in line]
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
    with open(args.jpeg, "rb") as f:
        image = base64.b64encode(f.read()).decode()
    proc = Sidecar(os.path.join(args.bin_dir, "vision-sidecar"), os.path.join(args.vision, "qwen3vl-test.gguf"),
                   os.path.join(args.vision, "mmproj-qwen3vl-test.gguf"), log="discard")
    latencies, totals = [], []
    for t in range(args.trials):
        params = {"instruction": f"Open the job page {t}", "screenshot_base64": image, "system_prompt": "GUI agent."}
        start = time.monotonic()
        proc.send({"id": 1, "method": "predict_action_stateless", "params": params})
        proc.receive()
        totals.append((time.monotonic() - start) * 1000)
        proc.send({"id": 2, "method": "predict_action_stateless", "params": dict(params, instruction=f"Next {t}")})
        time.sleep(0.02)
        start = time.monotonic()
        proc.send({"jsonrpc": "2.0", "method": "$/cancelRequest", "params": {"id": 2}})
        line = proc.receive()
        latencies.append((time.monotonic() - start) * 1000)
        if '"code": -32800' not in line:
            raise RuntimeError(f"not cancelled: {line[:200]}")
    proc.close()
    return [f"| vision, while the screenshot is encoded | {len(latencies)} | {statistics.median(latencies):.1f} | "
            f"{max(latencies):.1f} |",
            f"| (vision: a whole prediction, not cancelled) | {len(totals)} | {statistics.median(totals):.1f} | "
            f"{max(totals):.1f} |"]


if __name__ == "__main__":
    main()
