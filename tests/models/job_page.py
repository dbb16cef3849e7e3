"""The job application page of the models stage's vision tests (job_form.html), rendered by
headless Chromium as a host renders it (bench/quality/render.mjs), and the host's vision system
prompt (bench/quality/prompts.json)."""
import json
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
RENDERER = os.path.join(ROOT, "bench", "quality", "render.mjs")
with open(os.path.join(ROOT, "bench", "quality", "prompts.json")) as f:
    SYSTEM_PROMPT = json.load(f)["vision"]["system_prompt"]

# name: renderer options (viewport in CSS pixels, device pixels per CSS pixel, a phone)
VIEWPORTS = {"desktop": ["--viewport", "1280x800"], "phone": ["--viewport", "390x844", "--scale", "3", "--mobile"],
             "tablet": ["--viewport", "1024x768"]}


def render(viewport, target, out):
    """The page at a viewport with the element data-qa=target scrolled into view, written to the
    folder `out`: (elements.json as read, the screenshot's JPEG bytes)."""
    subprocess.run(["node", RENDERER, os.path.join(HERE, "job_form.html"), *VIEWPORTS[viewport],
                    "--scroll-to", f'[data-qa="{target}"]', "--out", out], check=True)
    with open(os.path.join(out, "elements.json")) as f, open(os.path.join(out, "screenshot.jpg"), "rb") as g:
        return json.load(f), g.read()
