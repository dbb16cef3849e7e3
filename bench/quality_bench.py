#!/usr/bin/env python3
"""The quality benchmark: decide_action and vision grounding on 35 job application pages, each
answer of our sidecars traced against llama-server's for the same prompt. The benchmark lives in
bench/quality/ (its __init__.py says which file holds what); this is its command line
(docs/quality-benchmark.md, "Running it").

usage: quality_bench.py --work DIR [--brain-model FILE] [--vision-model FILE --vision-mmproj FILE]
                        [--oracle] [--llama-server PATH] [--threads N] [--pages N] [--only IDS]
                        [--output FILE]
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from quality.cli import main  # noqa: E402

if __name__ == "__main__":
    main()
