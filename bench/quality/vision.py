"""Vision grounding on the page set: for each task with an element, at desktop and phone size,
`ground` (the host's instruction naming the element) and `predict_action` (the task) on the
screenshot; a point counts when it lands inside the element's box (or its label's, which acts on
the element), the normalised point times the screenshot's size against the box in screenshot
pixels.

Two ways to run it:
- on a vision model (`run_model`): one vision-sidecar for the run, a `reset` before each call so
  that every call sees no history, and llama-server beside it on the same prompt text (the
  instruction, then the screenshot at the <__media__> marker), whose answer is read by the
  reference parser and compared with the sidecar's record;
- the oracle (`run_oracle`): no model of ours points anywhere yet, so for each step a generated
  model (make-test-models vision) is scripted to answer the centre of the expected element on
  the 0-999 scale in the tool-call format the parser reads. It checks our side only: the
  screenshot reaches the model, the answer is parsed, the point is mapped back onto the page.
  Its figures are not a model's accuracy.
"""
import json
import os
import shutil
import statistics
import subprocess

from serving.contenders import LLAMA_SERVER_SAME, OURS, start
from serving.process import log
from serving.workload import Request, chatml

from quality import reference

MAX_TOKENS, STOP = 1024, ["</tool_call>"]


def instructions(task, prompts):
    v = prompts["vision"]
    return {"ground": v["ground"].format(task=task.task, target=task.target),
            "predict_action": v["predict_action"].format(task=task.task, target=task.target)}


def inside(point, rendered):
    """Whether a normalised point lands on the expected element: (hit, x, y) with x, y the point
    in screenshot pixels."""
    w, h = rendered.data["screenshot"]["width"], rendered.data["screenshot"]["height"]
    x, y = point[0] * w, point[1] * h
    for b in (rendered.expected["box"], rendered.expected["label_box"]):
        if b is None:
            continue
        s = b["screen"]
        if s["x"] <= x <= s["x"] + s["width"] and s["y"] <= y <= s["y"] + s["height"]:
            return True, x, y
    return False, x, y


def oracle_point(rendered):
    """The centre of the expected element on the model's 0-999 scale."""
    s = rendered.expected["box"]["screen"]
    w, h = rendered.data["screenshot"]["width"], rendered.data["screenshot"]["height"]
    return round((s["x"] + s["width"] / 2) / w * reference.SCALE), round((s["y"] + s["height"] / 2) / h * reference.SCALE)


def oracle_answer(point):
    return ("<thinking>The element to act on is here.</thinking>\n"
            f'<tool_call>\n{{"name": "mobile_use", "arguments": {{"action": "click", "coordinate": [{point[0]}, '
            f"{point[1]}]}}}}\n</tool_call>")


def write_oracle_model(tool, folder, point):
    """Writes the oracle model of `point`; returns the point it answers. The scripted model
    cannot follow the same three tokens two ways (x and y ending in the same three digits), so
    such a point moves by one step of the scale."""
    for dx, dy in ((0, 0), (0, 1), (0, -1), (1, 0), (-1, 0), (1, 1)):
        p = (point[0] + dx, point[1] + dy)
        shutil.rmtree(folder, ignore_errors=True)
        done = subprocess.run([tool, "vision", folder, "--answer", oracle_answer(p)], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
        if done.returncode == 0:
            return p
    raise RuntimeError(f"no oracle model for {point}: {done.stderr.strip()}")


def _call(sidecar, method, params):
    """One request: (result or None, error or None, wall seconds)."""
    sidecar.log.drain()
    response, wall = sidecar.exchange(method, params)
    return response.get("result"), response.get("error"), wall


def _prompt_tokens(sidecar):
    lines = sidecar.log.until(r"^\[sidecar\] Inference: ", 30, 0.1)
    for _, line in lines:
        if line.startswith("[sidecar] Inference: "):
            return int(line.split("tokens: ")[1].split("p+")[0])
    return None


def _step(sidecar, server, task, rendered, prompts, viewport):
    """ground and predict_action on one screenshot: the step's record."""
    image = rendered.screenshot_base64()
    system = prompts["vision"]["system_prompt"]
    rec = {"viewport": viewport}
    for method, instruction in instructions(task, prompts).items():
        _call(sidecar, "reset", {})
        params = {"instruction": instruction, "screenshot_base64": image, "system_prompt": system}
        if method == "ground":
            # ground answers the point only; the same prediction as predict_action gives the
            # record (raw answer) to trace: ground is predict_action's point (docs/protocol.md 5.4).
            result, error, wall = _call(sidecar, "ground", params)
            tokens = _prompt_tokens(sidecar)
            point = [result["x"], result["y"]] if result and result.get("confidence") == 1.0 else None
        else:
            result, error, wall = _call(sidecar, "predict_action", params)
            tokens = _prompt_tokens(sidecar)
            point = result.get("coordinates") if result else None
        entry = {"result": result, "error": error, "wall": wall, "prompt": tokens, "point": point}
        if point is not None:
            entry["hit"], entry["x"], entry["y"] = inside(point, rendered)
        else:
            entry["hit"] = False
        if method == "predict_action" and result:
            # Our own record against the reference reading of our own raw answer.
            try:
                expected = reference.parse_action(result["raw_response"])
                entry["own_reading_same"] = all(result[k] == expected[k] for k in expected)
            except reference.NoAction as e:
                entry["own_reading_same"] = False
                entry["own_reading_error"] = str(e)
        if server is not None:
            ls = server.request(Request(method, params, chatml(system, instruction + "<__media__>", thinking=True), MAX_TOKENS,
                                        stop=STOP, image=image))
            entry["llama_server"] = {"answer": ls["answer"], "prompt": ls["prompt"], "generated": ls["generated"],
                                     "wall": ls["wall"]}
            entry["same"], entry["cause"], entry["notes"] = _trace(method, result, error, tokens, ls)
        rec[method] = entry
    return rec


def _trace(method, result, error, tokens, ls):
    """Our answer against llama-server's for the same prompt, as brain.trace does."""
    if tokens != ls["prompt"]:
        return False, "framing", [f"prompt tokens {tokens} (ours) against {ls['prompt']} (llama-server)"]
    try:
        expected = reference.parse_action(ls["answer"])
    except reference.NoAction as e:
        expected_error = str(e)
        ours_error = (error or {}).get("message")
        if ours_error == expected_error:
            return True, None, []
        # The same refusal of another text: the two answers differ, not the reading.
        same_refusal = ours_error is not None and ours_error.split(":", 1)[0] == expected_error.split(":", 1)[0]
        return False, ("engine" if result or same_refusal else "parsing"), [
            f"llama-server's answer: {expected_error[:160]}; ours: {ours_error or 'a result'}"]
    if method == "ground":
        point = expected["coordinates"]
        ref = {"x": point[0], "y": point[1], "confidence": 1.0, "stub": False} if point else \
            {"x": 0.5, "y": 0.3, "confidence": 0.0, "stub": True}
        if result == ref:
            return True, None, []
        return False, "mapping", [f"reference {ref}, ours {result}"]
    if result is None:
        return False, "parsing", [f"ours failed: {error}"]
    if result["raw_response"] != ls["answer"]:
        return False, "engine", ["answer texts differ"]
    expected["stub"] = False
    if result != expected:
        return False, "parsing", [f"reference {json.dumps(expected)[:200]}"]
    return True, None, []


def run_model(steps, rendered, prompts, sidecar, server, viewports, progress=True):
    """Every step with an element, at each viewport, on one vision model."""
    records, by_page = [], {}
    for page, k, task in steps:
        if task.expect is not None:
            by_page.setdefault(page.id, []).append((page, k, task))
    for n, (page_id, page_steps) in enumerate(by_page.items(), 1):
        page_records = []
        for page, k, task in page_steps:
            for viewport in viewports:
                rec = _step(sidecar, server, task, rendered[(page.id, k, viewport)], prompts, viewport)
                rec.update(page=page.id, task=k, kinds=page.kinds)
                page_records.append(rec)
        records += page_records
        if progress:
            _progress("vision", n, len(by_page), page_id, page_records)
    return records


def _progress(what, n, total, page_id, recs):
    g = sum(r["ground"]["hit"] for r in recs)
    p = sum(r["predict_action"]["hit"] for r in recs)
    t = statistics.median(r["ground"]["wall"] for r in recs)
    line = f"{what} page {n}/{total} {page_id}: ground {g}/{len(recs)}, predict_action {p}/{len(recs)}, {t:.2f} s/call"
    if any("same" in r["ground"] for r in recs):
        d = sum(not r[m]["same"] for r in recs for m in ("ground", "predict_action"))
        line += f", differences {d}"
    log(line)


def run_oracle(steps, rendered, prompts, args, viewports, compare=True, progress=True):
    """The oracle: a model scripted per step and viewport to answer the expected element's
    centre; a vision-sidecar (and llama-server, when `compare`) on each."""
    records, by_page = [], {}
    for page, k, task in steps:
        if task.expect is not None:
            by_page.setdefault(page.id, []).append((page, k, task))
    tool = os.path.join(args.bin_dir, "make-test-models")
    folder = os.path.join(args.work, "oracle-model")
    for n, (page_id, page_steps) in enumerate(by_page.items(), 1):
        page_records = []
        for page, k, task in page_steps:
            for viewport in viewports:
                r = rendered[(page.id, k, viewport)]
                point = write_oracle_model(tool, folder, oracle_point(r))
                files = (os.path.join(folder, "qwen3vl-test.gguf"), os.path.join(folder, "mmproj-qwen3vl-test.gguf"))
                sidecar = start(OURS, files, args)
                server = start(LLAMA_SERVER_SAME, files, args) if compare else None
                try:
                    rec = _step(sidecar, server, task, r, prompts, viewport)
                finally:
                    sidecar.close()
                    if server is not None:
                        server.close()
                rec.update(page=page.id, task=k, kinds=page.kinds, oracle=list(point))
                page_records.append(rec)
        records += page_records
        if progress:
            _progress("vision oracle", n, len(by_page), page_id, page_records)
    shutil.rmtree(folder, ignore_errors=True)
    return records
