"""The command line of bench/serving_bench.py: which workloads, on which models, against which
llama-server; runs them and prints the report (docs/serving-benchmark.md, "Running it")."""
import argparse
import json
import os
from dataclasses import asdict

from serving import text, vision
from serving.contenders import ALTERNATED, DEFAULT_SPEC, sequential
from serving.models import Screens, model_files, real_files
from serving.process import log
from serving.report import Run, document
from serving.runner import run

WORKLOADS = {w.name: w for w in text.WORKLOADS + vision.WORKLOADS}
DEFAULT_WORKLOADS = "a,b,c,d,e,f,g,h,i"


def parse_steps(value):
    """--vision-steps: one count for every workload of steps, or name=count pairs."""
    steps = {n: w.steps for n, w in WORKLOADS.items() if w.steps is not None}
    for item in filter(None, value.split(",")) if value else []:
        if "=" in item:
            name, count = item.split("=", 1)
            if name not in steps:
                raise ValueError(f"unknown workload {name}")
            steps[name] = int(count)
        else:
            steps = {n: int(item) for n in steps}
    if any(v < 1 for v in steps.values()):
        raise ValueError("a workload takes at least one step")
    return steps


def main():
    ap = argparse.ArgumentParser(description="Our sidecars against llama-server from the same llama.cpp tree: same "
                                             "GGUF, same prompts.")
    ap.add_argument("--llama-server", required=True, help="llama-server built from the same llama.cpp tree")
    ap.add_argument("--work", required=True, help="directory for the generated models and llama-server's log")
    ap.add_argument("--bin-dir", default="build/bin", help="our binaries (default: build/bin)")
    ap.add_argument("--size", help="model shape passed to make-test-models --size (e.g. 0.6b); default: small")
    ap.add_argument("--requests", type=int, default=5, help="requests per workload after the warm-up (default 5)")
    ap.add_argument("--threads", type=int, default=2,
                    help="threads of every contender: llama-server -t, the sidecars' SIDECARS_THREADS (default 2)")
    ap.add_argument("--workloads", default=DEFAULT_WORKLOADS,
                    help=f"comma-separated subset of {DEFAULT_WORKLOADS}, of the methods taking turns j, and of "
                         "the real-size vision workloads v, w, x, z")
    ap.add_argument("--spec", default=DEFAULT_SPEC, help=f"llama-server's drafting options (default: {DEFAULT_SPEC})")
    ap.add_argument("--alternate", action="store_true",
                    help="run ours, llama-server with its defaults and llama-server with our settings side by "
                         "side, one request each in turn (the median of per-step ratios is reported)")
    ap.add_argument("--vision-steps", help="steps of the workloads of steps: one count for all, or "
                    "name=count pairs such as v=2,x=3,j=9 (default: v=2,w=2,x=3,z=1,j=12)")
    ap.add_argument("--brain-model", help="a real text model (GGUF) for the text workloads in place of the scripted "
                    "ones: the answers are the model's own")
    ap.add_argument("--vision-model", help="a real vision model (GGUF, with --vision-mmproj) for the vision workloads")
    ap.add_argument("--vision-mmproj", help="the real vision model's projector")
    ap.add_argument("--output", help="also write the tables to this file (and every figure to FILE.json)")
    args = ap.parse_args()

    if bool(args.vision_model) != bool(args.vision_mmproj):
        ap.error("--vision-model and --vision-mmproj go together")
    names = [n for n in args.workloads.split(",") if n]
    for n in names:
        if n not in WORKLOADS:
            ap.error(f"unknown workload {n}")
    try:
        steps = parse_steps(args.vision_steps)
    except ValueError as e:
        ap.error(str(e))

    os.makedirs(args.work, exist_ok=True)
    # The files and requests of every workload first, then the runs.
    screens, plans = Screens(args), []
    for n in names:
        workload = WORKLOADS[n]
        files = real_files(workload.model, args) or model_files(workload.model, args)
        count = steps[n] if workload.steps is not None else args.requests + 1
        plans.append((workload, files, [workload.request(i, screens) for i in range(count)]))
    runs = []
    for workload, files, requests in plans:
        contenders = workload.contenders or (ALTERNATED if args.alternate else sequential(args.spec))
        alternate = args.alternate or workload.contenders is not None
        log(f"{workload.name}: {len(requests)} requests, " + ("alternated" if alternate else "one contender after "
                                                              "another"))
        runs.append(Run(workload, contenders, alternate, run(workload.name, requests, contenders, files, args,
                                                             alternate)))

    # every figure of every request, beside the report
    with open((args.output or os.path.join(args.work, "serving-bench")) + ".json", "w") as f:
        json.dump({r.workload.name: {c: asdict(result) for c, result in r.results.items()} for r in runs}, f,
                  indent=1)
    report = document(runs, args)
    print(report)
    if args.output:
        with open(args.output, "w") as f:
            f.write(report + "\n")
