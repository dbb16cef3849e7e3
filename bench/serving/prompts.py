"""The benchmarks' prompts and filler words, as bench/prompts.json holds them (the C++ benchmarks
read the same file, bench/filler.h), and the filler text drawn from the words.

A text of the file is the list of its lines; here it is the text, its lines joined by line feeds.
"""
import json
import os

with open(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "prompts.json"),
          encoding="utf-8") as _file:
    _DATA = json.load(_file)

FILLER_WORDS = _DATA["filler_words"]
TEXTS = {name: "\n".join(lines) for name, lines in _DATA["texts"].items()}
VISION_INSTRUCTIONS = _DATA["vision_instructions"]


def filler(words, seed):
    """Deterministic filler text of `words` words (about one token each), as bench/filler.h makes it
    (tests/bench/filler_test.cpp checks that both give the same texts)."""
    out = []
    state = (seed * 2654435761 + 1) & 0xFFFFFFFF
    for i in range(words):
        state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
        out.append(FILLER_WORDS[(state >> 16) % len(FILLER_WORDS)])
        out.append(". " if i % 12 == 11 else " ")
    return "".join(out)
