#!/usr/bin/env python3
"""vision-sidecar on a real vision model from the Hugging Face hub (scripts/get-models.sh
vision: a GUI agent, or where the hub serves none a vision-language stand-in), through the real
binary over its pipes, on a job application page (job_form.html) rendered by headless Chromium as
a host renders it (bench/quality/render.mjs): at desktop size (1280x800) and phone size, `ground`
and `predict_action` for "click the Submit application button" and "type into the e-mail field"
answer from the model (a record that is no stub, or, where the model writes no tool call, the
parser's refusal quoting its text); whether the point lands in the element's box as the DOM
reports it is the model's skill, printed and not asserted; the same screenshot again is not
encoded again and gives the same answer; `$/progress` reports through the real image encoder; a
cancel inside an encoder pass is answered at once and the next request answers as a fresh
process does.

The page is rendered whatever the model; the model's tests are skipped, with the reason, where
the hub serves no vision model (MODEL_DIR holds no model.gguf).

usage: vision_test.py BIN_DIR MODEL_DIR WORK_DIR
"""
import base64
import json
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "bench"))

from serving.sidecar import PROMPT_LINE, Sidecar  # noqa: E402

import job_page  # noqa: E402
from job_page import SYSTEM_PROMPT  # noqa: E402

# The test's viewports (job_page.VIEWPORTS): the tablet one is rendered for the cancel alone, a
# screenshot the other tests never encode.
VIEWPORTS = ("desktop", "phone")
# The action parser's refusals of a model's text (an invalid-parameter failure).
PARSER_REFUSALS = ("Could not find tool_call JSON in: ", "Invalid JSON in tool_call: ",
                   "Missing 'action' in tool_call arguments: ", "Unknown action type: ")
STEPS = [("Click the Submit application button", "submit"), ("Type into the e-mail field", "email")]

BIN_DIR = MODEL_DIR = WORK_DIR = ""
RENDERED = {}


def render(viewport, target):
    """The page at a viewport with the target scrolled into view: (elements.json, JPEG bytes)."""
    if (viewport, target) not in RENDERED:
        RENDERED[(viewport, target)] = job_page.render(viewport, target, os.path.join(WORK_DIR, f"{viewport}-{target}"))
    return RENDERED[(viewport, target)]


def box_of(elements, qa):
    return next(e for e in elements["elements"] if e["qa"] == qa)["box"]["screen"]


def inside(x, y, elements, qa):
    """Whether a point given as the sidecar gives it (0..1 of the screenshot) lands in the box."""
    w, h = elements["screenshot"]["width"], elements["screenshot"]["height"]
    b = box_of(elements, qa)
    return b["x"] <= x * w <= b["x"] + b["width"] and b["y"] <= y * h <= b["y"] + b["height"]


class ThePageAsAHostRendersIt(unittest.TestCase):
    def test_each_target_is_in_view_with_a_box_at_both_sizes(self):
        for viewport in VIEWPORTS:
            for _, qa in STEPS:
                with self.subTest(viewport=viewport, target=qa):
                    elements, jpeg = render(viewport, qa)
                    self.assertEqual(jpeg[:2], b"\xff\xd8")
                    entry = next(e for e in elements["elements"] if e["qa"] == qa)
                    self.assertTrue(entry["in_viewport"], entry)
                    self.assertIn(entry["line"], elements["text"])
                    self.assertGreater(entry["box"]["screen"]["width"], 0)


def vision_model():
    return os.path.join(MODEL_DIR, "model.gguf")


@unittest.skipUnless(os.path.exists(os.path.join(sys.argv[2] if len(sys.argv) > 2 else "", "model.gguf")),
                     "the hub serves no vision model (scripts/get-models.sh vision names each name tried)")
class RealVisionModel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sidecar = Sidecar(os.path.join(BIN_DIR, "vision-sidecar"), vision_model(),
                              os.path.join(MODEL_DIR, "mmproj.gguf"), env={"SIDECARS_LOG_PROMPT": "1"})

    @classmethod
    def tearDownClass(cls):
        cls.sidecar.close()

    def call(self, method, params, token=None):
        """One request: (response, the $/progress values that came before it, the Prompt line)."""
        s = self.sidecar
        s.next_id += 1
        s.log.drain()
        if token is not None:
            params = dict(params, workDoneToken=token)
        s.send({"jsonrpc": "2.0", "id": s.next_id, "method": method, "params": params})
        progress = []
        while True:
            line = s.receive()
            self.assertTrue(line, f"the sidecar ended (status {s.proc.poll()})")
            message = json.loads(line)
            if "id" in message:
                break
            progress.append(message["params"]["value"])
        if method == "reset":
            return message, progress, None
        # The log lines of a request come before its response; the reader may lag a little.
        lines = s.log.until(r"^\[sidecar\] Inference: ", 30, 0.05)
        prompt = next((m for _, text in lines if (m := PROMPT_LINE.match(text))), None)
        return message, progress, prompt

    def check_answer(self, response):
        """A record from the model, or the parser's refusal of its text: the record's point, or None."""
        if "error" in response:
            error = response["error"]
            self.assertEqual(error["code"], -32602, response)
            self.assertTrue(error["message"].startswith(PARSER_REFUSALS), response)
            return None
        result = response["result"]
        self.assertIs(result["stub"], False, result)
        point = (result["x"], result["y"]) if "x" in result else result["coordinates"]
        if point is not None:
            self.assertTrue(all(0.0 <= v <= 1.0 for v in point), result)
        return point

    def test_ground_and_predict_action_answer_from_the_model(self):
        for viewport in VIEWPORTS:
            for instruction, qa in STEPS:
                elements, jpeg = render(viewport, qa)
                params = {"instruction": instruction, "screenshot_base64": base64.b64encode(jpeg).decode(),
                          "system_prompt": SYSTEM_PROMPT}
                for method in ("ground", "predict_action"):
                    with self.subTest(viewport=viewport, method=method, target=qa):
                        self.call("reset", {})
                        response, _, _ = self.call(method, params)
                        point = self.check_answer(response)
                        where = ("no point" if point is None else
                                 "inside the box" if inside(*point, elements, qa) else "outside the box")
                        said = response.get("error", {}).get("message", "")[:100]
                        print(f"  {viewport} {method} {qa}: {where} {said}", file=sys.stderr)

    def test_a_cancel_inside_the_encoder_is_answered_at_once(self):
        # A screenshot no other test encodes.
        elements, jpeg = render("tablet", "submit")
        params = {"instruction": STEPS[0][0], "screenshot_base64": base64.b64encode(jpeg).decode(),
                  "system_prompt": SYSTEM_PROMPT}
        s = self.sidecar
        s.next_id += 1
        cancelled_id = s.next_id
        s.send({"jsonrpc": "2.0", "id": cancelled_id, "method": "predict_action_stateless",
                "params": dict(params, workDoneToken="cancelled")})
        cancelled_at = None
        while True:
            line = s.receive()
            self.assertTrue(line, "the sidecar ended")
            message = json.loads(line)
            if "id" in message:
                break
            value = message["params"]["value"]
            if cancelled_at is None and value["kind"] == "report" and value["message"] == "image encoder":
                s.send({"jsonrpc": "2.0", "method": "$/cancelRequest", "params": {"id": cancelled_id}})
                cancelled_at = time.monotonic()
        self.assertIsNotNone(cancelled_at, f"the request ended before its encoder reported: {message}")
        print(f"  cancel answered {time.monotonic() - cancelled_at:.2f}s after it was sent", file=sys.stderr)
        self.assertEqual(message, {"jsonrpc": "2.0", "id": cancelled_id,
                                   "error": {"code": -32800, "message": "Request cancelled"}})
        after, _, _ = self.call("predict_action_stateless", params)
        fresh = Sidecar(os.path.join(BIN_DIR, "vision-sidecar"), vision_model(), os.path.join(MODEL_DIR, "mmproj.gguf"))
        try:
            fresh_answer, _ = fresh.exchange("predict_action_stateless", params)
        finally:
            fresh.close()
        self.assertEqual({k: v for k, v in after.items() if k != "id"},
                         {k: v for k, v in fresh_answer.items() if k != "id"})

    def test_a_screenshot_seen_again_skips_the_encoder_and_answers_the_same(self):
        # The first test of the class (by name): its screenshot has not been encoded before.
        elements, jpeg = render("desktop", "submit")
        params = {"instruction": STEPS[0][0], "screenshot_base64": base64.b64encode(jpeg).decode(),
                  "system_prompt": SYSTEM_PROMPT}
        self.call("reset", {})
        first, progress, _ = self.call("predict_action_stateless", params, token="first")
        again, _, prompt = self.call("predict_action_stateless", params)
        self.check_answer(first)
        self.assertEqual({k: v for k, v in first.items() if k != "id"}, {k: v for k, v in again.items() if k != "id"})
        self.assertIsNotNone(prompt)
        self.assertEqual(prompt.group(5), "0.000", prompt.group(0))  # no time in the encoder
        # The first one went through the encoder, and said so.
        encoder = [v for v in progress if v.get("kind") == "report" and v.get("message") == "image encoder"]
        self.assertTrue(encoder, progress)
        self.assertEqual([v["kind"] for v in progress][0], "begin")
        self.assertEqual(progress[-1], {"kind": "end"})


if __name__ == "__main__":
    BIN_DIR, MODEL_DIR, WORK_DIR = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(WORK_DIR, exist_ok=True)
    program = unittest.main(argv=[sys.argv[0], "-v"], exit=False)
    r = program.result
    failed = {getattr(test, "test_case", test).id() for test, _ in r.failures + r.errors}
    print(f"{r.testsRun - len(failed) - len(r.skipped)} passed, {len(failed)} failed, {len(r.skipped)} skipped")
    sys.exit(0 if r.wasSuccessful() else 1)
