"""What a workload is: a list of requests, the scripted model it runs on and who it is measured
against. text.py and vision.py hold the workloads themselves, as data of these types.

A workload that names no contenders runs against the command line's choice: the four contenders
one after another, or with --alternate the three side by side (contenders.py). One that names
its contenders runs against those, side by side, one request each in turn.
"""
from dataclasses import dataclass, field
from typing import Callable, Optional


@dataclass
class Request:
    """One request: the sidecar's method and parameters, and the prompt llama-server gets.

    `before` are calls the sidecar gets first, untimed (e.g. a reset); llama-server gets
    nothing for them. `image` is the screenshot (Base64 JPEG) that llama-server gets as
    multimodal data at the <__media__> marker of `prompt`."""
    method: str
    params: dict
    prompt: str
    max_tokens: int
    stop: list = field(default_factory=list)
    image: Optional[str] = None
    temperature: float = 0.0
    before: list = field(default_factory=list)


@dataclass(frozen=True)
class Model:
    """A model make-test-models writes into --work, scripted to `answer`: a text model (its
    shape from --size), or a vision pair, of the small test shape or of `size` "real"."""
    stem: str
    answer: str
    vision: bool = False
    size: Optional[str] = None


@dataclass
class Workload:
    """`request(i, screen)` builds the i-th request; `screen(width, height, seed)` gives the
    Base64 text of a generated screenshot. Without `steps` a workload is one warm-up request
    and then --requests more; with `steps` it is that many steps (--vision-steps), reported
    step by step. `contenders`: who it runs against, side by side (None: the command line's
    choice). `round`: for a workload of steps that takes turns between methods, the steps of one
    round (each method once): the first round is cold, the others warm, and they are reported
    apart."""
    name: str
    what: str
    model: Model
    request: Callable
    steps: Optional[int] = None
    contenders: Optional[list] = None
    round: Optional[int] = None


def chatml(system, user):
    """The prompt of a system and a user message as the Qwen3 chat template renders it."""
    return (f"<|im_start|>system\n{system}<|im_end|>\n<|im_start|>user\n{user}<|im_end|>\n"
            "<|im_start|>assistant\n")
