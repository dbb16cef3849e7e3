#!/usr/bin/env python3
"""The serving benchmark's own parts on the real sidecars: its workloads build, its sidecar driver
reads the figures of a request from the log the sidecars write today (a change of the log lines
would otherwise break the benchmark unnoticed), its runner takes turns and its report renders.
llama-server is not here; its driver runs only in the benchmark itself.

usage: serving_test.py BIN_DIR WORK_DIR   (WORK_DIR: where the generated models are kept)
"""
import os
import sys
import unittest
from dataclasses import replace

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))

from serving import contenders, models, report, runner, text, vision  # noqa: E402
from serving.sidecar import Sidecar  # noqa: E402
from serving.workload import Figures, Model, Result, Workload  # noqa: E402


class Args:
    """What the benchmark's command line gives the parts under test."""
    bin_dir, work, size, threads, requests, llama_server = "", "", None, 2, 2, None


ARGS = Args()


def _screens_stub(width, height, seed):
    return f"image-{width}x{height}-{seed}"


class Workloads(unittest.TestCase):
    def test_every_request_gives_llama_server_the_prompt_the_sidecar_builds(self):
        for w in text.WORKLOADS + vision.WORKLOADS:
            for i in range(w.steps or 3):
                with self.subTest(workload=w.name, request=i):
                    req = w.request(i, _screens_stub)
                    self.assertTrue(req.prompt.startswith("<|im_start|>system\n" + req.params["system_prompt"]))
                    self.assertTrue(req.prompt.endswith("<|im_end|>\n<|im_start|>assistant\n"))
                    self.assertEqual(req.prompt.count("<__media__>"), 1 if req.image else 0)
                    self.assertEqual(req.image, req.params.get("screenshot_base64"))

    def test_workload_names_are_unique(self):
        names = [w.name for w in text.WORKLOADS + vision.WORKLOADS]
        self.assertEqual(len(names), len(set(names)))


class SidecarDriver(unittest.TestCase):
    def test_text_figures_cold_then_warm(self):
        files = models.model_files(text.ENGINE_MODEL, ARGS)
        proc = contenders.start(contenders.OURS, files, ARGS)
        try:
            cold = proc.request(text.engine_request(0, None))
            warm = proc.request(text.retry_request(1, None))
        finally:
            proc.close()
        self.assertGreater(proc.ready, 0)
        for r in (cold, warm):
            self.assertEqual(r.calls, 1)
            self.assertGreater(r.generated, 0)
            self.assertEqual(r.encoder_s, 0.0)
            self.assertGreaterEqual(r.generation_s, 0.0)
        self.assertEqual(cold.evaluated, cold.prompt)
        self.assertEqual(warm.prompt, cold.prompt)
        self.assertLess(warm.evaluated, warm.prompt)  # the same request again: its prompt reused
        self.assertEqual(warm.reused + warm.evaluated, warm.prompt)

    def test_vision_figures_hold_the_encoder(self):
        screens = models.Screens(ARGS)
        files = models.model_files(vision.VISION_MODEL, ARGS)
        proc = contenders.start(contenders.OURS, files, ARGS)
        try:
            first = proc.request(vision.single_request(0, screens))
        finally:
            proc.close()
        self.assertGreater(first.encoder_s, 0.0)
        self.assertAlmostEqual(first.lm_prompt_s, first.prompt_s - first.encoder_s)
        self.assertTrue(first.answer.startswith("<thinking>"))
        self.assertGreater(first.generated, 0)

    def test_kept_and_restored_figures_of_methods_taking_turns(self):
        mix = next(w for w in text.WORKLOADS if w.name == "j")
        files = models.model_files(mix.model, ARGS)
        proc = contenders.start(contenders.OURS, files, ARGS)
        try:
            steps = [proc.request(mix.request(i, None)) for i in range(mix.round + 1)]
        finally:
            proc.close()
        self.assertEqual([r.method for r in steps], ["run_prompt", "score_job", "decide_action", "run_prompt"])
        self.assertEqual([r.restored for r in steps[:3]], [0, 0, 0])
        self.assertEqual(steps[0].kept, 0)
        for r in steps[1:]:
            self.assertGreater(r.kept, 0)  # each change of method keeps the prompt it leaves
        self.assertGreater(steps[3].restored, 0)  # the first method's prompt comes back
        self.assertEqual(steps[3].reused + steps[3].evaluated, steps[3].prompt)
        self.assertGreater(steps[3].reused, 0)

    def test_stub_sidecar_with_its_log_unread(self):
        proc = Sidecar(os.path.join(ARGS.bin_dir, "brain-sidecar"), log="unread")
        try:
            self.assertGreater(proc.rss("VmRSS"), 0)
            response, _ = proc.call("health", {})
            self.assertIn("result", response)
        finally:
            proc.close()
        self.assertIsNotNone(proc.proc.returncode)


class RunnerAndReport(unittest.TestCase):
    def test_alternated_runs_and_both_tables(self):
        # Two sidecar contenders stand in for ours and llama-server: the tables need only their figures.
        pair = [contenders.OURS, contenders.OURS_NO_DRAFT]
        files = models.model_files(text.ENGINE_MODEL, ARGS)
        requests = [text.engine_request(i, None) for i in range(2)]
        results = runner.run("a", requests, pair, files, ARGS, alternate=True)
        self.assertEqual(list(results), ["ours", "ours, no draft"])
        for r in results.values():
            self.assertEqual(len(r.steps), 2)
            self.assertGreater(r.rss, 0)
        as_requests = report.Run(text.WORKLOADS[0], pair, True, results)
        as_steps = report.Run(Workload("s", "steps", Model("m", ""), None, steps=2), pair, True, results)
        text_out = report.document([as_requests, as_steps], ARGS)
        self.assertIn("| a | 1 |", text_out)  # the steps after the warm-up
        self.assertIn("| s | 2 |", text_out)
        self.assertIn("## Vision at real size", text_out)

    def test_rounds_tables(self):
        # The cold round and the warm steps apart, on given figures: ours twice as fast when warm.
        pair = [contenders.OURS, contenders.LLAMA_SERVER_SLOTS]
        def step(wall, evaluated):
            return Figures(wall=wall, method="run_prompt", prompt=100, evaluated=evaluated, kept=50, keep_s=0.01,
                           restored=40, restore_s=0.02)
        results = {"ours": Result(steps=[step(4.0, 100)] * 2 + [step(1.0, 20)] * 3, rss=900.0),
                   "llama-server, 4 slots": Result(steps=[step(4.0, 100)] * 2 + [step(2.0, 30)] * 3, rss=1000.0)}
        mix = Workload("m", "mix", Model("m", ""), None, steps=5, round=2)
        out = report.document([report.Run(mix, pair, True, results)], ARGS)
        self.assertIn("# Methods taking turns", out)
        self.assertIn("| m | 4.00 / 4.00 | 3 | 1.00 / 2.00 | 0.50 | 20 / 30 | 0.15 | 900 | 1000 |", out)
        self.assertIn("| m | 3 | run_prompt | 100 / 100 | 20 / 30 | 50 in 0.010 | 40 in 0.020 | 1.00 | 2.00 | 0.50 |", out)

    def test_one_after_another_tables(self):
        # The report's own arithmetic on given figures: ours twice as slow as each llama-server.
        def steps(wall):
            return [Figures(wall=wall, prompt=100, evaluated=100, generated=10, predicted_per_second=50.0)
                    for _ in range(3)]
        four = contenders.sequential(contenders.DEFAULT_SPEC)
        results = {c.name: Result(steps=steps(2.0 if c.kind == contenders.SIDECAR else 1.0)) for c in four}
        results["llama-server + n-gram"].steps[1] = replace(results["llama-server + n-gram"].steps[1], draft_n=16,
                                                            draft_accepted=4)
        out = report.document([report.Run(text.WORKLOADS[0], four, False, results)], ARGS)
        self.assertIn("| a | next 2 | 2.000 | 5.0 | 2.000 | 5.0 | 1.000 | 10.0 | 1.000 | 10.0 | 2.00 | 2.00 |", out)
        self.assertIn("| a | [100] / [100] | 20 / 20 | 50.0 | 50.0 | 4/16 |", out)


if __name__ == "__main__":
    ARGS.bin_dir, ARGS.work = sys.argv[1], sys.argv[2]
    os.makedirs(ARGS.work, exist_ok=True)
    unittest.main(argv=sys.argv[:1], verbosity=2)
