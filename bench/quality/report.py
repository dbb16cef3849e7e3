"""The Markdown report of a run: the machine, the figures per model, and every miss and every
difference from llama-server with its cause."""
import json
import os
import statistics


def pct(n, d):
    return f"{100 * n / d:.0f}% ({n}/{d})" if d else "-"


def _q(values, q):
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s) - 1, int(round(q * (len(s) - 1))))]


def _t(values):
    return f"{statistics.median(values):.2f} / {_q(values, 0.9):.2f}" if values else "-"


def machine(threads, load_before, load_after):
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return (f"{os.cpu_count()} cores ({cpu}); every model ran on {threads} threads (`SIDECARS_THREADS`, "
            f"llama-server's `-t`); load average {load_before:.1f} at the start, {load_after:.1f} at the end "
            "(other work shared the machine).")


def _short(value, n=90):
    text = value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)
    text = text.replace("\n", "\\n").replace("|", "\\|")
    return text if len(text) <= n else text[:n - 3] + "..."


def _fallback_kind(reason):
    """What made an answer unreadable, from the fallback's reason."""
    if reason == "Brain output missing 'action' field":
        return "an object without `action`"
    if "No JSON object found in: " in reason:
        return "no object"
    if reason.endswith(" in: ''"):
        return "an object cut by the token limit (no closing brace)"
    return "an object that is not valid JSON"


def _answer(r):
    result = r["result"]
    if r["kind"] == "fallback":
        reason = result["reason"]
        tail = reason[reason.rindex(" in: ") + 5:] if " in: " in reason else ""
        return f"fallback, {_fallback_kind(reason)}" + (f": {_short(tail, 70)}" if tail and tail != "''" else "")
    return _short({k: v for k, v in result.items() if k != "stub"})


def _miss_cause(r):
    if "same" not in r:
        return "not compared (no llama-server)"
    if r["same"]:
        return "the model's answer: llama-server answers the same for the same prompt"
    return f"ours: {r['cause']} ({'; '.join(r['notes'])})"


def time_split(records):
    """Where the steps' time went on each side: the prompt (ours: the prompt line's seconds, the
    retry's included; llama-server: `timings.prompt_ms`) and the rest of the request (the answer)."""
    ours_wall = sum(r["wall"] for r in records)
    ours_prompt = sum(r["log"].get("prompt_s", 0.0) for r in records)
    ls = [r["llama_server"] for r in records]
    ls_wall = sum(x["wall"] for x in ls)
    ls_prompt = sum(x["prompt_s"] for x in ls)
    ours_rest, ls_rest = ours_wall - ours_prompt, ls_wall - ls_prompt
    rows = ["| | requests s | prompt s | prompt tokens evaluated | the rest s (answer) | answer tokens |",
            "|---|---:|---:|---:|---:|---:|",
            f"| ours | {ours_wall:.1f} | {ours_prompt:.1f} | {sum(r['log'].get('evaluated', 0) for r in records):,} | "
            f"{ours_rest:.1f} | {sum(r['log'].get('generated', 0) for r in records):,} |",
            f"| llama-server | {ls_wall:.1f} | {ls_prompt:.1f} | {sum(x['evaluated'] for x in ls):,} | "
            f"{ls_rest:.1f} | {sum(x['generated'] for x in ls):,} |"]
    bound = ours_prompt / ls_wall if ls_wall > 0 else 0.0
    return ["Where the time went (every step, both sides):", ""] + rows + [
        "", f"Ours / llama-server: {ours_wall / ls_wall:.2f} over the steps; our prompts alone are "
        f"{bound:.2f} of llama-server's whole time, the least the ratio could be with answers that cost nothing.", ""]


def brain_section(label, records, compared):
    n = len(records)
    lines = [f"## decide_action: {label}", ""]
    walls = [r["wall"] for r in records]
    row = ["steps", "element", "action kind", "value typed or chosen", "need_vision (model)", "fallback",
           "s/step ours (median / p90)"]
    vals = [str(n), pct(sum(r["element"] for r in records), n), pct(sum(r["action_kind"] for r in records), n),
            pct(sum(bool(r["value"]) for r in records), sum(r["value"] is not None for r in records)),
            pct(sum(r["kind"] == "need_vision" for r in records), n),
            pct(sum(r["kind"] == "fallback" for r in records), n), _t(walls)]
    if compared:
        ls = [r["llama_server"]["wall"] for r in records]
        ratios = [r["wall"] / r["llama_server"]["wall"] for r in records if r["llama_server"]["wall"] > 0]
        row += ["s/step llama-server (median / p90)", "ours / llama-server (median of steps)",
                "llama-server's element"]
        vals += [_t(ls), f"{statistics.median(ratios):.2f}" if ratios else "-",
                 pct(sum(r["llama_server"]["element"] for r in records), n)]
    lines += ["| " + " | ".join(row) + " |", "|" + "---|" * len(row), "| " + " | ".join(vals) + " |", ""]
    lines += ["By kind of page (a page may be of several kinds):", "", "| kind | steps | element | need_vision | fallback |",
              "|---|---|---|---|---|"]
    kinds = sorted({k for r in records for k in r["kinds"]})
    for kind in kinds:
        rs = [r for r in records if kind in r["kinds"]]
        lines.append(f"| {kind} | {len(rs)} | {pct(sum(r['element'] for r in rs), len(rs))} | "
                     f"{pct(sum(r['kind'] == 'need_vision' for r in rs), len(rs))} | "
                     f"{pct(sum(r['kind'] == 'fallback' for r in rs), len(rs))} |")
    lines.append("")
    gen = [r["log"].get("generated", 0) for r in records]
    lines += [f"Answer tokens per step: median {statistics.median(gen):.0f}, most {max(gen)}; "
              f"{sum(g >= 2048 for g in gen)} steps hit the limit of 2048; "
              f"{sum(r['log']['retried'] for r in records)} retried; "
              f"{sum(r['log']['repaired'] for r in records)} repaired.", ""]
    if compared and all("prompt_s" in r["llama_server"] for r in records):
        lines += time_split(records)
    if compared:
        eq_prompt = sum(r["log"].get("prompt") == r["llama_server"]["prompt"] for r in records)
        same = sum(r["same"] for r in records)
        lines += [f"Against llama-server on the same prompt text: prompt tokens equal in {eq_prompt}/{n} steps; "
                  f"the sidecar's result is the one llama-server's answer gives (through the reference reading "
                  f"of `reference.py`) in {same}/{n} steps.", ""]
        diffs = [r for r in records if not r["same"]]
        if diffs:
            lines += ["Differences:", "", "| page | task | cause | notes |", "|---|---|---|---|"]
            for r in diffs:
                lines.append(f"| {r['page']} | {r['task']} | {r['cause']} | {_short('; '.join(r['notes']), 200)} |")
            lines.append("")
    kinds = {}
    for r in records:
        if r["element"]:
            what = "the expected element"
        elif r["kind"] == "fallback":
            what = "fallback: " + _fallback_kind(r["result"]["reason"])
        elif r["kind"] == "need_vision":
            what = "need_vision, chosen by the model"
        elif r["expect"] is not None and r["index"] == r["expected_index"]:
            what = "the expected element"
        else:
            what = "an object acting on another element, or another action"
        kinds[what] = kinds.get(what, 0) + 1
    lines += ["What the answers hold:", "", "| answer | steps |", "|---|---|"]
    lines += [f"| {k} | {v} |" for k, v in sorted(kinds.items(), key=lambda kv: -kv[1])] + [""]
    misses = [r for r in records if not r["element"]]
    lines += [f"Misses ({len(misses)} of {n}): the expected element, the answer, and the cause.", "",
              "| page | task | expected | answer | cause |", "|---|---|---|---|---|"]
    for r in misses:
        expected = f"{r['action']} [{r['expected_index']}]" if r["expect"] else r["action"]
        lines.append(f"| {r['page']} | {r['task']} | {expected} | {_answer(r)} | {_miss_cause(r)} |")
    lines.append("")
    return lines


def methods_section(records, compared):
    lines = ["## score_job, analyze_cv and run_prompt on the same model", "",
             "No expected answers here: each result against the one llama-server's answer for the same prompt gives.",
             "", "| step | result | tokens (prompt + answer) | s ours | s llama-server | same as llama-server's |",
             "|---|---|---|---|---|---|"]
    for r in records:
        ls = r.get("llama_server", {})
        same = ("yes" if r["same"] else f"no: {r['cause']}") if compared else "-"
        if compared and r["notes"]:
            same += " (" + "; ".join(r["notes"]) + ")"
        lines.append(f"| {r['name']} | {_short(r['result'], 80)} | {r['log'].get('prompt')} + "
                     f"{r['log'].get('generated')} | {r['wall']:.2f} | "
                     f"{ls['wall']:.2f} | {same} |" if compared else
                     f"| {r['name']} | {_short(r['result'], 80)} | {r['log'].get('prompt')} + "
                     f"{r['log'].get('generated')} | {r['wall']:.2f} | - | - |")
    lines.append("")
    return lines


def vision_section(title, records, oracle):
    lines = [f"## {title}", ""]
    if oracle:
        lines += ["The oracle check of our mapping, not a model's accuracy: each step's model is scripted to "
                  "answer the expected element's centre on the 0-999 scale.", ""]
    viewports = sorted({r["viewport"] for r in records})
    row = ["viewport", "steps", "ground inside the box", "predict_action inside the box", "s/call (median / p90)"]
    compared = any("same" in r["ground"] for r in records)
    if compared:
        row += ["prompt tokens equal to llama-server's", "same result as llama-server's answer"]
    if oracle:
        row += ["largest distance of a point from the scripted one"]
    lines += ["| " + " | ".join(row) + " |", "|" + "---|" * len(row)]
    for v in viewports:
        rs = [r for r in records if r["viewport"] == v]
        n = len(rs)
        vals = [v, str(n), pct(sum(r["ground"]["hit"] for r in rs), n),
                pct(sum(r["predict_action"]["hit"] for r in rs), n),
                _t([r[m]["wall"] for r in rs for m in ("ground", "predict_action")])]
        if compared:
            vals += [pct(sum(r[m]["prompt"] == r[m]["llama_server"]["prompt"] for r in rs
                             for m in ("ground", "predict_action")), 2 * n),
                     pct(sum(r[m]["same"] for r in rs for m in ("ground", "predict_action")), 2 * n)]
        if oracle:
            far = 0.0
            for r in rs:
                sx, sy = r["oracle"][0] / 999, r["oracle"][1] / 999
                for m in ("ground", "predict_action"):
                    if r[m]["point"] is not None:
                        far = max(far, abs(r[m]["point"][0] - sx), abs(r[m]["point"][1] - sy))
            vals.append(f"{far:.1e} of the width or height")
        lines.append("| " + " | ".join(vals) + " |")
    lines.append("")
    own = [r["predict_action"].get("own_reading_same") for r in records if "own_reading_same" in r["predict_action"]]
    lines += [f"predict_action's record equals the reference reading of its own raw answer in "
              f"{sum(bool(x) for x in own)}/{len(own)} calls.", ""]
    misses = [(r, m) for r in records for m in ("ground", "predict_action") if not r[m]["hit"]]
    if misses:
        lines += ["Misses:", "", "| page | task | viewport | method | answer | cause |", "|---|---|---|---|---|---|"]
        for r, m in misses:
            e = r[m]
            answer = e["result"] if e["result"] else e["error"]
            cause = ("not compared" if "same" not in e else
                     "the model's answer: llama-server answers the same" if e["same"] else f"ours: {e['cause']}")
            lines.append(f"| {r['page']} | {r['task']} | {r['viewport']} | {m} | {_short(answer)} | {cause} |")
        lines.append("")
    diffs = [(r, m) for r in records for m in ("ground", "predict_action") if "same" in r[m] and not r[m]["same"]]
    if diffs:
        lines += ["Differences from llama-server:", "", "| page | task | viewport | method | cause | notes |",
                  "|---|---|---|---|---|---|"]
        for r, m in diffs:
            lines.append(f"| {r['page']} | {r['task']} | {r['viewport']} | {m} | {r[m]['cause']} | "
                         f"{_short('; '.join(r[m]['notes']), 200)} |")
        lines.append("")
    return lines


def document(run):
    lines = ["# Quality benchmark results", "", run["machine"], "", f"Pages {run['pages']}, tasks {run['steps']}; "
             f"the run took {run['seconds'] / 60:.1f} minutes.", ""]
    if "brain" in run:
        if run["compared"] and "peer" in run:
            lines += [f"The brain's steps are compared with {run['peer']} (llama-server).", ""]
        lines += brain_section(run["brain_label"], run["brain"], run["compared"])
    if "methods" in run:
        lines += methods_section(run["methods"], run["compared"])
    if "vision" in run:
        lines += vision_section(f"Vision grounding: {run['vision_label']}", run["vision"], False)
    if "oracle" in run:
        lines += vision_section("Vision grounding: the oracle check of our mapping", run["oracle"], True)
    return "\n".join(lines) + "\n"
