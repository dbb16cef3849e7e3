#!/usr/bin/env python3
"""What a host's step costs on a real brain model: the session of the models test stage (a step
on a form, a score, a CV, an extraction, the form's next step, another score; the requests of
tests/models/host_requests.json) through brain-sidecar in a fresh process, with each request's
prompt tokens, the tokens evaluated (the rest came from the prompt cache or the kept prompts),
the answer's tokens and its seconds from request to response. The README's figures for each model come from this script, run on 2
cores: `taskset -c 0,1 python3 bench/step_cost.py build/bin models/brain-small --threads 2`.

usage: step_cost.py BIN_DIR MODEL_DIR [MODEL_DIR ...] [--threads N]
"""
import argparse
import json
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "models"))

from serving.sidecar import TIMING_LINE, Sidecar, request_figures  # noqa: E402
import brain_test  # noqa: E402  (the session and what the host sends)


def run_session(sidecar, session):
    rows = []
    for method, params in session:
        sidecar.log.drain()
        response, wall = sidecar.call(method, params)
        lines = sidecar.log.until(TIMING_LINE.pattern, 10, 0.05)
        rows.append(request_figures(response["result"], wall, [(0.0, line) for _, line in lines], method))
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("bin_dir")
    ap.add_argument("model_dirs", nargs="+")
    ap.add_argument("--threads", type=int, default=2)
    args = ap.parse_args()
    session = brain_test.requests_of_a_session()
    print(f"threads {args.threads}, CPUs the process may run on: {len(os.sched_getaffinity(0))}, "
          f"load average {os.getloadavg()[0]:.1f}\n")
    for model_dir in args.model_dirs:
        with open(os.path.join(model_dir, "model.json")) as f:
            info = json.load(f)
        sidecar = Sidecar(os.path.join(args.bin_dir, "brain-sidecar"), os.path.join(model_dir, "model.gguf"),
                          env={"SIDECARS_LOG_PROMPT": "1", "SIDECARS_THREADS": str(args.threads)})
        try:
            rows = run_session(sidecar, session)
        finally:
            sidecar.close()
        stand_in = " (a stand-in)" if info.get("stand_in") else ""
        print(f"### {info['name']} {info.get('quant', '')}{stand_in}: loaded in {sidecar.ready:.1f}s\n")
        print("| request | prompt tokens | evaluated | answer tokens | seconds |")
        print("|---|---|---|---|---|")
        for (method, _), r in zip(session, rows):
            print(f"| {method} | {r['prompt']} | {r['evaluated']} | {r['generated']} | {r['wall']:.2f} |")
        walls = [r["wall"] for r in rows]
        print(f"\nmedian step {statistics.median(walls):.2f}s, session {sum(walls):.1f}s")
        print("\n")


if __name__ == "__main__":
    main()
