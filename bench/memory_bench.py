#!/usr/bin/env python3
"""Peak and retained memory of a stub-mode sidecar for one large request line.

Each case starts a fresh sidecar without models, sends a health request (the idle figure),
then one large request line, waits for its response, sends another health request and reads
the process's resident set from /proc (Linux only):

  idle      VmRSS after the first health request
  peak      VmHWM after the large request (the high-water mark of the resident set)
  retained  VmRSS after the large request has been answered and the next one served

A case marked "log unread" gives the sidecar a standard error pipe that is never read (a host
that does not drain the log); the others send it to /dev/null.

usage: memory_bench.py [BIN_DIR [CASE]]   (default: build/bin; CASE: run the cases whose name
holds this text)
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from serving.sidecar import Sidecar  # noqa: E402

MB = 1024 * 1024


def screenshot_line():
    # The Base64 text of a 4 MB JPEG file.
    b64 = "A" * (4 * MB * 4 // 3)
    return ('{"id": 2, "method": "predict_action_stateless", "params": {"instruction": "i", '
            '"screenshot_base64": "' + b64 + '", "system_prompt": "s"}}')


def text_line(size=16 * MB):
    return ('{"id": 2, "method": "decide_action", "params": {"page_elements": "' + "x" * size +
            '", "task": "t", "system_prompt": "s"}}')


def small_values_line():
    head = '{"id": 2, "method": "health", "params": {"values": ['
    count = (16 * MB - len(head)) // 2
    return head + ",".join(["0"] * count) + "]}}"


def small_values_id_line():
    # The same values as the id, which the response carries back whole.
    head = '{"method": "health", "id": ['
    count = (16 * MB - len(head)) // 2
    return head + ",".join(["0"] * count) + "]}"


def task_line(size=100 * MB):
    # A stub decide_action logs its task whole.
    return ('{"id": 2, "method": "decide_action", "params": {"page_elements": "p", "task": "' + "x" * size +
            '", "system_prompt": "s"}}')


def values_line(item, size):
    head = '{"id": 2, "method": "health", "params": {"values": ['
    return head + ",".join([item] * ((size - len(head)) // (len(item) + 1))) + "]}}"


def keys_line(size=100 * MB):
    parts = ['{"id": 2, "method": "health", "params": {']
    length = len(parts[0])
    i = 0
    while length < size:
        parts.append(f'"k{i}": 0, ')
        length += len(parts[-1])
        i += 1
    return "".join(parts) + '"end": 0}}'


CASES = [
    ("4 MB screenshot", "vision-sidecar", screenshot_line),
    ("16 MB text", "brain-sidecar", text_line),
    ("16 MB of small values", "brain-sidecar", small_values_line),
    ("16 MB of small values as the id", "brain-sidecar", small_values_id_line),
    ("200 MB text", "brain-sidecar", lambda: text_line(200 * MB)),
    ("100 MB task, log unread", "brain-sidecar", task_line),
    ("105 MB of nesting 1000 deep", "brain-sidecar", lambda: values_line("[" * 1000 + "]" * 1000, 105 * MB)),
    ("100 MB of small values", "brain-sidecar", lambda: values_line("0", 100 * MB)),
    ("100 MB of keys", "brain-sidecar", keys_line),
]


def run_case(bin_dir, binary, line, unread_log):
    """(idle, peak, retained) in MiB and the response to `line` ("" if the sidecar ended)."""
    proc = Sidecar(os.path.join(bin_dir, binary), log="unread" if unread_log else "discard")
    idle = proc.rss("VmRSS")
    proc.send(line)
    response = proc.receive()
    if response:
        proc.send({"id": 1, "method": "health"})
        proc.receive()
    time.sleep(0.2)
    peak, retained = proc.rss("VmHWM"), proc.rss("VmRSS")
    proc.close()
    return idle, peak, retained, response


def main():
    bin_dir = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
    selected = sys.argv[2] if len(sys.argv) > 2 else ""
    print("| request line | line size | idle RSS | peak RSS | peak / line | retained RSS |")
    print("|---|---|---|---|---|---|")
    for name, binary, make in CASES:
        if selected not in name:
            continue
        line = make()
        idle, peak, retained, response = run_case(bin_dir, binary, line, "log unread" in name)
        if not response:
            print(f"| {name} | {len(line) / MB:.1f} MB | (no response: the sidecar ended) | | | |")
            continue
        print(f"| {name} | {len(line) / MB:.1f} MB | {idle:.0f} MB | {peak:.0f} MB | "
              f"{peak * MB / len(line):.1f}x | {retained:.0f} MB |")


if __name__ == "__main__":
    main()
