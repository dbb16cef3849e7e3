"""The host's side of a step: each task's page written as HTML, rendered by render.mjs in
headless Chromium at desktop and phone size, and read back (screenshot and element list).

The host scrolls the element it works on into view before it takes a screenshot (the renderer's
`scroll_to`), as a person filling in the form would have; the element list is the whole page's,
whatever is in view.
"""
import base64
import json
import os
import shutil
import subprocess

from quality import forms

HERE = os.path.dirname(os.path.abspath(__file__))
RENDERER = os.path.join(HERE, "render.mjs")

# name: (viewport in CSS pixels, device pixels per CSS pixel, a phone)
VIEWPORTS = {"desktop": ("1280x800", 1, False), "phone": ("390x844", 3, True)}


def missing():
    """Why pages cannot be rendered here (None when they can): no node, no playwright-core
    installed beside render.mjs (npm ci in bench/quality), no chromium."""
    if not shutil.which("node"):
        return "node is not installed"
    if not os.path.isdir(os.path.join(HERE, "node_modules", "playwright-core")):
        return "playwright-core is not installed (npm ci in bench/quality; scripts/setup.sh does it)"
    if os.environ.get("CHROMIUM"):
        if not os.path.exists(os.environ["CHROMIUM"]):
            return f"CHROMIUM names no file: {os.environ['CHROMIUM']}"
    elif not (shutil.which("chromium") or shutil.which("chromium-browser")):
        return "chromium is not installed (apt-get install chromium; scripts/setup.sh does it)"
    return None


class Rendered:
    """One task's page at one viewport: `elements` (the renderer's elements.json), the
    screenshot's path, and the expected element's entry (None for a step on no element)."""

    def __init__(self, folder, task):
        self.folder = folder
        with open(os.path.join(folder, "elements.json")) as f:
            self.data = json.load(f)
        self.text = self.data["text"]
        self.elements = self.data["elements"]
        self.screenshot = os.path.join(folder, "screenshot.jpg")
        self.expected = None
        if task.expect is not None:
            self.expected = next((e for e in self.elements if e["qa"] == task.expect), None)

    def screenshot_base64(self):
        with open(self.screenshot, "rb") as f:
            return base64.b64encode(f.read()).decode()


def step_folder(work, page, k, viewport):
    return os.path.join(work, "pages", f"{page.id}-{k}", viewport)


def render_all(steps, work, viewports=("desktop", "phone")):
    """Renders every (page, k, task) of `steps` at each viewport in one browser; returns
    {(page.id, k, viewport): Rendered}."""
    jobs, where = [], {}
    for page, k, task in steps:
        base = os.path.join(work, "pages", f"{page.id}-{k}")
        os.makedirs(base, exist_ok=True)
        path = os.path.join(base, "page.html")
        with open(path, "w") as f:
            f.write(forms.html(page, task))
        for name in viewports:
            size, scale, mobile = VIEWPORTS[name]
            out = step_folder(work, page, k, name)
            job = {"html": path, "viewport": size, "scale": scale, "mobile": mobile, "out": out,
                   "files": [[f'[data-qa="{key}"]', file] for key, file in forms.files(page, task)]}
            if task.expect is not None:
                job["scroll_to"] = f'[data-qa="{task.expect}"]'
            jobs.append(job)
            where[(page.id, k, name)] = (out, task)
    jobs_file = os.path.join(work, "render-jobs.json")
    with open(jobs_file, "w") as f:
        json.dump(jobs, f, indent=1)
    subprocess.run(["node", RENDERER, "--jobs", jobs_file], check=True)
    return {key: Rendered(out, task) for key, (out, task) in where.items()}
