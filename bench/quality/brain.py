"""decide_action on the page set: each task's request as the host sends it, answered by
brain-sidecar and, on the same prompt text, by llama-server; each answer scored against the
expected element and traced against llama-server's.

One brain-sidecar process serves the whole run, over real pipes, with SIDECARS_LOG_PROMPT=1 (its
prompt line gives the token counts of every model call, the retry's included); llama-server runs
beside it with the sidecar's engine settings and gets the exact ChatML text the handler builds
(the host's system prompt, then the user message framed as docs/protocol.md 4.2 gives it).
"""
import json
import re
import statistics

from serving.process import log
from serving.workload import Request, chatml

from quality import pages
from quality import reference

SUFFIX = "Respond with ONLY a JSON object. /no_think"
RETRY_SYSTEM = "Output ONLY a JSON object with an 'action' key. No other text."
MAX_TOKENS, RETRY_MAX_TOKENS, RETRY_TEMPERATURE = 2048, 256, 0.6

TIMING = re.compile(r"^\[sidecar\] Brain inference: ([0-9.]+)s \| tokens: (\d+)p\+(\d+)c \| finish=(\w*)")
PROMPT = re.compile(r"^\[sidecar\] Prompt: (\d+) tokens, (\d+) reused, (\d+) evaluated in ([0-9.]+)s")
RESPONSE = re.compile(r"^\[sidecar\] Brain response: (.*)$")
RETRY_RESPONSE = re.compile(r"^\[sidecar\] Brain retry response: (.*)$")
RETRIED = "[sidecar] Brain stuck in thinking (hit max_tokens). Retrying with forced JSON..."
REPAIRED = "[sidecar] Repaired malformed JSON from brain output"


def user_message(task, profile, page_elements, history):
    """The handler's user message (docs/protocol.md 4.2) for text values."""
    text = f"Task: {task}\n\n"
    if profile:
        text += f"User Profile:\n{profile}\n\n"
    text += f"Page Elements:\n{page_elements}\n\n"
    if history:
        text += f"Previous Actions:\n{history}\n\n"
    return text + SUFFIX


def request(page, task, rendered, system_prompt):
    """The host's decide_action request for a task, and the prompt llama-server gets."""
    history = pages.history_text(page, task, rendered.elements)
    params = {"page_elements": rendered.text, "task": task.task, "system_prompt": system_prompt,
              "profile": pages.PROFILE}
    if history:
        params["history"] = history
    user = user_message(task.task, pages.PROFILE, rendered.text, history)
    return Request("decide_action", params, chatml(system_prompt, user), MAX_TOKENS), user


def _index(value):
    """An element index as the model wrote it: an integer, or a text of digits (possibly in brackets)."""
    if isinstance(value, bool):
        return None
    if isinstance(value, int):
        return value
    if isinstance(value, float) and value.is_integer():
        return int(value)
    if isinstance(value, str):
        m = re.fullmatch(r"\s*\[?\s*(\d+)\s*\]?\s*", value)
        return int(m.group(1)) if m else None
    return None


def score(result, task, rendered):
    """What the answer did: its kind (action, need_vision, fallback), whether it acts on the
    expected element, whether its action kind and value are the expected ones."""
    action = result.get("action")
    reason = result.get("reason")
    if action == "need_vision" and set(result) == {"action", "reason", "stub"} and isinstance(reason, str) and (
            reason.startswith(reference.PARSE_ERROR) or reason == "Brain output missing 'action' field"):
        kind = "fallback"
    elif action == "need_vision":
        kind = "need_vision"
    else:
        kind = "action"
    params = result.get("params") if isinstance(result.get("params"), dict) else {}
    index = _index(params.get("index"))
    if task.expect is None:
        element = kind == "action" and action == task.action
    else:
        element = kind == "action" and index is not None and index == rendered.expected["index"]
    same_kind = isinstance(action, str) and action.lower() == task.action
    value = None
    if task.value is not None and element:
        given = params.get({"type": "text", "select": "option", "upload": "file"}.get(task.action, ""), "")
        value = isinstance(given, str) and given.strip().casefold() == task.value.casefold()
    return {"kind": kind, "element": element, "action_kind": same_kind, "value": value, "index": index}


def _our_lines(lines):
    """What the sidecar's log says of one decide_action request."""
    out = {"calls": [], "response": None, "retry_response": None, "retried": False, "repaired": False,
           "evaluated": 0, "prompt_s": 0.0}
    for line in lines:
        m = PROMPT.match(line)
        if m:
            out["calls"].append(int(m.group(1)))
            out["evaluated"] += int(m.group(3))
            out["prompt_s"] += float(m.group(4))
        m = TIMING.match(line)
        if m:
            out.update(seconds=float(m.group(1)), prompt=int(m.group(2)), generated=int(m.group(3)),
                       finish=m.group(4))
        m = RESPONSE.match(line)
        if m:
            out["response"] = m.group(1)
        m = RETRY_RESPONSE.match(line)
        if m:
            out["retry_response"] = m.group(1)
        out["retried"] |= line == RETRIED
        out["repaired"] |= line == REPAIRED
    return out


def ask_ours(sidecar, req):
    """One decide_action on our sidecar: (result, wall seconds, what its log said)."""
    sidecar.log.drain()
    response, wall = sidecar.call(req.method, req.params)
    lines = [line for _, line in sidecar.log.until(TIMING.pattern, 30, 0.2)]
    return response["result"], wall, _our_lines(lines)


def trace(ours, ls, ours_log, retry_ls):
    """Where our answer stands against llama-server's for the same prompt.

    Returns (same, cause, notes): `same` whether the sidecar's result is the one llama-server's
    answer gives through the reference reading; `cause` of a difference, "framing" (the prompts
    differ), "engine" (the same prompt, another answer text), "parsing" (the same answer text,
    another result) or None; notes for the report."""
    notes = []
    if ours_log.get("prompt") != ls["prompt"]:
        return False, "framing", [f"prompt tokens {ours_log.get('prompt')} (ours) against {ls['prompt']} "
                                  "(llama-server)"]
    text_same = reference.same_answer(ours_log.get("response"), ours_log.get("generated"), ls["answer"],
                                      ls["generated"], opening='{"action"')
    if not text_same:
        notes.append(f"answer differs: {ours_log.get('generated')} against {ls['generated']} tokens; "
                     f"ours {ours_log.get('response', '')[:120]} | llama-server {reference.logged(ls['answer'])[:120]}")
        return False, "engine", notes
    finish = "length" if ls["generated"] >= MAX_TOKENS else "stop"
    ended_sooner = ours_log.get("generated") != ls["generated"]
    if ours_log.get("finish") != finish and not ended_sooner:
        notes.append(f"finish {ours_log.get('finish')} against {finish}")
    if finish == "length" and '{"action"' not in ls["answer"]:
        # The retry samples at temperature 0.6: its text cannot be expected equal; its framing can.
        notes.append("retried at temperature 0.6")
        if not ours_log["retried"]:
            return False, "parsing", notes + ["llama-server's answer calls for the retry; the sidecar made none"]
        if retry_ls and len(ours_log["calls"]) > 1 and ours_log["calls"][1] != retry_ls["prompt"]:
            return False, "framing", notes + [f"retry prompt tokens {ours_log['calls'][1]} against "
                                              f"{retry_ls['prompt']}"]
        own = reference.unquote_logged(ours_log.get("retry_response") or "")
        if own is None:
            return True, None, notes + ["the retry's answer is longer than its log line: its reading not checked"]
        expected, _ = reference.decide_action_result(own)
        return reference.same_result(ours, expected), (None if reference.same_result(ours, expected) else "parsing"), \
            notes
    if ours_log["retried"]:
        return False, "parsing", notes + ["the sidecar retried an answer that does not call for it"]
    expected, how = reference.decide_action_result(ls["answer"])
    if how == "repaired" and not ours_log["repaired"]:
        notes.append("the reference repaired the answer; the sidecar logged no repair")
    if not reference.same_result(ours, expected):
        return False, "parsing", notes + [f"reference result {json.dumps(expected)[:200]}"]
    return True, None, notes


def run(steps, rendered, prompts, sidecar, server, progress=True):
    """Every step on both; returns the list of step records."""
    system = prompts["decide_action"]
    records, by_page = [], {}
    for page, k, task in steps:
        by_page.setdefault(page.id, []).append((page, k, task))
    total_pages = len(by_page)
    for n, (page_id, page_steps) in enumerate(by_page.items(), 1):
        page_records = []
        for page, k, task in page_steps:
            r = rendered[(page.id, k, "desktop")]
            req, user = request(page, task, r, system)
            ours, wall, ours_log = ask_ours(sidecar, req)
            ls = retry_ls = None
            if server is not None:
                ls = server.request(req)
                if ls["generated"] >= MAX_TOKENS and '{"action"' not in ls["answer"]:
                    retry_ls = server.request(Request("decide_action", {}, chatml(RETRY_SYSTEM, user),
                                                      RETRY_MAX_TOKENS, temperature=RETRY_TEMPERATURE))
            rec = {"page": page.id, "task": k, "kinds": page.kinds, "lang": page.lang, "action": task.action,
                   "expect": task.expect, "expected_index": r.expected["index"] if r.expected else None,
                   "result": ours, "wall": wall, "log": ours_log, **score(ours, task, r)}
            if ls is not None:
                same, cause, notes = trace(ours, ls, ours_log, retry_ls)
                ls_result, how = reference.decide_action_result(ls["answer"])
                rec.update(llama_server={"answer": ls["answer"], "prompt": ls["prompt"], "generated": ls["generated"],
                                         "wall": ls["wall"], "evaluated": ls["evaluated"], "prompt_s": ls["prompt_s"],
                                         "generation_s": ls["generation_s"], "result": ls_result, "read_as": how,
                                         **score(ls_result, task, r)},
                           same=same, cause=cause, notes=notes)
                if retry_ls:
                    rec["llama_server_retry"] = {"answer": retry_ls["answer"], "prompt": retry_ls["prompt"]}
            page_records.append(rec)
        records += page_records
        if progress:
            hits = sum(r["element"] for r in page_records)
            nv = sum(r["kind"] == "need_vision" for r in page_records)
            fb = sum(r["kind"] == "fallback" for r in page_records)
            t = statistics.median(r["wall"] for r in page_records)
            line = (f"brain page {n}/{total_pages} {page_id}: element {hits}/{len(page_records)}, need_vision {nv}, "
                    f"fallback {fb}, ours {t:.2f} s/step")
            if server is not None:
                t2 = statistics.median(r["llama_server"]["wall"] for r in page_records)
                diff = sum(not r["same"] for r in page_records)
                line += f", llama-server {t2:.2f} s/step, differences {diff}"
            log(line)
    return records

