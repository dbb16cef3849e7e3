#!/usr/bin/env python3
"""Where our answers part from llama-server's, position by position: the quality benchmark's
decide_action steps, llama-server's own greedy answer for each (its settings as ours: units of 256
tokens, flash attention off) forced into both engines (teacher forcing), and the log-probability
of every answer token under each, with each engine's first choice there. The yardstick is
llama-server against itself at another micro-batch (-ub 64 against 256), forced on the same
tokens: how far one engine's numbers move when only the batch shapes change.

usage: teacher_force.py --work DIR --model FILE --llama-server PATH [--steps N] [--threads N]
                        [--bin-dir DIR] [--output FILE]
       teacher_force.py --work DIR --model FILE --from FILE [--ours-options "..."] ...
(--from: the answers and llama-server's figures of an earlier run's --output, only our engine run
again, with --ours-options passed to teacher-force, e.g. "--line-units -1 --unit-tokens 256".)
(--work: a quality benchmark's work folder, or a new one: the pages are rendered there.)
Prints, per engine pair, how many answers part (the first choice differs somewhere along the
forced answer) and the largest log-probability differences; --output writes every position."""
import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from quality import brain, pages, render  # noqa: E402
from serving.llama_server import LlamaServer  # noqa: E402

SETTINGS = ["-c", "8192", "-np", "1", "-b", "256", "-fa", "off"]
N_PROBS = 20


def server_answer(server, prompt_tokens, max_tokens):
    status, data = server._http("POST", "/completion", {
        "prompt": prompt_tokens, "n_predict": max_tokens, "temperature": 0, "cache_prompt": True,
        "return_tokens": True, "stream": False})
    if status != 200:
        raise RuntimeError(f"llama-server answered {status}: {data[:200]!r}")
    return json.loads(data)["tokens"]


def server_forced(server, prompt_tokens, answer):
    """llama-server's log-probability of each answer token after the ones before it (None where it
    is not among its N_PROBS first), and its first choice there."""
    out = []
    for i, token in enumerate(answer):
        status, data = server._http("POST", "/completion", {
            "prompt": prompt_tokens + answer[:i], "n_predict": 1, "temperature": 0, "cache_prompt": True,
            "n_probs": N_PROBS, "stream": False})
        if status != 200:
            raise RuntimeError(f"llama-server answered {status}: {data[:200]!r}")
        probs = json.loads(data)["completion_probabilities"][0]["top_logprobs"]
        found = next((p["logprob"] for p in probs if p["id"] == token), None)
        second = probs[1]["logprob"] if len(probs) > 1 else None
        out.append({"token": token, "logprob": found, "top": probs[0]["id"], "top_logprob": probs[0]["logprob"],
                    "second_logprob": second})
    return out


def decide_messages(system, user):
    """decide_action's messages as the handler gives them to the engine: units may begin where the
    page begins, and at its line starts."""
    page_start = len(user[:user.index("Page Elements:\n")].encode())
    return [{"role": "system", "content": system},
            {"role": "user", "content": user, "unit_starts": [page_start], "line_units_from": page_start}]


def ours_forced(args, messages, answer):
    request = json.dumps({"messages": messages, "tokens": answer})
    done = subprocess.run([os.path.join(args.bin_dir, "teacher-force"), args.model, "--no-thinking", "--threads",
                           str(args.threads), *args.ours_options.split()], input=request.encode(), capture_output=True,
                          check=True)
    return json.loads(done.stdout)


def compare(a, b):
    """Where two forced runs part (the first position whose first choices differ, or None), and the
    largest difference of the forced token's log-probability."""
    parts = next((i for i, (x, y) in enumerate(zip(a, b)) if x["top"] != y["top"]), None)
    diffs = [abs(x["logprob"] - y["logprob"]) for x, y in zip(a, b)
             if x["logprob"] is not None and y["logprob"] is not None]
    return parts, max(diffs) if diffs else 0.0, diffs


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--work", required=True)
    ap.add_argument("--model", required=True)
    ap.add_argument("--llama-server")
    ap.add_argument("--from", dest="earlier", help="an earlier run's --output: llama-server is not run again")
    ap.add_argument("--ours-options", default="", help="options for teacher-force (with --from)")
    ap.add_argument("--steps", type=int, default=0, help="the first N steps (default: all)")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--bin-dir", default=os.path.join(HERE, "..", "build", "bin"))
    ap.add_argument("--output")
    args = ap.parse_args()
    with open(os.path.join(HERE, "quality", "prompts.json")) as f:
        system = json.load(f)["decide_action"]
    steps = [(page, k, task) for page in pages.PAGES for k, task in enumerate(page.tasks)]
    if args.steps:
        steps = steps[:args.steps]
    rendered = render.render_all(steps, args.work, ("desktop",))
    os.makedirs(args.work, exist_ok=True)
    records = []
    if args.earlier:
        with open(args.earlier) as f:
            earlier = {r["step"]: r for r in json.load(f)}
        for n, (page, k, task) in enumerate(steps):
            step = f"{page.id}-{k}"
            if step not in earlier:
                continue
            _, user = brain.request(page, task, rendered[(page.id, k, "desktop")], system)
            messages = decide_messages(system, user)
            r = earlier[step]
            answer = [p["token"] for p in r["llama_server"]]
            ours = ours_forced(args, messages, answer)
            r = dict(r, ours=ours["positions"])
            r["ours_parts"], r["ours_max"], diffs = compare(ours["positions"], r["llama_server"])
            r["ours_mean"] = statistics.mean(diffs) if diffs else 0.0
            r["margin_at_part"] = None
            if r["ours_parts"] is not None:
                at = r["llama_server"][r["ours_parts"]]
                r["margin_at_part"] = at["top_logprob"] - (at["second_logprob"] or 0.0)
            records.append(r)
            print(f"[{n + 1}/{len(steps)}] {step}: ours part at {r['ours_parts']} (max |d| {r['ours_max']:.3f}); "
                  f"-ub 64 parts at {r['ub64_parts']}", file=sys.stderr, flush=True)
        steps = []
    else:
        if not args.llama_server:
            ap.error("--llama-server is needed (or --from)")
        log_file = os.path.join(args.work, "teacher-force-llama-server.log")
        a = LlamaServer(args.llama_server, args.model, None, args.threads, SETTINGS + ["-ub", "256"], log_file)
        b = LlamaServer(args.llama_server, args.model, None, args.threads, SETTINGS + ["-ub", "64"], log_file)
    try:
        for n, (page, k, task) in enumerate(steps):
            req, user = brain.request(page, task, rendered[(page.id, k, "desktop")], system)
            messages = decide_messages(system, user)
            text = a.render(req.prompt)
            status, data = a._http("POST", "/tokenize", {"content": text, "add_special": True, "parse_special": True})
            prompt_tokens = json.loads(data)["tokens"]
            answer = server_answer(a, prompt_tokens, brain.MAX_TOKENS)
            ours = ours_forced(args, messages, answer)
            if ours["prompt_tokens"] != len(prompt_tokens):
                print(f"{page.id}-{k}: prompt tokens {ours['prompt_tokens']} (ours) against {len(prompt_tokens)}",
                      file=sys.stderr)
            fa, fb = server_forced(a, prompt_tokens, answer), server_forced(b, prompt_tokens, answer)
            ours_parts, ours_max, ours_diffs = compare(ours["positions"], fa)
            ub_parts, ub_max, ub_diffs = compare(fb, fa)
            margin = None
            if ours_parts is not None:
                margin = fa[ours_parts]["top_logprob"] - (fa[ours_parts]["second_logprob"] or 0.0)
            records.append({"step": f"{page.id}-{k}", "answer_tokens": len(answer), "ours_parts": ours_parts,
                            "ours_max": ours_max, "ours_mean": statistics.mean(ours_diffs) if ours_diffs else 0.0,
                            "ub64_parts": ub_parts, "ub64_max": ub_max,
                            "ub64_mean": statistics.mean(ub_diffs) if ub_diffs else 0.0, "margin_at_part": margin,
                            "ours": ours["positions"], "llama_server": fa, "llama_server_ub64": fb})
            print(f"[{n + 1}/{len(steps)}] {page.id}-{k}: {len(answer)} tokens; ours part at {ours_parts} "
                  f"(max |d| {ours_max:.3f}); -ub 64 parts at {ub_parts} (max |d| {ub_max:.3f})", file=sys.stderr,
                  flush=True)
    finally:
        if not args.earlier:
            a.close()
            b.close()
    part_ours = sum(r["ours_parts"] is not None for r in records)
    part_ub = sum(r["ub64_parts"] is not None for r in records)
    print(f"steps {len(records)}; answers that part from llama-server (-ub 256): ours {part_ours}, "
          f"llama-server -ub 64 {part_ub}")
    for name in ("ours", "ub64"):
        maxes = sorted(r[f"{name}_max"] for r in records)
        means = [r[f"{name}_mean"] for r in records]
        print(f"{name}: largest |d logprob| per answer: median {statistics.median(maxes):.4f}, most {maxes[-1]:.4f}; "
              f"mean |d| per position {statistics.mean(means):.5f}")
    margins = [r["margin_at_part"] for r in records if r["margin_at_part"] is not None]
    if margins:
        print(f"llama-server's lead of its first choice over its second where ours parts: "
              f"{', '.join(f'{m:.3f}' for m in margins)}")
    if args.output:
        with open(args.output, "w") as f:
            json.dump(records, f, indent=1)


if __name__ == "__main__":
    main()
