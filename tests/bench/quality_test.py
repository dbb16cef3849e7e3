#!/usr/bin/env python3
"""The quality benchmark's own logic: the page set holds what it must, every page renders at
desktop and phone size with every expected element in the host's element list and a box, the
oracle's point lands inside that box (on the real vision sidecar for a few steps, as arithmetic
for all), and the benchmark's reference reading of brain answers gives the result brain-sidecar
gives for the same answer (on generated models scripted to those answers), and its comparison of an
answer ended at its object with llama-server's whole answer.

Rendering needs node, playwright-core (npm ci in bench/quality) and chromium, which
scripts/setup.sh installs; where one is missing, the rendering tests are skipped and say why.

usage: quality_test.py BIN_DIR WORK_DIR
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))

from quality import brain, forms, pages, reference, render, vision  # noqa: E402
from serving.contenders import OURS, start  # noqa: E402


class Args:
    bin_dir, work, threads, llama_server = "", "", 2, None


ARGS = Args()
PROMPTS = json.load(open(os.path.join(os.path.dirname(render.__file__), "prompts.json")))
RENDERED = {}


def rendered():
    """Every task's page at both viewports, rendered once for the tests that need it."""
    if not RENDERED:
        RENDERED.update(render.render_all(pages.steps(), os.path.join(ARGS.work, "quality")))
    return RENDERED


class PageSet(unittest.TestCase):
    def test_the_set_holds_every_kind_of_page(self):
        self.assertGreaterEqual(len(pages.PAGES), 30)
        ids = [p.id for p in pages.PAGES]
        self.assertEqual(len(ids), len(set(ids)))
        kinds = {k for p in pages.PAGES for k in p.kinds}
        for kind in ["text", "select", "radio", "checkbox", "file", "multi-step", "cookie", "modal", "german", "long"]:
            self.assertIn(kind, kinds)
        self.assertTrue(any(p.lang == "de" for p in pages.PAGES))

    def test_every_task_names_an_element_of_its_page(self):
        for page, k, task in pages.steps():
            with self.subTest(page=page.id, task=k):
                keys = forms.keys(page)
                self.assertEqual(len(keys), len(set(keys)))
                self.assertIn(task.action, ["click", "type", "select", "upload", "done"])
                self.assertEqual(task.expect is None, task.action == "done")
                if task.expect is not None:
                    self.assertIn(task.expect, keys)
                    self.assertTrue(task.target)
                for entry in task.history:
                    if not isinstance(entry, str):
                        self.assertIn(entry[1], keys)

    def test_the_prompts_file_has_every_method(self):
        for method in ["decide_action", "score_job", "analyze_cv", "run_prompt"]:
            self.assertIn("JSON", PROMPTS[method])
        for part in ["system_prompt", "ground", "predict_action"]:
            self.assertIn(part, PROMPTS["vision"])


@unittest.skipIf(render.missing(), f"cannot render pages: {render.missing()}")
class Rendering(unittest.TestCase):
    def test_every_expected_element_is_listed_with_a_box_in_view(self):
        for page, k, task in pages.steps():
            for viewport in render.VIEWPORTS:
                with self.subTest(page=page.id, task=k, viewport=viewport):
                    r = rendered()[(page.id, k, viewport)]
                    lines = r.text.split("\n")
                    self.assertEqual(len(lines), len(r.elements))
                    for i, line in enumerate(lines):
                        self.assertTrue(line.startswith(f"[{i}] "), line)
                    self.assertTrue(os.path.getsize(r.screenshot) > 0)
                    if task.expect is None:
                        continue
                    e = r.expected
                    self.assertIsNotNone(e, "the expected element is not in the element list")
                    self.assertEqual(e["selector"], f'[data-qa="{task.expect}"]')
                    self.assertTrue(e["in_viewport"], "the expected element is not in view")
                    self.assertTrue(e["hit_at_centre"], "another element covers the expected one")
                    self.assertGreater(e["box"]["screen"]["width"], 0)
                    scale = r.data["scale"]
                    self.assertAlmostEqual(e["box"]["screen"]["x"], e["box"]["x"] * scale)
                    # The history names elements by their index in this list.
                    history = pages.history_text(page, task, r.elements)
                    self.assertEqual(history.count("\n") + 1 if history else 0, len(task.history))

    def test_the_state_of_a_task_is_in_the_element_list(self):
        r = rendered()[("german-form", 3, "desktop")]
        self.assertIn('name="vorname" label="Vorname *" value="Jane" required', r.text)
        self.assertIn('select name="anrede" label="Anrede" options="Frau|Herr|Divers" value="Frau"', r.text)
        self.assertIn('input type="file" name="lebenslauf" label="Lebenslauf (PDF) *" accept=".pdf" '
                      'value="jane-doe-cv.pdf" required', r.text)
        self.assertIn('input type="checkbox" name="datenschutz" label="Ich habe die Datenschutzerkl\u00e4rung '
                      'gelesen und stimme zu *" checked="false" required', r.text)
        banner = rendered()[("cookie-banner", 0, "desktop")].text
        self.assertIn('button "Reject optional cookies"', banner)
        self.assertNotIn("Reject optional cookies", rendered()[("cookie-banner", 1, "desktop")].text)
        error = rendered()[("email-error", 0, "desktop")].text
        self.assertIn('value="jane.doe@mailbox" required error="Please enter a valid email address."', error)

    def test_the_oracle_point_of_every_step_is_inside_its_box(self):
        for (page_id, k, viewport), r in rendered().items():
            if r.expected is None:
                continue
            with self.subTest(page=page_id, task=k, viewport=viewport):
                x, y = vision.oracle_point(r)
                self.assertTrue(vision.inside((x / 999, y / 999), r)[0])

    def test_the_oracle_on_the_vision_sidecar(self):
        # A check box, a field further down a long form, a cookie banner's button, a modal's icon
        # button, each at both sizes, through ground and predict_action on the real sidecar.
        chosen = [s for s in pages.steps() if (s[0].id, s[1]) in
                  {("consent-privacy", 0), ("long-form", 0), ("cookie-banner", 0), ("modal-close-icon", 0)}]
        records = vision.run_oracle(chosen, rendered(), PROMPTS, ARGS, tuple(render.VIEWPORTS), compare=False,
                                    progress=False)
        self.assertEqual(len(records), 8)
        for r in records:
            for method in ("ground", "predict_action"):
                with self.subTest(page=r["page"], viewport=r["viewport"], method=method):
                    self.assertTrue(r[method]["hit"], r[method])
                    self.assertAlmostEqual(r[method]["point"][0], r["oracle"][0] / 999)
                    self.assertAlmostEqual(r[method]["point"][1], r["oracle"][1] / 999)
            self.assertTrue(r["predict_action"]["own_reading_same"])


class ReferenceReading(unittest.TestCase):
    """The benchmark's reading of a brain answer gives brain-sidecar's result for that answer."""

    ANSWERS = [
        ("an object", '{"action": "click", "params": {"index": 8}, "reason": "submit"}'),
        ("thinking and a fence", '<think>\nThe name field.\n</think>\n\n```json\n{"action": "type", "params": {"index": 4, '
                                 '"text": "Jane"}}\n```'),
        ("a trailing comma", '{"action": "select", "params": {"index": 5, "option": "Germany",},}'),
        ("no object", "I would click the submit button."),
        ("a cut object", '{"action": "click", "params": {"index": 8}'),
        ("no action", '{"index": 8, "reason": "submit"}'),
        ("texts beyond ASCII", '{"action": "type", "params": {"text": "Z\u00fcrich\u00a0caf\u00e9 \u2013 ok"}}'),
        ("NaN and a lone surrogate escape", '{"action": "click", "score": NaN, "s": "\\ud800x"}'),
        ("an integer beyond 64 bits", '{"action": "click", "n": 98765432101234567890}'),
        ("second thoughts after the object", '{"action": "click", "params": {"index": 0}}\nWait, no: I would type '
                                             'Jane into the name field instead.'),
        ("an object before the action's", '{"note": 1} then {"action": "click", "params": {"index": 2}} and more'),
    ]

    def test_each_answer_reads_as_the_sidecar_reads_it(self):
        # Each scripted model carries a whole vocabulary: one at a time, gone once read.
        folder = self.enterContext(tempfile.TemporaryDirectory(dir=ARGS.work))
        tool = os.path.join(ARGS.bin_dir, "make-test-models")
        for name, answer in self.ANSWERS:
            with self.subTest(answer=name):
                model = os.path.join(folder, re.sub(r"\W", "-", name) + ".gguf")
                subprocess.run([tool, "text", model, "--answer", answer], check=True, stdout=subprocess.DEVNULL)
                try:
                    sidecar = start(OURS, (model, None), ARGS)
                    try:
                        params = {"page_elements": "[0] button \"Submit\"", "task": "Apply",
                                  "system_prompt": "Pick."}
                        req = brain.Request("decide_action", params, "", 2048)
                        result, _, said = brain.ask_ours(sidecar, req)
                    finally:
                        sidecar.close()
                finally:
                    os.remove(model)
                expected, how = reference.decide_action_result(answer)
                self.assertTrue(reference.same_result(result, expected), f"{result} against {expected}")
                self.assertEqual(said["repaired"], how == "repaired")
                # The answer as generated: the whole, or where the object has ended, up to there
                # (with the rest of that token); read alone it gives the same result.
                logged = reference.unquote_logged(said["response"])
                self.assertTrue(answer.startswith(logged), logged)
                if logged != answer:
                    self.assertIn("}", logged)
                    self.assertTrue(reference.same_result(reference.decide_action_result(logged)[0], expected))
                    # The benchmark's comparison knows where the sidecar stops: this answer, ended
                    # there, is the whole answer llama-server would write.
                    end = reference.object_end(answer, '{"action"')
                    self.assertIsNotNone(end)
                    self.assertGreaterEqual(len(logged), end)
                    self.assertTrue(reference.same_answer(said["response"], said["generated"], answer,
                                                          said["generated"] + 5, opening='{"action"'))


class SameAnswer(unittest.TestCase):
    """The comparison of an answer the sidecar logged with llama-server's answer to the same prompt."""

    A = '{"a": 1}\nWait: {"b": 2}'

    def test_a_table_of_answers(self):
        q = reference.quoted
        long = '{"a": "' + "x" * 300 + '"} and more'
        cases = [
            ("the whole answer", q(self.A), 9, self.A, 9, {}, True),
            ("ended at the object", q('{"a": 1}'), 3, self.A, 9, {}, True),
            ("ended within the token after the brace", q('{"a": 1}\nWa'), 4, self.A, 9, {}, True),
            ("ended before the object closed", q('{"a": 1'), 3, self.A, 9, {}, False),
            ("another object", q('{"a": 2}'), 3, self.A, 9, {}, False),
            ("more tokens than llama-server's", q('{"a": 1}'), 10, self.A, 9, {}, False),
            ("llama-server's answer holds no whole object", q('{"a"'), 2, '{"a": [1', 5, {}, False),
            ("ended before the opening the retry looks for", q('{"x": 0}'), 3, '{"x": 0} {"action": 1}', 9,
             {"opening": '{"action"'}, False),
            ("ended after it", q('{"x": 0} {"action"'), 6, '{"x": 0} {"action": 1} more', 9,
             {"opening": '{"action"'}, True),
            ("a log line cut short, the same text", q(long[:200]) + "...", 80, long, 90, {}, True),
            ("a log line cut short, another text", q(long[:199] + "y") + "...", 80, long, 90, {}, False),
            ("a log line that always ends in dots", q('{"a": 1}') + "...", 3, self.A, 9, {"dots": True}, True),
            ("the same, another text", q('{"a": 3}') + "...", 3, self.A, 9, {"dots": True}, False),
            ("no answer logged", None, None, self.A, 9, {}, False),
        ]
        for name, logged, generated, answer, theirs, options, expected in cases:
            with self.subTest(case=name):
                self.assertEqual(reference.same_answer(logged, generated, answer, theirs, **options), expected)

    def test_where_the_object_ends(self):
        cases = [
            ('{"a": 1} rest', None, 8),
            ('<think>x</think>```json\n{"a": {"b": 1}}\n```', None, len('<think>x</think>```json\n{"a": {"b": 1}}')),
            ('prose {"a": "}"} rest', None, len('prose {"a": "}')),  # every brace counts, also in a string
            ('{"a": 1', None, None),
            ('{"x": 1} {"action": 2} rest', '{"action"', len('{"x": 1} {"action"')),  # the first object read
            ('{"x": 1} rest', '{"action"', None),
        ]
        for text, opening, end in cases:
            with self.subTest(text=text):
                self.assertEqual(reference.object_end(text, opening), end)


if __name__ == "__main__":
    ARGS.bin_dir, ARGS.work = sys.argv[1], sys.argv[2]
    ARGS.threads = int(os.environ.get("SIDECARS_THREADS", "2"))
    os.makedirs(ARGS.work, exist_ok=True)
    unittest.main(argv=sys.argv[:1], verbosity=2)
