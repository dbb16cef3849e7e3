"""The serving benchmark: our sidecars against llama-server from the same llama.cpp tree.

  workload.py      what a workload is: its requests (the sidecar's call and the prompt text
                   llama-server gets), the scripted model it runs on, who it is measured against;
                   what it measures: each request's Figures and each contender's Result
  prompts.py       the fixed texts of the prompts and the filler words, from bench/prompts.json
                   (which the C++ benchmarks read too), and the filler drawn from them
  text.py          the text workloads (a to j): prompts, scripted answers, requests
  vision.py        the vision workloads (f; v, w, x, z at real size)
  models.py        the scripted models and screenshots the workloads run on (make-test-models)
  process.py       what both drivers use: a child's log lines as they come, its memory, progress
  sidecar.py       the driver of our sidecars (brain-sidecar and vision-sidecar)
  llama_server.py  the driver of llama-server
  contenders.py    the contenders: which driver, with which settings
  runner.py        runs a workload's requests on its contenders, one after another or alternated
  report.py        the Markdown tables
  cli.py           the command line (bench/serving_bench.py)

The other benchmarks that start a sidecar (cancel_bench.py, memory_bench.py) use sidecar.py.
"""
