"""The contenders, as data: which driver runs them (our sidecar or llama-server) and with which
settings; and the one function that starts any of them on a workload's model.

One after another (the default), four contenders, each a fresh process per workload:
  ours                   the sidecar with prompt-lookup drafting (SIDECARS_DRAFT=on)
  ours, no draft         the same with SIDECARS_DRAFT=off
  llama-server           -c 8192 -np 1 -b 256 -ub 256, no drafting
  llama-server + n-gram  the same with the n-gram drafting of --spec
Side by side (--alternate), three, all up at once:
  ours                        the sidecar with its defaults
  llama-server defaults       -c 8192 -np 1 and nothing else
  llama-server same settings  the same with the sidecar's engine settings on CPU cores
A workload of methods taking turns (text.py, j) runs against llama-server with its own slots:
  llama-server, 4 slots       -c 8192 -b 256 -ub 256, its 4 slots and prompt cache as shipped
Every contender runs on --threads threads: llama-server's -t, the sidecars' SIDECARS_THREADS.
"""
import os
import shlex
from dataclasses import dataclass, field

from serving.llama_server import LlamaServer
from serving.sidecar import Sidecar

SIDECAR, LLAMA_SERVER_KIND = "sidecar", "llama-server"

# llama-server's n-gram drafting: prompt lookup with 3-token keys and drafts of up to 16 tokens
# (see docs/serving-benchmark.md for the settings tried).
DEFAULT_SPEC = ("--spec-type ngram-simple --spec-ngram-simple-size-n 3 --spec-ngram-simple-size-m 16 "
                "--spec-ngram-simple-min-hits 1")

# One slot of 8,192 tokens, as a sidecar has one context.
ONE_SLOT = ["-c", "8192", "-np", "1"]
# The sidecar's unit of evaluation as llama-server's batch and micro-batch.
UNITS = ["-b", "256", "-ub", "256"]


@dataclass
class Contender:
    """`env`: for a sidecar, variables set over the environment (None: unset, i.e. the
    sidecar's default). `options`: for llama-server, its options after -m, --mmproj and -t."""
    name: str
    kind: str
    env: dict = field(default_factory=dict)
    options: list = field(default_factory=list)


OURS = Contender("ours", SIDECAR, env={"SIDECARS_DRAFT": None})
OURS_DRAFT = Contender("ours", SIDECAR, env={"SIDECARS_DRAFT": "on"})
OURS_NO_DRAFT = Contender("ours, no draft", SIDECAR, env={"SIDECARS_DRAFT": "off"})
LLAMA_SERVER = Contender("llama-server", LLAMA_SERVER_KIND, options=ONE_SLOT + UNITS)
# Its own defaults: batch 2048, micro-batch 512, flash attention "auto".
LLAMA_SERVER_DEFAULTS = Contender("llama-server defaults", LLAMA_SERVER_KIND, options=ONE_SLOT)
# Our engine settings: units of 256 tokens as batch and micro-batch, and flash attention as the
# sidecar chooses it on CPU cores (off).
LLAMA_SERVER_SAME = Contender("llama-server same settings", LLAMA_SERVER_KIND, options=ONE_SLOT + UNITS + ["-fa", "off"])

ALTERNATED = [OURS, LLAMA_SERVER_DEFAULTS, LLAMA_SERVER_SAME]

# llama-server as it ships, but for the sidecar's context and unit: 4 slots over one unified KV
# cache, and its prompt cache in host memory (--cache-ram, 8 GiB), which keep the prompts of
# methods that take turns.
LLAMA_SERVER_SLOTS = Contender("llama-server, 4 slots", LLAMA_SERVER_KIND, options=["-c", "8192"] + UNITS)


def sequential(spec):
    """The contenders run one after another; `spec`: llama-server's drafting options."""
    return [OURS_DRAFT, OURS_NO_DRAFT, LLAMA_SERVER,
            Contender("llama-server + n-gram", LLAMA_SERVER_KIND, options=LLAMA_SERVER.options + shlex.split(spec))]


def start(contender, files, args):
    """Starts the contender on a workload's model files (model, projector or None); `args`:
    the command line's bin_dir, llama_server, threads and work. Returns the driver, ready."""
    model, mmproj = files
    if contender.kind == SIDECAR:
        binary = os.path.join(args.bin_dir, "vision-sidecar" if mmproj else "brain-sidecar")
        return Sidecar(binary, model, mmproj,
                       env={"SIDECARS_LOG_PROMPT": "1", "SIDECARS_THREADS": str(args.threads), **contender.env})
    return LlamaServer(args.llama_server, model, mmproj, args.threads, contender.options,
                       os.path.join(args.work, "llama-server.log"))


def describe(contender, threads):
    """How the contender is started, for the report."""
    if contender.kind == SIDECAR:
        settings = [f"{k}={v}" for k, v in contender.env.items() if v is not None]
        return ("the sidecar with " + (", ".join(f"`{s}`" for s in settings) if settings else "its defaults") +
                f", `SIDECARS_THREADS={threads}`")
    return f"`llama-server -t {threads} {shlex.join(contender.options)}`"
