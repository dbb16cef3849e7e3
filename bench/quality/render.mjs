#!/usr/bin/env node
// Renders pages in headless Chromium (playwright-core, the system's chromium) as the host sees
// them: a JPEG screenshot of the viewport and the list of interactive elements the host sends
// as `page_elements`, with each element's index, selector and box.
//
//   node render.mjs PAGE.html --viewport 1280x800 [--scale 1] [--mobile] [--scroll-to SELECTOR]
//                   [--file SELECTOR=NAME ...] --out DIR
//   node render.mjs --jobs JOBS.json
//
// One page: DIR/screenshot.jpg and DIR/elements.json. --jobs: a JSON array of jobs, each
// {"html": PATH, "viewport": "WxH", "scale": N, "mobile": BOOL, "scroll_to": SELECTOR,
//  "files": [[SELECTOR, NAME], ...], "out": DIR}, rendered in one browser.
// CHROMIUM names the browser binary (default: `chromium` found on PATH).
//
// elements.json: {"viewport": {"width", "height"} (CSS pixels), "scale" (device pixels per CSS
// pixel), "screenshot": {"width", "height"} (pixels), "scroll": {"x", "y"}, "text" (the
// page_elements text, one line per element), "page_text" (the page's visible text), "elements": [{"index", "selector", "qa", "line",
// "box", "label_box", "in_viewport", "hit_at_centre"}]}. Boxes are {"x", "y", "width",
// "height"} in CSS pixels of the viewport as shot, with "screen" the same in screenshot pixels;
// label_box is the box of the element's <label> (clicking it acts on the element), or null.
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { resolve, join } from 'node:path';
import { pathToFileURL } from 'node:url';

function usage(message) {
  if (message) console.error(`render: ${message}`);
  console.error('usage: render.mjs PAGE.html --viewport WxH [--scale N] [--mobile] [--scroll-to SELECTOR] ' +
                '[--file SELECTOR=NAME ...] --out DIR\n       render.mjs --jobs JOBS.json');
  process.exit(2);
}

function parseArgs(argv) {
  const job = { files: [] };
  let jobs = null;
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) usage(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--viewport') job.viewport = value();
    else if (a === '--scale') job.scale = Number(value());
    else if (a === '--mobile') job.mobile = true;
    else if (a === '--scroll-to') job.scroll_to = value();
    else if (a === '--file') {
      const v = value();
      const at = v.lastIndexOf('=');
      if (at <= 0) usage(`--file takes SELECTOR=NAME, not ${v}`);
      job.files.push([v.slice(0, at), v.slice(at + 1)]);
    } else if (a === '--out') job.out = value();
    else if (a === '--jobs') jobs = value();
    else if (a === '--help' || a === '-h') usage();
    else if (a.startsWith('--')) usage(`unknown option ${a}`);
    else if (job.html) usage(`one page at a time (use --jobs for more): ${a}`);
    else job.html = a;
  }
  if (jobs) return JSON.parse(readFileSync(jobs, 'utf8'));
  if (!job.html || !job.out) usage('a page and --out are required');
  return [job];
}

function viewportOf(text) {
  const m = /^(\d+)x(\d+)$/.exec(text || '1280x800');
  if (!m) usage(`--viewport takes WxH, not ${text}`);
  return { width: Number(m[1]), height: Number(m[2]) };
}

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('which', [name], { encoding: 'utf8' }).trim();
    } catch { /* next */ }
  }
  console.error('render: no chromium on PATH (apt-get install chromium), or set CHROMIUM');
  process.exit(3);
}

// What the host reads from the DOM: runs in the page.
function readElements() {
  const SELECTOR = 'h1, h2, a[href], button, input, select, textarea, [role=button], [role=link]';
  const clean = (t, n = 80) => {
    const s = (t || '').replace(/\s+/g, ' ').trim().replace(/"/g, "'");
    return s.length > n ? s.slice(0, n - 3) + '...' : s;
  };
  const visible = (el) => {
    const style = getComputedStyle(el);
    if (style.display === 'none' || style.visibility === 'hidden') return false;
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  };
  const labelOf = (el) => {
    if (el.labels && el.labels.length) {
      // The label's own text, without the text of the control inside it.
      const label = el.labels[0];
      const copy = label.cloneNode(true);
      copy.querySelectorAll('input, select, textarea').forEach((c) => c.remove());
      return clean(copy.textContent);
    }
    return clean(el.getAttribute('aria-label') || '');
  };
  const groupOf = (el) => {
    const fs = el.closest('fieldset');
    const legend = fs && fs.querySelector('legend');
    return legend ? clean(legend.textContent) : '';
  };
  const box = (r) => ({ x: r.x, y: r.y, width: r.width, height: r.height });
  const out = [];
  for (const el of document.querySelectorAll(SELECTOR)) {
    if (el.type === 'hidden' || !visible(el)) continue;
    const tag = el.tagName.toLowerCase();
    const attrs = [];
    const add = (k, v) => attrs.push(`${k}="${v}"`);
    let kind;
    if (tag === 'h1' || tag === 'h2') {
      kind = `heading "${clean(el.textContent)}"`;
    } else if (tag === 'a' || el.getAttribute('role') === 'link') {
      kind = `link "${clean(el.textContent) || clean(el.getAttribute('aria-label'))}"`;
    } else if (tag === 'button' || el.getAttribute('role') === 'button' ||
               (tag === 'input' && ['submit', 'button', 'reset'].includes(el.type))) {
      const text = clean(tag === 'input' ? el.value : el.textContent);
      const aria = clean(el.getAttribute('aria-label') || '');
      kind = `button "${aria || text}"`;
    } else if (tag === 'select') {
      kind = 'select';
      add('name', el.name);
      add('label', labelOf(el));
      const options = [...el.options].filter((o) => o.value !== '').map((o) => clean(o.textContent, 40));
      add('options', options.join('|'));
      const chosen = el.selectedOptions[0];
      add('value', chosen && chosen.value !== '' ? clean(chosen.textContent) : '');
    } else if (tag === 'textarea') {
      kind = 'textarea';
      add('name', el.name);
      add('label', labelOf(el));
      if (el.placeholder) add('placeholder', clean(el.placeholder));
      add('value', clean(el.value, 120));
    } else if (el.type === 'checkbox' || el.type === 'radio') {
      kind = `input type="${el.type}"`;
      add('name', el.name);
      const group = groupOf(el);
      if (group) add('group', group);
      add('label', labelOf(el));
      if (el.type === 'radio') add('value', clean(el.value));
      add('checked', el.checked ? 'true' : 'false');
    } else if (el.type === 'file') {
      kind = 'input type="file"';
      add('name', el.name);
      add('label', labelOf(el));
      if (el.accept) add('accept', el.accept);
      add('value', [...el.files].map((f) => f.name).join(', '));
    } else {
      kind = `input type="${el.type}"`;
      add('name', el.name);
      add('label', labelOf(el));
      if (el.placeholder) add('placeholder', clean(el.placeholder));
      add('value', clean(el.value));
    }
    if (el.required) attrs.push('required');
    if (el.disabled) attrs.push('disabled');
    if (el.getAttribute('aria-invalid') === 'true') {
      const id = el.getAttribute('aria-describedby');
      const msg = id && document.getElementById(id);
      add('error', msg ? clean(msg.textContent) : 'invalid');
    }
    const r = el.getBoundingClientRect();
    const label = el.labels && el.labels.length ? el.labels[0].getBoundingClientRect() : null;
    const cx = r.x + r.width / 2, cy = r.y + r.height / 2;
    const inView = r.x >= 0 && r.y >= 0 && r.x + r.width <= innerWidth && r.y + r.height <= innerHeight;
    let hit = null;
    if (inView) {
      const top = document.elementFromPoint(cx, cy);
      hit = !!top && (top === el || el.contains(top) || (el.labels && [...el.labels].some((l) => l.contains(top))));
    }
    const qa = el.getAttribute('data-qa');
    out.push({
      qa, selector: qa ? `[data-qa="${qa}"]` : null, kind: tag,
      text: [kind, ...attrs].join(' '), box: box(r), label_box: label ? box(label) : null,
      in_viewport: inView, hit_at_centre: hit,
    });
  }
  return { elements: out, scroll: { x: scrollX, y: scrollY }, page_text: document.body.innerText };
}

async function render(browser, job) {
  const viewport = viewportOf(job.viewport);
  const scale = job.scale || 1;
  const context = await browser.newContext({
    viewport, deviceScaleFactor: scale, isMobile: !!job.mobile, hasTouch: !!job.mobile, locale: 'en-US',
  });
  try {
    const page = await context.newPage();
    await page.goto(pathToFileURL(resolve(job.html)).href, { waitUntil: 'load' });
    for (const [selector, name] of job.files || []) {
      await page.setInputFiles(selector, { name, mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4\n%%EOF\n') });
    }
    if (job.scroll_to) {
      // The host scrolls the element it works on into view, as a person would.
      await page.evaluate((sel) => {
        const el = document.querySelector(sel);
        if (!el) throw new Error(`no element ${sel}`);
        const r = el.getBoundingClientRect();
        if (r.top < 0 || r.bottom > innerHeight) el.scrollIntoView({ block: 'center' });
      }, job.scroll_to);
    }
    const read = await page.evaluate(readElements);
    mkdirSync(job.out, { recursive: true });
    const shot = join(job.out, 'screenshot.jpg');
    await page.screenshot({ path: shot, type: 'jpeg', quality: 85 });
    const screenshot = { width: Math.round(viewport.width * scale), height: Math.round(viewport.height * scale) };
    const lines = [];
    const elements = read.elements.map((e, index) => {
      const line = `[${index}] ${e.text}`;
      lines.push(line);
      const screen = (b) => b && { ...b, screen: { x: b.x * scale, y: b.y * scale, width: b.width * scale, height: b.height * scale } };
      return { index, selector: e.selector, qa: e.qa, kind: e.kind, line, box: screen(e.box),
               label_box: screen(e.label_box), in_viewport: e.in_viewport, hit_at_centre: e.hit_at_centre };
    });
    const result = { html: job.html, viewport, scale, mobile: !!job.mobile, screenshot, scroll: read.scroll,
                     text: lines.join('\n'), page_text: read.page_text, elements };
    writeFileSync(join(job.out, 'elements.json'), JSON.stringify(result, null, 1) + '\n');
  } finally {
    await context.close();
  }
}

const jobs = parseArgs(process.argv.slice(2));
for (const job of jobs) {
  if (!job.html || !existsSync(job.html)) usage(`no such page: ${job.html}`);
  if (!job.out) usage(`no --out for ${job.html}`);
}
const args = ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--font-render-hinting=none'];
try {
  const browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args });
  try {
    for (const job of jobs) await render(browser, job);
  } finally {
    await browser.close();
  }
} catch (error) {
  console.error(`render: ${String(error.message).split('\n')[0]}`);
  process.exit(1);
}
