"""The report: the Markdown tables of docs/serving-benchmark.md and docs/vision-benchmark.md.

A workload's results come as a Run: its contenders, whether they were alternated, and each
contender's result (runner.py). The first contender is ours; ratios are ours over each other.

  requests_tables  one after another: s/req and tok/s of the warm-up and of the requests after
                   it, then the checks (prompt and generated tokens) and llama-server's own figures
  alternated_table side by side: mean s/step, the median of the per-step ratios, the tokens
                   evaluated a step, the warm-up
  steps_tables     workloads of a few steps (the real-size vision ones): every step with the
                   prompt's parts, then time to ready, memory and whether the answers agree
  rounds_tables    workloads of methods taking turns: every step with what was evaluated, kept
                   and brought back, then the cold first round against the warm ones, and memory
"""
import statistics
from dataclasses import dataclass

from serving.contenders import LLAMA_SERVER_KIND, describe


@dataclass
class Run:
    workload: object
    contenders: list
    alternate: bool
    results: dict


def table(header, rows, right=()):
    """A Markdown table; the columns named in `right` are aligned to the right."""
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---:" if h in right else "---" for h in header) + "|"]
    return "\n".join(lines + ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows])


def _short(contender):
    """'defaults' for 'llama-server defaults'; other names as they are."""
    name = contender.name
    return name[len("llama-server "):] if name.startswith("llama-server ") and name != "llama-server" else name


def _median_ratio(a, b):
    return statistics.median(x.wall / y.wall for x, y in zip(a, b))


def _sum_ratio(a, b):
    """Our seconds over theirs, all steps together: with a real model the answers, and so the tokens
    generated, differ between engines, and the host pays for every one."""
    return sum(x.wall for x in a) / sum(y.wall for y in b)


def _mean(steps, key):
    return statistics.mean(getattr(r, key) for r in steps)


def requests_tables(runs, requests):
    contenders = runs[0].contenders
    ours, servers = contenders[0], [c for c in contenders if c.kind == LLAMA_SERVER_KIND]
    drafting = [s for s in servers if any(o.startswith(("--spec", "--draft")) for o in s.options)]
    rows = []
    for run in runs:
        for label, pick in (("warm-up", slice(0, 1)), (f"next {requests}", slice(1, None))):
            steps = {c.name: run.results[c.name].steps[pick] for c in contenders}
            cells, walls = [], {}
            for c in contenders:
                walls[c.name] = _mean(steps[c.name], "wall")
                generated = sum(r.generated for r in steps[c.name])
                cells += [f"{walls[c.name]:.3f}", f"{generated / sum(r.wall for r in steps[c.name]):.1f}"]
            rows.append([run.workload.name, label] + cells +
                        [f"{walls[ours.name] / walls[s.name]:.2f}" for s in servers])
    header = ["workload", "request"] + [f"{c.name} {unit}" for c in contenders for unit in ("s/req", "tok/s")] + \
        [f"s/req {ours.name} / {s.name}" for s in servers]
    checks = []
    for run in runs:
        rest = {c.name: run.results[c.name].steps[1:] or run.results[c.name].steps for c in contenders}
        first = servers[0].name
        p_ours = sorted({r.prompt for r in rest[ours.name]})
        p_srv = sorted({r.prompt for r in rest[first]})
        row = [run.workload.name, f"{p_ours} / {p_srv}" + ("" if p_ours == p_srv else " (differ)"),
               f"{sum(r.generated for r in rest[ours.name])} / {sum(r.generated for r in rest[first])}"]
        row += [f"{_mean(rest[s.name], 'predicted_per_second'):.1f}" for s in servers]
        row += [f"{sum(r.draft_accepted or 0 for r in rest[s.name])}/{sum(r.draft_n or 0 for r in rest[s.name])}"
                for s in drafting]
        checks.append(row)
    checks_header = ["workload", f"prompt tokens {ours.name} / {servers[0].name}",
                     f"generated tokens {ours.name} / {servers[0].name}"] + \
        [f"{s.name} gen tok/s (timings)" for s in servers] + [f"{s.name} drafts accepted" for s in drafting]
    return "\n".join(["s/req: wall time per request, mean; tok/s: generated tokens over wall time.", "",
                      table(header, rows), "",
                      "Checks and llama-server's own figures (over the requests after the warm-up):", "",
                      table(checks_header, checks)])


def alternated_table(runs):
    contenders = runs[0].contenders
    ours, others = contenders[0], contenders[1:]
    rows = []
    for run in runs:
        steps = {c.name: run.results[c.name].steps for c in contenders}
        rest = {c: s[1:] for c, s in steps.items()}
        rows.append([run.workload.name, len(rest[ours.name])] +
                    [f"{_mean(rest[c.name], 'wall'):.3f}" for c in contenders] +
                    [f"{_median_ratio(rest[ours.name], rest[c.name]):.2f}" for c in others] +
                    [f"{_sum_ratio(rest[ours.name], rest[c.name]):.2f}" for c in others] +
                    [f"{_mean(rest[c.name], 'evaluated'):.0f}" for c in contenders] +
                    [f"{_mean(rest[c.name], 'generated'):.0f}" for c in contenders] +
                    [" / ".join(f"{steps[c.name][0].wall:.2f}" for c in contenders)])
    header = ["workload", "steps"] + [f"{_short(c)} s/step" for c in contenders] + \
        [f"median ratio {_short(ours)} / {_short(c)}" for c in others] + \
        [f"total ratio {_short(ours)} / {_short(c)}" for c in others] + \
        [f"{_short(c)} evaluated p/step" for c in contenders] + \
        [f"{_short(c)} generated c/step" for c in contenders] + \
        ["warm-up " + " / ".join(_short(c) for c in contenders)]
    return table(header, rows, right=header[1:-1])


def steps_tables(runs):
    ours, server = (c.name for c in runs[0].contenders[:2])
    rows, summary = [], []
    for run in runs:
        o_steps, s_steps = run.results[ours].steps, run.results[server].steps
        for k, (o, s) in enumerate(zip(o_steps, s_steps)):
            rows.append([run.workload.name, k + 1, f"{o.prompt} / {s.prompt}", f"{o.evaluated} / {s.evaluated}",
                         f"{o.encoder_s:.1f}", f"{o.lm_prompt_s:.1f}", f"{o.prompt_s:.1f}",
                         f"{s.prompt_s:.1f}", f"{o.generation_s:.1f}", f"{s.generation_s:.1f}",
                         f"{o.wall:.1f}", f"{s.wall:.1f}", f"{o.wall / s.wall:.2f}"])
        same = all(o.answer.replace("</tool_call>", "").strip() == s.answer.replace("</tool_call>", "").strip()
                   for o, s in zip(o_steps, s_steps))
        res = {c: run.results[c] for c in (ours, server)}
        summary.append([run.workload.name, len(o_steps), f"{_median_ratio(o_steps, s_steps):.2f}"] +
                       [f"{res[c].ready:.2f}" for c in (ours, server)] +
                       [f"{getattr(res[c], key):.0f}" for key in ("idle_rss", "rss") for c in (ours, server)] +
                       [f"{sum(o.generated for o in o_steps)} / {sum(s.generated for s in s_steps)}",
                        "yes" if same else "no"])
    header = ["workload", "step", "prompt tokens ours / server", "evaluated ours / server", "ours encoder",
              "ours LM prompt", "ours prompt", "server prompt", "ours generation", "server generation", "ours total",
              "server total", "ours / server"]
    summary_header = ["workload", "steps", "median ours / server", "ours ready s", "server ready s",
                      "ours resident when ready MiB", "server resident when ready MiB", "ours peak RSS MiB",
                      "server peak RSS MiB", "generated ours / server", "same answers"]
    return "\n".join([
        "Seconds per step. Ours: encoder and prompt from the `SIDECARS_LOG_PROMPT=1` line (LM prompt: the prompt's "
        "evaluation without the encoder, i.e. the image tokens and the text), generation from that line to the "
        "response. llama-server: `timings.prompt_ms` (encoder, image tokens and text together) and "
        "`timings.predicted_ms`. Total: the wall time of the request.", "",
        table(header, rows, right=header[1:2] + header[4:]), "",
        "Ready: from starting the process to its first health answer (llama-server: /health 200). Resident when "
        "ready: VmRSS then; peak: VmHWM after the last step.", "",
        table(summary_header, summary, right=summary_header[1:-2])])


def rounds_tables(runs):
    ours, server = (c.name for c in runs[0].contenders[:2])
    rows, summary = [], []
    for run in runs:
        o_steps, s_steps = run.results[ours].steps, run.results[server].steps
        first = run.workload.round
        for k, (o, s) in enumerate(zip(o_steps, s_steps)):
            rows.append([run.workload.name, k + 1, o.method, f"{o.prompt} / {s.prompt}",
                         f"{o.evaluated} / {s.evaluated}", f"{o.kept} in {o.keep_s:.3f}",
                         f"{o.restored} in {o.restore_s:.3f}", f"{o.wall:.2f}",
                         f"{s.wall:.2f}", f"{o.wall / s.wall:.2f}"])
        cold, warm = slice(0, first), slice(first, None)
        res = {c: run.results[c] for c in (ours, server)}
        summary.append([run.workload.name, f"{_mean(o_steps[cold], 'wall'):.2f} / {_mean(s_steps[cold], 'wall'):.2f}",
                        len(o_steps[warm]), f"{_mean(o_steps[warm], 'wall'):.2f} / {_mean(s_steps[warm], 'wall'):.2f}",
                        f"{_median_ratio(o_steps[warm], s_steps[warm]):.2f}",
                        f"{_mean(o_steps[warm], 'evaluated'):.0f} / {_mean(s_steps[warm], 'evaluated'):.0f}",
                        f"{sum(o.keep_s + o.restore_s for o in o_steps):.2f}"] +
                       [f"{res[c].rss:.0f}" for c in (ours, server)])
    header = ["workload", "step", "method", "prompt tokens ours / server", "evaluated ours / server",
              "ours kept (cells in s)", "ours restored (cells in s)", "ours s", "server s", "ours / server"]
    summary_header = ["workload", "cold round s/step ours / server", "warm steps", "warm s/step ours / server",
                      "warm median ours / server", "warm evaluated p/step ours / server", "ours keeping and restoring s",
                      "ours peak RSS MiB", "server peak RSS MiB"]
    return "\n".join([
        "Seconds per step (wall time of the request). Ours: evaluated, kept and restored from the "
        "`SIDECARS_LOG_PROMPT=1` line; llama-server: `timings.prompt_n`. The first round (each method once) "
        "is cold on both sides; the rest are warm. Peak: VmHWM after the last step.", "",
        table(header, rows, right=header[1:2] + header[7:]), "",
        table(summary_header, summary, right=summary_header[2:3] + summary_header[4:5] + summary_header[6:])])


def _groups(runs):
    """The runs in groups of the same contenders and way of running, in their order."""
    groups = {}
    for run in runs:
        groups.setdefault((tuple(c.name for c in run.contenders), run.alternate), []).append(run)
    return list(groups.values())


def _section(runs, args, tables):
    text = ["| workload | what |", "|---|---|"] + [f"| {r.workload.name} | {r.workload.what} |" for r in runs]
    for group in _groups(runs):
        text += ["", ("Side by side, one request each in turn: " if group[0].alternate else
                      "One after another, each a fresh process: ") +
                 "; ".join(f"{c.name}: {describe(c, args.threads)}" for c in group[0].contenders) + ".", "",
                 tables(group), ""]
    return text


def document(runs, args):
    """The whole report: the workloads of requests, then those of steps."""
    requests = [r for r in runs if r.workload.steps is None]
    rounds = [r for r in runs if r.workload.round is not None]
    steps = [r for r in runs if r.workload.steps is not None and r.workload.round is None]
    text = []
    brain_model, vision_model = getattr(args, "brain_model", None), getattr(args, "vision_model", None)
    if requests:
        models = (f"text workloads on {brain_model}" if brain_model else
                  f"make-test-models {args.size or 'small'} shape, Q4_K_M")
        models += f"; vision on {vision_model}" if vision_model else " (the vision pair: the small test pair)"
        text += ["# Serving benchmark", "", f"Models: {models}; {args.requests} requests per workload after one "
                 "warm-up.", ""]
        text += _section(requests, args,
                         lambda g: alternated_table(g) if g[0].alternate else requests_tables(g, args.requests))
    if rounds:
        text += ["## Methods taking turns" if requests else "# Methods taking turns", "",
                 f"Models: {brain_model or 'make-test-models ' + (args.size or 'small') + ' shape, Q4_K_M'}.", ""]
        text += _section(rounds, args, rounds_tables)
    if steps:
        text += ["## Vision at real size" if requests or rounds else "# Vision at real size", "",
                 f"Models: {vision_model or 'make-test-models vision --size real'}.", ""]
        text += _section(steps, args, steps_tables)
    return "\n".join(text)
