"""The vision workloads: f on the small test pair, and v, w, x, z on the pair of
`make-test-models vision --size real` (run only when named in --workloads).

The real-size pair: a projector of the shape of Qwen3-VL-8B's image encoder (random weights, F16)
and a language model of the Qwen3-0.6B shape scripted to VISION_ANSWER. Its workloads are
predict_action calls of one episode, measured side by side against llama-server with its
defaults (see docs/vision-benchmark.md): the action history grows by one action a step, as the
sidecar keeps it, and llama-server gets the same prompt text.
"""
import re

from serving.contenders import LLAMA_SERVER_DEFAULTS, OURS
from serving.prompts import TEXTS, VISION_INSTRUCTIONS
from serving.workload import Model, Request, Workload, chatml

VISION_SYSTEM = TEXTS["vision_system"]

VISION_ANSWER = ('<thinking>The application form is filled in and the "Submit application" button is at the '
                 'bottom of the screen, below the cover letter field. I tap it to send the application.'
                 '</thinking>\n<tool_call>\n{"name": "mobile_use", "arguments": {"action": "click", '
                 '"coordinate": [512, 870]}}\n</tool_call>')


# What vision/ builds into the prompt of a step (vision/messages.cpp, vision/action_history.cpp).
HISTORY_SIZE = 8
SCALE_FACTOR = 999


def _scripted_action():
    """The history entry of VISION_ANSWER as the sidecar writes it, and its stuck description."""
    thought = " ".join(re.search(r"<thinking>(.*?)</thinking>", VISION_ANSWER, re.S).group(1).split())
    x, y = (int(v) for v in re.search(r'"coordinate": \[(\d+), (\d+)\]', VISION_ANSWER).groups())
    point = f"({x / SCALE_FACTOR:.3f}, {y / SCALE_FACTOR:.3f})"
    return f"click{point} \u2014 {thought[:80]}", f"click at {point}"


def episode_step(instruction, actions_before):
    """The user text before the screenshot, the stuck hint after it and the temperature of the
    step that follows `actions_before` predictions of the scripted action."""
    entry, description = _scripted_action()
    n = min(actions_before, HISTORY_SIZE)
    text = instruction
    if n:
        text += "\nYour previous actions:\n" + "\n".join(f"  {k + 1}. {entry}" for k in range(n)) + "\n"
    hint, temperature = "", 0.0
    if n >= 2:
        temperature = min((n - 2) * 0.15 + 0.3, 0.8)
        if n >= 3:
            hint = (f"CRITICAL: You have repeated \"{description}\" {n} times. STOP clicking this element. The action "
                    "has ALREADY taken effect. If this is a file upload button, the file was ALREADY uploaded "
                    "automatically \u2014 you do NOT need to select a file. You MUST now do something DIFFERENT: "
                    "scroll down to see more fields, or click the next field, or click submit. Do NOT repeat the "
                    "same action.")
        else:
            hint = (f"Important: You have already performed \"{description}\" multiple times with no visible change. "
                    "The element is already activated/selected. If this is a file upload, the file was already "
                    "uploaded automatically. Please try a DIFFERENT action to make progress \u2014 scroll down, click "
                    "the next field, or type text.")
    return text, hint, temperature


def _predict_action(instruction, image, text, hint="", temperature=0.0, before=()):
    """predict_action on `image`; llama-server's user message is `text` (the instruction and the
    history), the screenshot, then `hint`."""
    return Request("predict_action", {"instruction": instruction, "screenshot_base64": image,
                                      "system_prompt": VISION_SYSTEM},
                   chatml(VISION_SYSTEM, text + "<__media__>" + hint, thinking=True), 1024, stop=["</tool_call>"], image=image,
                   temperature=temperature, before=list(before))


def single_request(i, screen):
    """f: one prediction on a phone screenshot, no action history (a reset before each)."""
    instruction = VISION_INSTRUCTIONS[i % len(VISION_INSTRUCTIONS)]
    return _predict_action(instruction, screen(1080, 2400, 0), instruction, before=[("reset", {})])


def episode(width, height, new_each_step):
    """The k-th step of an episode on screenshots of this size: a new one each step, or the same."""
    def request(k, screen):
        instruction = VISION_INSTRUCTIONS[0]
        text, hint, temperature = episode_step(instruction, k)
        return _predict_action(instruction, screen(width, height, k + 1 if new_each_step else 1), text, hint,
                               temperature)
    return request


VISION_MODEL = Model("vision", VISION_ANSWER, vision=True)
REAL_MODEL = Model("vision-real", VISION_ANSWER, vision=True, size="real")
REAL_CONTENDERS = [OURS, LLAMA_SERVER_DEFAULTS]

WORKLOADS = [
    Workload("f", "predict_action (vision): thinking and a tool call on a JPEG screenshot", VISION_MODEL,
             single_request),
    Workload("v", "predict_action episode on 1080 x 2400 phone screenshots, a new screenshot each step, the history "
             "one action longer", REAL_MODEL, episode(1080, 2400, True), steps=2, contenders=REAL_CONTENDERS),
    Workload("w", "the same on 1920 x 1080 desktop screenshots", REAL_MODEL, episode(1920, 1080, True), steps=2,
             contenders=REAL_CONTENDERS),
    Workload("x", "predict_action episode on a screen that does not change: the same 1080 x 2400 screenshot each "
             "step, the history one action longer (the host's stuck loop)", REAL_MODEL, episode(1080, 2400, False),
             steps=3, contenders=REAL_CONTENDERS),
    Workload("z", "one predict_action on a 2048 x 2048 screenshot: 4,096 image tokens, the most the projector takes",
             REAL_MODEL, episode(2048, 2048, True), steps=1, contenders=REAL_CONTENDERS),
]
