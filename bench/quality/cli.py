"""The command line of the quality benchmark (bench/quality_bench.py)."""
import argparse
import json
import os
import sys
import time

from serving.contenders import LLAMA_SERVER_DEFAULTS, LLAMA_SERVER_SAME, OURS, start
from serving.process import log

from quality import brain
from quality import methods
from quality import pages
from quality import render
from quality import report
from quality import vision

HERE = os.path.dirname(os.path.abspath(__file__))


def parse(argv):
    p = argparse.ArgumentParser(prog="quality_bench.py", description=__doc__)
    p.add_argument("--brain-model", help="the brain's GGUF file (decide_action on every task)")
    p.add_argument("--brain-label", help="the brain model's name in the report (default: the file name)")
    p.add_argument("--vision-model", help="the vision model's GGUF file (with --vision-mmproj, in the same folder)")
    p.add_argument("--vision-mmproj", help="the vision model's projector file")
    p.add_argument("--vision-label", help="the vision model's name in the report")
    p.add_argument("--oracle", action="store_true",
                   help="the oracle check of the vision mapping on generated models (the default without "
                        "--vision-model)")
    p.add_argument("--no-vision", action="store_true", help="no vision part at all")
    p.add_argument("--no-methods", action="store_true", help="no score_job, analyze_cv and run_prompt steps")
    p.add_argument("--llama-server", help="llama-server from the same llama.cpp tree: every answer is compared")
    p.add_argument("--llama-server-defaults", action="store_true",
                   help="run llama-server with its own defaults (batches, flash attention) rather than the "
                        "sidecar's engine settings")
    p.add_argument("--bin-dir", default="build/bin", help="our binaries, with make-test-models (default build/bin)")
    p.add_argument("--work", help="where pages, screenshots, generated models and logs go")
    p.add_argument("--threads", type=int, default=4, help="threads of every model (default 4)")
    p.add_argument("--pages", type=int, help="only the first N pages")
    p.add_argument("--only", help="only these pages (ids, comma-separated)")
    p.add_argument("--viewports", default="desktop,phone", help="of desktop (1280x800), phone (390x844 at 3x)")
    p.add_argument("--output", help="also write the report to FILE (and every figure to FILE.json)")
    p.add_argument("--report", metavar="FILE.json", help="only print the report of an earlier run's FILE.json")
    args = p.parse_args(argv)
    if args.report:
        return args
    if not args.work:
        p.error("--work is required")
    if bool(args.vision_model) != bool(args.vision_mmproj):
        p.error("--vision-model and --vision-mmproj go together")
    if args.vision_model and os.path.dirname(os.path.abspath(args.vision_model)) != \
            os.path.dirname(os.path.abspath(args.vision_mmproj)):
        p.error("the vision model and its projector must be in one folder (the sidecar takes one --model-path)")
    return args


def selected_steps(args):
    chosen = pages.PAGES
    if args.only:
        wanted = args.only.split(",")
        unknown = set(wanted) - {p.id for p in chosen}
        if unknown:
            raise SystemExit(f"quality_bench: no such page: {', '.join(sorted(unknown))}")
        chosen = [p for p in chosen if p.id in wanted]
    if args.pages:
        chosen = chosen[:args.pages]
    return chosen, [(page, k, task) for page in chosen for k, task in enumerate(page.tasks)]


def main(argv=None):
    args = parse(sys.argv[1:] if argv is None else argv)
    if args.report:
        with open(args.report) as f:
            print(report.document(json.load(f)), end="")
        return
    why = render.missing()
    if why:
        raise SystemExit(f"quality_bench: cannot render pages: {why}")
    os.makedirs(args.work, exist_ok=True)
    with open(os.path.join(HERE, "prompts.json")) as f:
        prompts = json.load(f)
    chosen, steps = selected_steps(args)
    if not args.no_methods and args.brain_model:
        # run_prompt reads the text of these pages, whichever pages the run has.
        wanted = set(methods.RUN_PROMPT_PAGES)
        extra = [(p, k, t) for p in pages.PAGES for k, t in enumerate(p.tasks) if (p.id, k) in wanted]
    else:
        extra = []
    viewports = tuple(args.viewports.split(","))
    started, load_before = time.perf_counter(), os.getloadavg()[0]
    log(f"rendering {len(steps)} tasks of {len(chosen)} pages at {', '.join(viewports)}")
    to_render = steps + [s for s in extra if s not in steps]
    rendered = render.render_all(to_render, args.work, viewports if "desktop" in viewports else ("desktop",) + viewports)
    run = {"pages": len(chosen), "steps": len(steps), "compared": bool(args.llama_server)}
    if args.brain_model:
        run["brain_label"] = args.brain_label or os.path.basename(args.brain_model)
        files = (args.brain_model, None)
        ours = start(OURS, files, args)
        peer = LLAMA_SERVER_DEFAULTS if args.llama_server_defaults else LLAMA_SERVER_SAME
        run["peer"] = peer.name
        server = start(peer, files, args) if args.llama_server else None
        try:
            run["brain"] = brain.run(steps, rendered, prompts, ours, server)
            if not args.no_methods:
                run["methods"] = methods.run(prompts, rendered, ours, server)
        finally:
            ours.close()
            if server is not None:
                server.close()
    if not args.no_vision and args.vision_model:
        run["vision_label"] = args.vision_label or os.path.basename(args.vision_model)
        files = (args.vision_model, args.vision_mmproj)
        ours = start(OURS, files, args)
        server = start(LLAMA_SERVER_SAME, files, args) if args.llama_server else None
        try:
            run["vision"] = vision.run_model(steps, rendered, prompts, ours, server, viewports)
        finally:
            ours.close()
            if server is not None:
                server.close()
    if not args.no_vision and (args.oracle or not args.vision_model):
        run["oracle"] = vision.run_oracle(steps, rendered, prompts, args, viewports, compare=bool(args.llama_server))
    run["seconds"] = time.perf_counter() - started
    run["machine"] = report.machine(args.threads, load_before, os.getloadavg()[0])
    text = report.document(run)
    print(text)
    if args.output:
        with open(args.output, "w") as f:
            f.write(text)
        with open(args.output + ".json", "w") as f:
            json.dump(run, f, indent=1, ensure_ascii=False)
    log(f"done in {run['seconds'] / 60:.1f} minutes")
