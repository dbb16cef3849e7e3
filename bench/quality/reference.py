"""An independent reference of what the sidecars do with a model's answer, written from the
protocol (docs/protocol.md, sections 4.2, 4.6, 5.1 and 6) and not from their code: reading the
JSON object out of a brain answer (with its three repairs), decide_action's result from the
answer, and the vision sidecar's reading of a tool call. The benchmark runs llama-server's
answer for the same prompt through these and compares the outcome with the sidecar's.
"""
import ast
import json
import re

# --- renderings (section 6) ------------------------------------------------------------------


def quoted(value):
    """The quoted rendering: a text in quotes (Python's repr follows the same rules), any
    other value in its plain rendering."""
    return repr(value) if isinstance(value, str) else _inner(value)


def plain(value):
    """The plain rendering of a value."""
    if isinstance(value, str):
        return value
    return _inner(value)


def _inner(value):
    if value is None:
        return "None"
    if value is True:
        return "True"
    if value is False:
        return "False"
    if isinstance(value, str):
        return quoted(value)
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, list):
        return "[" + ", ".join(_inner(v) for v in value) + "]"
    if isinstance(value, dict):
        return "{" + ", ".join(f"{quoted(k)}: {_inner(v)}" for k, v in value.items()) + "}"
    return str(value)


def logged(text, cut=200, dots=False):
    """An answer as a sidecar logs it (`{answer:cut}`, section 7): quoted, its first `cut`
    characters, "..." behind where it was longer or where the log line always has them."""
    return quoted(text[:cut]) + ("..." if dots or len(text) > cut else "")


def unquote_logged(line):
    """The text of a logged answer (`{answer:N}`, section 7): the whole text when the log line
    holds it uncut, else None."""
    if line.endswith("...") and not line.endswith("'") and not line.endswith('"'):
        return None
    try:
        value = ast.literal_eval(line)
    except (ValueError, SyntaxError):
        return None
    return value if isinstance(value, str) else None


# --- reading a brain answer (section 4.6) ---------------------------------------------------

_THINK = re.compile(r"</?think(?:ing)?>")
_FENCE = re.compile(r"```(?:json)?\s*")
_COMMA = re.compile(r",\s*([\]}])")
_IDX = re.compile(r'"idx"\s*:\s*(\d+)\s*:\s*"')
_ARRAY_END = re.compile(r'\}\s*,\s*"(\w+)"\s*:')


class Unreadable(Exception):
    """No object could be read: `kind` "no object" or "invalid", `message` the extraction
    message (for "invalid" the reader's own description is Python's, not the sidecar's)."""

    def __init__(self, kind, message, candidate=""):
        super().__init__(message)
        self.kind, self.message, self.candidate = kind, message, candidate


def _balanced(text, start):
    """The text from the brace at `start` to the brace that balances it (every brace counts,
    also one inside a string), or "" when none does."""
    depth = 0
    for i in range(start, len(text)):
        if text[i] == "{":
            depth += 1
        elif text[i] == "}":
            depth -= 1
            if depth == 0:
                return text[start:i + 1]
    return ""


def _int64(digits):
    """The reader takes integers of the signed 64-bit range only (docs/protocol.md 2.1, 2.4)."""
    value = int(digits)
    if not -2 ** 63 <= value < 2 ** 63:
        raise ValueError(f"Integer out of the signed 64-bit range: {digits}")
    return value


def _parse_object(text):
    value = json.loads(text, parse_int=_int64)
    if not isinstance(value, dict):
        raise ValueError("not an object")
    return value


def _repair(candidate):
    fixes = [_COMMA.sub(r"\1", candidate),
             _COMMA.sub(r"\1", _IDX.sub(r'"idx": \1, "value": "', candidate))]
    fixes += [_COMMA.sub(r"\1", candidate[:m.start() + 1] + "]" + candidate[m.start() + 1:])
              for m in _ARRAY_END.finditer(candidate)]
    for text in fixes:
        try:
            return _parse_object(text)
        except ValueError:
            continue
    return None


def extract_json(text):
    """(object, repaired) read from a brain answer, or Unreadable."""
    cleaned = _FENCE.sub("", _THINK.sub("", text)).strip()
    start = cleaned.find("{")
    if start < 0:
        raise Unreadable("no object", "No JSON object found in: " + quoted(text))
    candidate = _balanced(cleaned, start)
    try:
        return _parse_object(candidate), False
    except ValueError as error:
        repaired = _repair(candidate)
        if repaired is None:
            raise Unreadable("invalid", f"Invalid JSON: {error} in: {quoted(candidate)}", candidate) from None
        return repaired, True


def object_end(text, opening=None):
    """Where the sidecar stops generating this answer (docs/protocol.md, section 7): the length of
    the shortest prefix of `text` that holds the whole first object (the first "{" to the brace
    that balances it, after thinking tags and fences are dropped) and `opening` where the
    method's retry looks for one; None where no prefix does (the answer runs to its end)."""
    at_least = 0
    if opening is not None:
        found = text.find(opening)
        if found < 0:
            return None
        at_least = found + len(opening)
    # Thinking tags and fences hold no brace: the text's own braces are the cleaned text's.
    start = text.find("{")
    candidate = _balanced(text, start) if start >= 0 else ""
    return max(start + len(candidate), at_least) if candidate else None


def same_answer(ours_logged, ours_generated, answer, generated, cut=200, dots=False, opening=None):
    """Whether the answer the sidecar logged (`{answer:cut}`, "..." after it where `dots` or where
    the text is longer) is llama-server's `answer` of `generated` tokens: the whole of it, or, where
    the sidecar ended its answer at the object, the same text up to there (the sidecar's text then
    ends within the token that closed the object, so it may hold a few characters more than the
    object, and it has no more tokens than llama-server's)."""
    if ours_logged is None or ours_generated is None:
        return False
    if ours_generated == generated and ours_logged == logged(answer, cut, dots):
        return True
    end = object_end(answer, opening)
    if end is None or ours_generated > generated:
        return False
    own = unquote_logged(ours_logged)
    if own is None and dots and ours_logged.endswith("..."):
        # A log line that always ends in dots: the text is whole where it is shorter than the cut.
        own = unquote_logged(ours_logged[:-3])
        own = own if own is not None and len(own) < cut else None
    if own is not None:
        return answer.startswith(own) and len(own) >= end
    # The log holds the first `cut` characters only: they must be llama-server's.
    return ours_logged == logged(answer, cut, dots)


def decide_action_result(text):
    """decide_action's result for the answer `text` (section 4.2), with how it was read:
    (result, how), how one of "object", "repaired", "no object", "invalid", "missing action"."""
    try:
        obj, repaired = extract_json(text)
    except Unreadable as u:
        return {"action": "need_vision", "reason": "Brain output parse error: " + u.message, "stub": False}, u.kind
    if "action" not in obj:
        return {"action": "need_vision", "reason": "Brain output missing 'action' field", "stub": False}, \
            "missing action"
    obj["stub"] = False
    return obj, "repaired" if repaired else "object"


PARSE_ERROR = "Brain output parse error: "


def without_lone_surrogates(value):
    """The value as a response carries it: the channel removes lone surrogates from every text
    of a result (docs/protocol.md 2.1 says so of requests; responses are written the same way)."""
    if isinstance(value, str):
        return re.sub(r"[\ud800-\udfff]", "", value)
    if isinstance(value, list):
        return [without_lone_surrogates(v) for v in value]
    if isinstance(value, dict):
        return {without_lone_surrogates(k): without_lone_surrogates(v) for k, v in value.items()}
    return value


def same_result(ours, reference):
    """Whether the sidecar's decide_action result equals the reference's. A parse-error reason
    is compared up to the reader's own description of the fault, which is worded by each reader
    (only the kind of message and the quoted text must be the same)."""
    reference = without_lone_surrogates(reference)
    if ours == reference:
        return True
    a, b = ours.get("reason"), reference.get("reason")
    if not (isinstance(a, str) and isinstance(b, str) and a.startswith(PARSE_ERROR + "Invalid JSON: ")
            and b.startswith(PARSE_ERROR + "Invalid JSON: ")):
        return False
    # "Invalid JSON: {error} in: {candidate}": the candidate closes both.
    tail = b[b.rindex(" in: "):]
    return a.endswith(tail) and {k: v for k, v in ours.items() if k != "reason"} == \
        {k: v for k, v in reference.items() if k != "reason"}


# --- reading a vision answer (section 5.1, 5.6) ---------------------------------------------

ACTION_TYPES = {"click", "double_click", "long_press", "drag", "swipe", "type", "open", "system_button", "wait",
                "answer", "ask_user", "terminate"}
SCALE = 999
_TAG = re.compile(r"</?[a-zA-Z_][a-zA-Z0-9_ ]*(?:\s+\d+)?>")


class NoAction(Exception):
    """The answer holds no usable tool call: the -32602 message."""


class WrongShape(NoAction):
    """A tool call of the wrong shape: a -32603 failure (docs/protocol.md 5.6)."""


def _fix_thinking(text):
    if "</think>" in text and "</thinking>" not in text:
        text = text.replace("</think>", "</thinking>")
        if "<thinking>" not in text:
            text = "<thinking>" + text
    return text


def parse_action(text):
    """The action record (thought, action_type, coordinates, action_params, raw_response) of a
    vision answer, or NoAction with the sidecar's message."""
    fixed = _fix_thinking(text)
    m = re.search(r"<thinking>(.*?)</thinking>", fixed, re.S)
    thought = " ".join(_TAG.sub("", m.group(1)).split()) if m else ""
    start = fixed.find('{"name"')
    call = _balanced(fixed, start) if start >= 0 else ""
    if not call:
        raise NoAction("Could not find tool_call JSON in: " + quoted(text))
    try:
        tool = json.loads(call)
    except ValueError as error:
        raise NoAction(f"Invalid JSON in tool_call: {error}") from None
    args = tool.get("arguments", {})
    if not isinstance(args, dict):
        raise WrongShape("'arguments' of the tool_call is not an object: " + quoted(args))
    action = args.get("action")
    if not action:
        raise NoAction("Missing 'action' in tool_call arguments: " + quoted(args))
    if action not in ACTION_TYPES:
        raise NoAction("Unknown action type: " + quoted(action))
    coordinate = args.get("coordinate")
    coordinates = None
    if coordinate and len(coordinate) >= 2:
        if len(coordinate) == 4:
            x, y = (coordinate[0] + coordinate[2]) / 2, (coordinate[1] + coordinate[3]) / 2
        else:
            x, y = coordinate[0], coordinate[1]
        coordinates = [x / SCALE, y / SCALE]
    params = {}
    for key, value in args.items():
        if key in ("action", "coordinate"):
            continue
        params[key] = " ".join(plain(v) for v in value) if isinstance(value, list) else plain(value)
    return {"thought": thought, "action_type": action, "coordinates": coordinates, "action_params": params,
            "raw_response": text}
