"""The quality benchmark: how well a model chooses the next step on job application pages, and
whether the sidecars add any error of their own to the model's answers (docs/quality-benchmark.md).

  forms.py      the building blocks of a page (fields, buttons, overlays) and the HTML made of them
  pages.py      the page set: 35 pages as data, each with its tasks and the element a correct step acts on
  prompts.json  the host's prompts: each brain method's system prompt, the vision system prompt and instructions
  render.mjs    the renderer (playwright-core on the system's chromium): a screenshot and the host's element list
  render.py     each task's page written and rendered at desktop and phone size
  reference.py  an independent reading of model answers (the JSON object of a brain answer, a vision tool call)
  brain.py      decide_action on every task, on brain-sidecar and llama-server, scored and traced
  vision.py     ground and predict_action on every screenshot: on a vision model, or the oracle check
  report.py     the Markdown report
  cli.py        the command line (bench/quality_bench.py)

It stands on the serving benchmark's drivers (serving.sidecar, serving.llama_server, serving.contenders).
"""
