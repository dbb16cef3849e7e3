"""What a workload is: a list of requests, the scripted model it runs on and who it is measured
against; and what it measures: the figures of each request and each contender's result. text.py
and vision.py hold the workloads themselves, as data of these types.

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


class _ReadAsDict:
    """Figures read by name too, as r["wall"] and r.get("kept", 0) (a field that is None: the default)."""

    def __getitem__(self, key):
        return getattr(self, key)

    def get(self, key, default=None):
        value = getattr(self, key, None)
        return default if value is None else value


@dataclass
class Figures(_ReadAsDict):
    """What one request measured, as a contender's driver gives it (sidecar.request_figures,
    llama_server.LlamaServer.request).

    prompt: the first model call's prompt tokens; evaluated: how many of them were evaluated (the
    rest reused); generated: the answer tokens of all calls. The seconds of the prompt's evaluation
    (prompt_s), of the image encoder within it (encoder_s) and without it (lm_prompt_s), of the
    answer (generation_s) and before the prompt's evaluation (before_s: decoding and resizing images,
    tokenizing); the cells of the prompt kept before it and of a kept prompt brought back for it,
    and the seconds of those copies (kept, keep_s, restored, restore_s): ours with its Prompt log
    line. llama-server's own: its generation rate and drafts, and its log lines of the request."""
    wall: float  # seconds from writing the request to reading its response
    prompt: int = 0
    evaluated: int = 0
    generated: int = 0
    calls: int = 1
    answer: str = ""
    method: str = ""
    result: object = None  # ours: the response's result
    reused: Optional[int] = None
    prompt_s: Optional[float] = None
    encoder_s: Optional[float] = None
    lm_prompt_s: Optional[float] = None
    generation_s: Optional[float] = None
    before_s: Optional[float] = None
    kept: int = 0
    keep_s: float = 0.0
    restored: int = 0
    restore_s: float = 0.0
    predicted_per_second: Optional[float] = None
    draft_n: Optional[int] = None
    draft_accepted: Optional[int] = None
    log: list = field(default_factory=list)


@dataclass
class Result(_ReadAsDict):
    """A contender's result on a workload: the figures of every request (`steps`), the seconds it
    took to get ready, its resident set when ready (VmRSS, MiB) and its peak resident set after
    the last request (VmHWM, MiB)."""
    steps: list = field(default_factory=list)
    ready: float = 0.0
    idle_rss: float = 0.0
    rss: Optional[float] = None


class ChatPrompt(str):
    """A system and a user message, as text the ChatML rendering of the two (what the Qwen3 chat
    template renders with thinking on); `system`, `user` and `thinking` (the template's
    enable_thinking: off for the brain's methods, as brain-sidecar renders them) let llama-server
    render them with the model's own template instead (LlamaServer.request)."""

    def __new__(cls, system, user, thinking):
        text = (f"<|im_start|>system\n{system}<|im_end|>\n<|im_start|>user\n{user}<|im_end|>\n"
                "<|im_start|>assistant\n")
        prompt = super().__new__(cls, text)
        prompt.system, prompt.user, prompt.thinking = system, user, thinking
        return prompt


def chatml(system, user, thinking=False):
    """The prompt of a system and a user message (ChatPrompt): a brain method's unless `thinking`."""
    return ChatPrompt(system, user, thinking)
