#!/usr/bin/env python3
"""brain-sidecar on a real model from the Hugging Face hub (scripts/get-models.sh), through the
real binary over its pipes: each method on what a host sends (tests/models/host_requests.json)
gives a well-formed result that is not a fallback, the methods taking turns give the answers a
fresh process gives byte for byte, and a cancel stops an answer in the middle.

What a correct answer must satisfy is asserted, never a model's words. A model marked
`pipeline_only` in its model.json (too small to answer reliably) may fall back, or answer an
object that does not follow the host's forms; a fallback must then be the model's: the text it
names is no JSON object for Python's own reader either.

usage: brain_test.py BIN_DIR MODEL_DIR
"""
import json
import os
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench"))

from serving.sidecar import PROMPT_LINE, TIMING_LINE, Sidecar  # noqa: E402

BIN_DIR = MODEL_DIR = ""
with open(os.path.join(HERE, "host_requests.json")) as f:
    HOST = json.load(f)


def model_info():
    with open(os.path.join(MODEL_DIR, "model.json")) as f:
        return json.load(f)


def start(**env):
    return Sidecar(os.path.join(BIN_DIR, "brain-sidecar"), os.path.join(MODEL_DIR, "model.gguf"),
                   env=dict({"SIDECARS_LOG_PROMPT": "1"}, **env))


def decide_params(step=0):
    """The form of host_requests.json, at its first step or, for step 1, once the e-mail is in."""
    d = HOST["decide_action"]
    params = {k: d[k] for k in ("task", "page_elements", "profile", "history", "system_prompt")}
    if step:
        params["page_elements"] = params["page_elements"].replace(
            'name="email" placeholder="E-mail" value=""', 'name="email" placeholder="E-mail" value="ada@example.com"')
        params["history"] = params["history"] + ["type(2, ada@example.com)"]
    return params


def requests_of_a_session():
    """The methods taking turns, as a host's session has them: a step on a form, a score, the
    CV, an extraction, the form's next step, another score."""
    return [("decide_action", decide_params(0)), ("score_job", HOST["score_job"]), ("analyze_cv", HOST["analyze_cv"]),
            ("run_prompt", HOST["run_prompt"]), ("decide_action", decide_params(1)), ("score_job", HOST["score_job"])]


def exchange(sidecar, request_id, method, params):
    """One request; the response line as the sidecar wrote it."""
    sidecar.send({"jsonrpc": "2.0", "id": request_id, "method": method, "params": params})
    line = sidecar.receive()
    if not line:
        raise AssertionError(f"{method}: the sidecar ended (status {sidecar.proc.wait()})")
    return line.rstrip("\n")


FALLBACK_CANDIDATE = re.compile(r"^(?:Brain output parse error: |Parse error: )?Invalid JSON: .* in: '(.*)'$", re.S)


class RealModelMethods(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.info = model_info()
        cls.sidecar = start()

    @classmethod
    def tearDownClass(cls):
        cls.sidecar.close()

    def result(self, method, params):
        response = json.loads(exchange(self.sidecar, 1, method, params))
        self.assertIn("result", response, response)
        return response["result"]

    def assert_models_own_fallback(self, message):
        """A fallback is allowed for a pipeline-only model when Python's reader also finds no
        JSON object in what the message quotes."""
        self.assertTrue(self.info["pipeline_only"], f"a fallback from {self.info['name']}: {message}")
        m = FALLBACK_CANDIDATE.match(message)
        if m and m.group(1):
            candidate = m.group(1).encode().decode("unicode_escape")
            with self.assertRaises(ValueError, msg=f"our reader refused what Python reads: {candidate!r}"):
                json.loads(candidate)

    def test_decide_action_acts_on_an_element_of_the_page(self):
        result = self.result("decide_action", decide_params(0))
        self.assertIs(result["stub"], False)
        action = result["action"]
        self.assertIsInstance(action, str)
        if action == "need_vision" and result.get("reason", "").startswith("Brain output"):
            return self.assert_models_own_fallback(result["reason"])
        if self.info["pipeline_only"]:
            return  # the object came through whole; whether it follows the host's forms is the model's
        self.assertIn(action, ["click", "type", "select", "done", "need_vision", "scroll", "upload", "check"], result)
        if action in ("click", "type", "select", "check", "upload"):
            index = result["params"]["index"]
            self.assertIsInstance(index, int, result)
            self.assertIn(index, HOST["decide_action"]["element_indexes"], result)
        if action == "type":
            self.assertIsInstance(result["params"]["text"], str, result)
            self.assertTrue(result["params"]["text"], result)

    def test_score_job_gives_a_score_and_a_reason(self):
        result = self.result("score_job", HOST["score_job"])
        self.assertEqual(list(result), ["score", "reason"])
        self.assertIsInstance(result["score"], (int, float))
        self.assertGreaterEqual(result["score"], 0)
        self.assertLessEqual(result["score"], 100)
        if isinstance(result["reason"], str) and result["reason"].startswith("Parse error: "):
            return self.assert_models_own_fallback(result["reason"])
        self.assertIsInstance(result["reason"], str)
        self.assertTrue(result["reason"].strip())

    def test_analyze_cv_gives_a_summary_and_rules(self):
        result = self.result("analyze_cv", HOST["analyze_cv"])
        self.assertEqual(list(result), ["summary", "auto_fill_rules"])
        if result == {"summary": "", "auto_fill_rules": []}:
            return self.assert_models_own_fallback("analyze_cv gave the empty result")
        self.assertIsInstance(result["summary"], str)
        self.assertTrue(result["summary"].strip())
        self.assertTrue(result["auto_fill_rules"])
        for rule in result["auto_fill_rules"]:
            self.assertEqual(list(rule), ["key", "value"])
            self.assertTrue(rule["key"] and rule["value"], rule)

    def test_run_prompt_gives_an_object(self):
        result = self.result("run_prompt", HOST["run_prompt"])
        if "error" in result:
            return self.assert_models_own_fallback(result["error"])
        self.assertEqual(list(result), ["result"])
        self.assertIsInstance(result["result"], dict)
        self.assertTrue(result["result"])


class KeptPromptsOnRealWeights(unittest.TestCase):
    def test_the_methods_taking_turns_answer_as_a_fresh_process_does(self):
        session = requests_of_a_session()
        warm = start()
        warm_lines, restored = [], []
        try:
            for i, (method, params) in enumerate(session, 1):
                warm_lines.append(exchange(warm, i, method, params))
                # The log lines of a request come before its response; the reader may lag a little.
                log = warm.log.until(TIMING_LINE.pattern, 10, 0.05)
                prompts = [m for _, line in log if (m := PROMPT_LINE.match(line))]
                restored.append(int(prompts[0].group(8) or 0) if prompts else None)
        finally:
            warm.close()
        # The second step on the form comes back from what was kept of the first.
        self.assertGreater(restored[4] or 0, 0, restored)
        for i, (method, params) in enumerate(session, 1):
            with self.subTest(request=i, method=method):
                cold = start()
                try:
                    self.assertEqual(warm_lines[i - 1], exchange(cold, i, method, params))
                finally:
                    cold.close()


class ThreadCounts(unittest.TestCase):
    def test_the_session_answers_the_same_on_any_thread_count(self):
        """The session's responses, answers and prompt logits on one thread, on three, and with the
        count following the free cores (the default; here with a busy process beside it on one of
        three CPUs, so that the count changes within calls) are one and the same."""
        session = requests_of_a_session()

        def answers(threads, busy=False):
            cpus = sorted(os.sched_getaffinity(0))[:3]
            spinner = None
            before = os.sched_getaffinity(0)
            os.sched_setaffinity(0, cpus)  # the sidecar inherits it
            try:
                if busy:
                    spinner = subprocess.Popen([sys.executable, "-c", "while True: pass"],
                                               preexec_fn=lambda: os.sched_setaffinity(0, {cpus[-1]}))
                sidecar = start(SIDECARS_THREADS=threads)
            finally:
                os.sched_setaffinity(0, before)
            seen = []
            try:
                for i, (method, params) in enumerate(session, 1):
                    seen.append(exchange(sidecar, i, method, params))
                    log = sidecar.log.until(TIMING_LINE.pattern, 10, 0.05)
                    seen += [line.split(", logits ")[-1] for _, line in log if ", logits " in line]
                    seen += [line for _, line in log if " response: " in line]
            finally:
                sidecar.close()
                if spinner:
                    spinner.kill()
                    spinner.wait()
            return seen

        one = answers("1")
        self.assertEqual(answers("3"), one)
        self.assertEqual(answers(None, busy=True), one)


class CancelMidAnswer(unittest.TestCase):
    def test_a_cancel_stops_the_answer_and_the_next_answer_is_a_fresh_processs(self):
        sidecar = start()
        try:
            params = dict(HOST["run_prompt"], workDoneToken="long",
                          page_text="Write every whole number from 1 to 2000 in one JSON array under the member numbers.",
                          max_tokens=4096)
            sidecar.send({"jsonrpc": "2.0", "id": 7, "method": "run_prompt", "params": params})
            cancelled = False
            while True:
                line = sidecar.receive()
                self.assertTrue(line, "the sidecar ended")
                message = json.loads(line)
                if "id" in message:
                    break
                value = message["params"]["value"]
                if not cancelled and value["kind"] == "report" and value["message"] == "answer":
                    sidecar.send({"jsonrpc": "2.0", "method": "$/cancelRequest", "params": {"id": 7}})
                    cancelled = True
            self.assertTrue(cancelled, f"the answer ended before it could be cancelled: {message}")
            self.assertEqual(message, {"jsonrpc": "2.0", "id": 7, "error": {"code": -32800,
                                                                            "message": "Request cancelled"}})
            after = exchange(sidecar, 8, "decide_action", decide_params(0))
        finally:
            sidecar.close()
        self.assertEqual(sidecar.proc.returncode, 0)
        fresh = start()
        try:
            self.assertEqual(after, exchange(fresh, 8, "decide_action", decide_params(0)))
        finally:
            fresh.close()


if __name__ == "__main__":
    BIN_DIR, MODEL_DIR = sys.argv[1], sys.argv[2]
    program = unittest.main(argv=[sys.argv[0], "-v"], exit=False)
    r = program.result
    failed = {getattr(test, "test_case", test).id() for test, _ in r.failures + r.errors}
    print(f"{r.testsRun - len(failed) - len(r.skipped)} passed, {len(failed)} failed, {len(r.skipped)} skipped")
    sys.exit(0 if r.wasSuccessful() else 1)
