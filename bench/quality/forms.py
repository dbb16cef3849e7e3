"""The building blocks of the page set and the HTML made from them.

A page is data (pages.py): a list of blocks (headings, text, fields, buttons, links, groups of
fields) and at most one overlay (a cookie banner or a modal dialog) over them. `html(page,
state)` writes the page as a job site would serve it, in the state a task sees it: the values
already typed, the options chosen, the boxes ticked, the overlay still open or gone.

Every interactive element carries `data-qa="KEY"` (radio buttons and check boxes of a group
`KEY-VALUE`): the stable selector by which a task names the element a correct step acts on.
Files attached to a file input are not in the HTML: the renderer attaches them (`files`).
"""
import html as _html
from dataclasses import dataclass, field
from typing import Optional


def _e(text):
    return _html.escape(str(text), quote=True)


@dataclass
class Heading:
    text: str
    level: int = 2


@dataclass
class Para:
    text: str
    cls: str = ""


@dataclass
class Input:
    """A text-like input: type text, email, tel, number, date, url, password."""
    key: str
    label: str
    type: str = "text"
    placeholder: str = ""
    required: bool = False
    error: str = ""  # an error message shown under the field (aria-invalid)
    autocomplete: str = ""


@dataclass
class TextArea:
    key: str
    label: str
    placeholder: str = ""
    required: bool = False


@dataclass
class Select:
    key: str
    label: str
    options: list
    required: bool = False
    prompt: str = "Please select"


@dataclass
class Radios:
    """A radio group; options are (value, label) pairs."""
    key: str
    label: str
    options: list
    required: bool = False


@dataclass
class Checkbox:
    key: str
    label: str
    required: bool = False


@dataclass
class Checkboxes:
    """A group of check boxes; options are (value, label) pairs."""
    key: str
    label: str
    options: list


@dataclass
class File:
    key: str
    label: str
    accept: str = ".pdf,.doc,.docx"
    required: bool = False


@dataclass
class Button:
    key: str
    text: str
    primary: bool = False
    disabled: bool = False
    aria_label: str = ""  # a button that shows only an icon


@dataclass
class Link:
    key: str
    text: str
    href: str = "#"


@dataclass
class Section:
    """A titled part of a form (a fieldset)."""
    title: str
    blocks: list


@dataclass
class CookieBanner:
    text: str
    buttons: list  # Button blocks
    links: list = field(default_factory=list)


@dataclass
class Modal:
    title: str
    blocks: list


@dataclass
class Page:
    """One job site page. `kinds`: what it exercises (text, select, radio, checkbox, file,
    multi-step, cookie, modal, german, long, ...). `nav` and `footer`: the site's own links
    around the form."""
    id: str
    site: str
    title: str
    blocks: list
    tasks: list
    kinds: list
    lang: str = "en"
    overlay: Optional[object] = None
    nav: list = field(default_factory=lambda: ["Jobs", "About us", "Sign in"])
    footer: list = field(default_factory=lambda: ["Privacy policy", "Imprint", "Contact"])


@dataclass
class Task:
    """One step on a page: what the host asks, the page's state, the history, and the element a
    correct next step acts on (its data-qa) with the action kind; `value` the text typed or the
    option chosen, when the step has one. `expect` None: the correct step acts on no element
    (`action` done). `state`: values by key (a text for inputs, selects and text areas, the
    value for radios, True for a check box, a list of values for a group of check boxes, a file
    name for a file input); `overlay` False: the banner or dialog is gone. `history`: host-style
    lines; an entry (kind, key[, text]) becomes `kind [index] "text"` with the element's index
    in this page's list. `target`: what the element is, in words, for the vision instruction."""
    task: str
    expect: Optional[str]
    action: str
    target: str = ""
    value: Optional[str] = None
    state: dict = field(default_factory=dict)
    history: list = field(default_factory=list)
    overlay: bool = True


CSS = """
*{box-sizing:border-box}
body{margin:0;font:16px/1.45 -apple-system,"Segoe UI",Roboto,"DejaVu Sans",Arial,sans-serif;color:#1d2330;background:#f4f6f9}
header{display:flex;align-items:center;justify-content:space-between;padding:14px 32px;background:#12325b;color:#fff}
header .logo{font-weight:700;font-size:20px}
header nav a{color:#dfe8f5;margin-left:22px;text-decoration:none}
main{max-width:760px;margin:28px auto;padding:28px 36px;background:#fff;border-radius:10px;box-shadow:0 1px 4px rgba(0,0,0,.08)}
h1{font-size:26px;margin:0 0 8px}
h2{font-size:19px;margin:22px 0 10px}
p{margin:8px 0}
p.meta{color:#5b6473}
p.steps{color:#12325b;font-weight:600}
p.notice{background:#eef6ee;border-left:4px solid #3c8d40;padding:10px 14px}
.field{margin:14px 0}
.field label{display:block;font-weight:600;margin-bottom:5px}
input[type=text],input[type=email],input[type=tel],input[type=number],input[type=date],input[type=url],input[type=password],select,textarea{width:100%;padding:9px 11px;font:inherit;border:1px solid #b8c0cc;border-radius:6px;background:#fff}
textarea{min-height:110px}
input[aria-invalid=true]{border-color:#c62828;background:#fff5f5}
.error{color:#c62828;font-size:14px;margin:4px 0 0}
fieldset{border:1px solid #d5dae2;border-radius:8px;margin:16px 0;padding:10px 16px}
legend{font-weight:600;padding:0 6px}
label.opt{display:block;margin:6px 0;font-weight:400}
input[type=radio],input[type=checkbox]{width:18px;height:18px;vertical-align:-3px;margin-right:8px}
input[type=file]{display:block;padding:8px 0}
button{font:inherit;padding:10px 20px;border-radius:6px;border:1px solid #12325b;background:#fff;color:#12325b;cursor:pointer;margin:10px 10px 0 0}
button.primary{background:#12325b;color:#fff}
button:disabled{opacity:.45;cursor:default}
button.icon{padding:8px 12px;font-size:20px;line-height:1}
footer{max-width:760px;margin:0 auto 40px;padding:0 36px;color:#5b6473;font-size:14px}
footer a{color:#5b6473;margin-right:18px}
.cookie{position:fixed;left:0;right:0;bottom:0;z-index:100;background:#1d2330;color:#fff;padding:22px 32px;box-shadow:0 -2px 12px rgba(0,0,0,.3)}
.cookie p{max-width:900px}
.cookie button{border-color:#fff;background:transparent;color:#fff}
.cookie button.primary{background:#fff;color:#1d2330}
.cookie a{color:#cfe0ff;margin-right:14px}
.backdrop{position:fixed;inset:0;z-index:200;background:rgba(10,20,35,.55);display:flex;align-items:center;justify-content:center}
.dialog{background:#fff;border-radius:12px;max-width:460px;width:92%;padding:26px 28px;box-shadow:0 8px 30px rgba(0,0,0,.35)}
.dialog h2{margin-top:0}
@media (max-width:600px){
 header{padding:12px 16px}
 header nav a{margin-left:12px;font-size:14px}
 main{margin:0;border-radius:0;padding:18px 16px}
 footer{padding:0 16px}
 button{width:100%;margin-right:0}
 .cookie{padding:16px}
}
"""


def _required(block):
    return " *" if getattr(block, "required", False) else ""


def _block(b, state):
    if isinstance(b, Heading):
        return f"<h{b.level}>{_e(b.text)}</h{b.level}>"
    if isinstance(b, Para):
        cls = f' class="{b.cls}"' if b.cls else ""
        return f"<p{cls}>{_e(b.text)}</p>"
    if isinstance(b, Input):
        value = state.get(b.key, "")
        attrs = [f'id="f-{b.key}"', f'name="{b.key}"', f'type="{b.type}"', f'data-qa="{b.key}"', f'value="{_e(value)}"']
        if b.placeholder:
            attrs.append(f'placeholder="{_e(b.placeholder)}"')
        if b.required:
            attrs.append("required")
        if b.autocomplete:
            attrs.append(f'autocomplete="{b.autocomplete}"')
        error = ""
        if b.error:
            attrs += ['aria-invalid="true"', f'aria-describedby="e-{b.key}"']
            error = f'<p class="error" id="e-{b.key}">{_e(b.error)}</p>'
        return (f'<div class="field"><label for="f-{b.key}">{_e(b.label)}{_required(b)}</label>'
                f'<input {" ".join(attrs)}>{error}</div>')
    if isinstance(b, TextArea):
        ph = f' placeholder="{_e(b.placeholder)}"' if b.placeholder else ""
        req = " required" if b.required else ""
        return (f'<div class="field"><label for="f-{b.key}">{_e(b.label)}{_required(b)}</label>'
                f'<textarea id="f-{b.key}" name="{b.key}" data-qa="{b.key}"{ph}{req}>{_e(state.get(b.key, ""))}'
                f'</textarea></div>')
    if isinstance(b, Select):
        chosen = state.get(b.key, "")
        opts = [f'<option value="">{_e(b.prompt)}</option>']
        for o in b.options:
            sel = " selected" if o == chosen else ""
            opts.append(f'<option value="{_e(o)}"{sel}>{_e(o)}</option>')
        req = " required" if b.required else ""
        return (f'<div class="field"><label for="f-{b.key}">{_e(b.label)}{_required(b)}</label>'
                f'<select id="f-{b.key}" name="{b.key}" data-qa="{b.key}"{req}>{"".join(opts)}</select></div>')
    if isinstance(b, (Radios, Checkboxes)):
        kind = "radio" if isinstance(b, Radios) else "checkbox"
        chosen = state.get(b.key, None if kind == "radio" else [])
        items = []
        for value, text in b.options:
            on = (value == chosen) if kind == "radio" else (value in chosen)
            req = " required" if getattr(b, "required", False) else ""
            items.append(f'<label class="opt"><input type="{kind}" name="{b.key}" value="{_e(value)}" '
                         f'data-qa="{b.key}-{value}"{" checked" if on else ""}{req}>{_e(text)}</label>')
        return f'<fieldset><legend>{_e(b.label)}{_required(b)}</legend>{"".join(items)}</fieldset>'
    if isinstance(b, Checkbox):
        on = " checked" if state.get(b.key) else ""
        req = " required" if b.required else ""
        return (f'<div class="field"><label class="opt"><input type="checkbox" name="{b.key}" data-qa="{b.key}"'
                f'{on}{req}>{_e(b.label)}{_required(b)}</label></div>')
    if isinstance(b, File):
        req = " required" if b.required else ""
        return (f'<div class="field"><label for="f-{b.key}">{_e(b.label)}{_required(b)}</label>'
                f'<input id="f-{b.key}" name="{b.key}" type="file" accept="{_e(b.accept)}" data-qa="{b.key}"{req}>'
                f'</div>')
    if isinstance(b, Button):
        cls = ' class="primary"' if b.primary else (' class="icon"' if b.aria_label else "")
        aria = f' aria-label="{_e(b.aria_label)}"' if b.aria_label else ""
        dis = " disabled" if b.disabled else ""
        return f'<button type="button" data-qa="{b.key}"{cls}{aria}{dis}>{_e(b.text)}</button>'
    if isinstance(b, Link):
        return f'<a href="{_e(b.href)}" data-qa="{b.key}">{_e(b.text)}</a>'
    if isinstance(b, Section):
        inner = "".join(_block(c, state) for c in b.blocks)
        return f"<fieldset><legend>{_e(b.title)}</legend>{inner}</fieldset>"
    raise TypeError(f"not a block: {b!r}")


def _overlay(o, state):
    if isinstance(o, CookieBanner):
        buttons = "".join(_block(b, state) for b in o.buttons)
        links = "".join(_block(a, state) for a in o.links)
        return (f'<div class="cookie" role="dialog" aria-label="Cookie consent"><p>{_e(o.text)}</p>'
                f'<div>{links}</div><div>{buttons}</div></div>')
    if isinstance(o, Modal):
        inner = "".join(_block(b, state) for b in o.blocks)
        return (f'<div class="backdrop"><div class="dialog" role="dialog" aria-modal="true">'
                f'<h2>{_e(o.title)}</h2>{inner}</div></div>')
    raise TypeError(f"not an overlay: {o!r}")


def html(page, task):
    """The page's HTML in the state `task` sees it."""
    state = task.state
    nav = "".join(f'<a href="#" data-qa="nav-{i}">{_e(t)}</a>' for i, t in enumerate(page.nav))
    foot = "".join(f'<a href="#" data-qa="footer-{i}">{_e(t)}</a>' for i, t in enumerate(page.footer))
    body = "".join(_block(b, state) for b in page.blocks)
    overlay = _overlay(page.overlay, state) if page.overlay is not None and task.overlay else ""
    return (f'<!DOCTYPE html>\n<html lang="{page.lang}"><head><meta charset="utf-8">'
            f'<meta name="viewport" content="width=device-width, initial-scale=1">'
            f"<title>{_e(page.title)}</title><style>{CSS}</style></head>\n"
            f'<body><header><span class="logo">{_e(page.site)}</span><nav>{nav}</nav></header>\n'
            f"<main>{body}</main>\n<footer>{foot}</footer>{overlay}</body></html>\n")


def files(page, task):
    """The files attached to the page's file inputs in the task's state: [(data-qa, file name)]."""
    out = []

    def walk(blocks):
        for b in blocks:
            if isinstance(b, Section):
                walk(b.blocks)
            elif isinstance(b, File) and task.state.get(b.key):
                out.append((b.key, task.state[b.key]))
    walk(page.blocks)
    if isinstance(page.overlay, Modal):
        walk(page.overlay.blocks)
    return out


def keys(page):
    """Every data-qa the page can hold, in page order (overlay last)."""
    out = [f"nav-{i}" for i in range(len(page.nav))]

    def walk(blocks):
        for b in blocks:
            if isinstance(b, Section):
                walk(b.blocks)
            elif isinstance(b, (Radios, Checkboxes)):
                out.extend(f"{b.key}-{v}" for v, _ in b.options)
            elif hasattr(b, "key"):
                out.append(b.key)
    walk(page.blocks)
    out.extend(f"footer-{i}" for i in range(len(page.footer)))
    if isinstance(page.overlay, CookieBanner):
        walk(page.overlay.links + page.overlay.buttons)
    elif isinstance(page.overlay, Modal):
        walk(page.overlay.blocks)
    return out
