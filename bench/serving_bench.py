#!/usr/bin/env python3
"""Our sidecars against llama-server from the same llama.cpp tree: same GGUF, same prompts.
The benchmark lives in bench/serving/ (its __init__.py says which file holds what); this is its
command line (docs/serving-benchmark.md, "Running it").

usage: serving_bench.py --llama-server PATH --work DIR [--bin-dir build/bin] [--size small|0.6b]
                        [--requests N] [--threads N] [--workloads a,b,...] [--alternate]
                        [--vision-steps N|v=N,...] [--spec "OPTIONS"] [--output FILE]
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from serving.cli import main  # noqa: E402

if __name__ == "__main__":
    main()
