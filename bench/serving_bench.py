#!/usr/bin/env python3
"""Our sidecars against llama-server from the same llama.cpp tree: same GGUF, same prompts.

Four contenders run the same workloads one after the other, each on a fresh process:

  ours           the sidecar as shipped (prompt-lookup drafting, on by default at temperature 0)
  ours, no draft the same sidecar started with SIDECARS_DRAFT=off
  llama-server   -c 8192 -np 1 -t T -b 256 -ub 256, cache_prompt true, temperature 0, no drafting
  llama-server + n-gram drafting, with the options of --spec (see docs/serving-benchmark.md)

Every workload's answer is scripted: the script writes one small model per workload with
make-test-models (reused when present in --work), whose greedy answer to any prompt is the text
the workload needs. llama-server gets the exact prompt text our handler builds (system prompt and
user message in ChatML, as the model's chat template renders them) on /completion; the prompt
token counts of both are compared.

The real-size vision workloads (v, w, x, z; only when named in --workloads) run vision-sidecar
and llama-server with their defaults on the pair of `make-test-models vision --size real`, one
step each in turn, and report the encoder, prompt and generation times of every step, the time
to ready and the peak resident memory (see docs/vision-benchmark.md).

usage: serving_bench.py --llama-server PATH --work DIR [--bin-dir build/bin] [--size small|0.6b]
                        [--requests N] [--threads N] [--workloads a,b,...] [--vision-steps N|v=N,...]
                        [--output FILE]
"""
import argparse
import base64
import http.client
import json
import os
import queue
import re
import shlex
import socket
import statistics
import subprocess
import sys
import threading
import time

# llama-server's n-gram drafting: prompt lookup with 3-token keys and drafts of up to 16 tokens
# (see docs/serving-benchmark.md for the settings tried).
DEFAULT_SPEC = ("--spec-type ngram-simple --spec-ngram-simple-size-n 3 --spec-ngram-simple-size-m 16 "
                "--spec-ngram-simple-min-hits 1")

WORDS = ["the", "job", "posting", "asks", "for", "three", "years", "of", "python", "and", "a", "degree", "in",
         "data", "science", "candidate", "has", "worked", "with", "teams", "across", "europe", "remote", "salary",
         "range", "benefits", "apply", "button", "form", "field", "email", "phone", "resume", "upload", "cover",
         "letter", "required", "optional", "next", "page"]


def filler(words, seed):
    """Deterministic filler text of `words` words (about one token each), as engine_bench makes it."""
    out = []
    state = (seed * 2654435761 + 1) & 0xFFFFFFFF
    for i in range(words):
        state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
        out.append(WORDS[(state >> 16) % len(WORDS)])
        out.append(". " if i % 12 == 11 else " ")
    return "".join(out)


# ---------------------------------------------------------------------------------------------
# The prompts and scripted answers of the workloads

SUFFIX = "\n\nRespond with ONLY a JSON object. /no_think"

ENGINE_SYSTEM = ("You screen job pages for a candidate. Decide whether the page is relevant and answer "
                 "with a JSON object holding \"relevant\" and \"reason\". Background notes follow.\n\n" +
                 filler(1330, 7))
ENGINE_ANSWER = '{"relevant": true, "reason": "python and data science, remote in europe"}'

JOB_SYSTEM = ("You extract job postings from the text of a web page. Answer with one JSON object with the "
              "members title, company, locations (an array), salary, employment_type, summary (the first "
              "sentences of the description, copied), requirements (an array of the listed requirements, "
              "copied as written) and apply_url. Copy values exactly as they appear on the page; leave out "
              "members the page does not state.")

JOB_POSTING = """Careers at Northwind Logistics GmbH > Engineering > Payments

Senior Backend Engineer (Payments Platform)
Northwind Logistics GmbH - Berlin, Hamburg or Remote within Germany
EUR 78,500 - 95,000 per year | Full-time, permanent | Posted 3 days ago | Job ID 4821

About the role
Our payments platform settles more than two million freight invoices every month for carriers across Europe. You will design and run the services that price shipments, collect payments and pay out carriers on time. You will work in a team of six engineers with a product manager and a designer, and you will own your services from the first design review to production.

What you will do
- Build and operate backend services in Go that handle invoicing, settlement and payouts.
- Design event-driven workflows on Kafka together with the data team.
- Improve the reliability of our payment integrations with banks and card processors.
- Mentor other engineers and take part in the on-call rotation (one week in six).

What we are looking for
- 5+ years of experience building backend services in Go or Java
- Solid knowledge of PostgreSQL and event-driven systems
- Experience with payment providers, ledgers or other financial software
- Fluent English; German is a plus

What we offer
- 30 days of paid vacation and a yearly learning budget of EUR 2,000
- Flexible working hours and up to 40 days a year of working from abroad
- A public transport ticket or a company bike

How to apply
Send your CV through our careers page: https://careers.northwind.example/jobs/4821
Questions about the role? Write to Marta Keller, Engineering Recruiter, at jobs@northwind.example.
"""

JOB_ANSWER = json.dumps({
    "title": "Senior Backend Engineer (Payments Platform)",
    "company": "Northwind Logistics GmbH",
    "locations": ["Berlin", "Hamburg", "Remote within Germany"],
    "salary": "EUR 78,500 - 95,000 per year",
    "employment_type": "Full-time, permanent",
    "summary": "Our payments platform settles more than two million freight invoices every month for carriers "
               "across Europe. You will design and run the services that price shipments, collect payments and "
               "pay out carriers on time.",
    "requirements": ["5+ years of experience building backend services in Go or Java",
                     "Solid knowledge of PostgreSQL and event-driven systems",
                     "Experience with payment providers, ledgers or other financial software",
                     "Fluent English; German is a plus"],
    "apply_url": "https://careers.northwind.example/jobs/4821",
})

CV_SYSTEM = ("You read a candidate's CV and prepare the facts an assistant fills into job application forms. "
             "Answer with one JSON object: \"summary\", two or three sentences about the candidate, copied from "
             "the CV where possible; \"auto_fill_rules\", an array of objects with \"key\" (the form field) and "
             "\"value\" (copied exactly from the CV).")

CV_TEXT = """Jane Alexandra Doe
Senior Data Engineer
Email: jane.doe@mailbox.example | Phone: +49 151 2345 6789 | Berlin, Germany
LinkedIn: linkedin.com/in/janedoe-data | GitHub: github.com/janedoe

Profile
Data engineer with eight years of experience designing batch and streaming pipelines for retail and logistics companies. I build reliable data platforms on Python, Spark and Kafka, and I enjoy turning messy sources into clean, documented tables that analysts trust.

Experience
Lead Data Engineer at Zalando SE, Berlin (2021 - present)
- Led a team of five engineers building the returns forecasting pipeline on Spark and Airflow.
- Cut the nightly batch runtime from six hours to ninety minutes by moving to incremental loads.
- Introduced data contracts and automated quality checks for more than 300 tables.

Data Engineer at DHL Group, Bonn (2017 - 2021)
- Built streaming ingestion of parcel scan events on Kafka, about 40,000 events per second.
- Maintained the PostgreSQL and Redshift warehouse used by 120 analysts.

Junior Developer at Fraunhofer FOKUS, Berlin (2015 - 2017)
- Developed open data portals in Python and Django for public sector clients.

Education
M.Sc. Computer Science, Technische Universitaet Berlin (2015)
B.Sc. Mathematics, Universitaet Leipzig (2012)

Skills
Python, SQL, Apache Spark, Kafka, Airflow, dbt, PostgreSQL, Redshift, Docker, Kubernetes, Terraform

Languages
German (native), English (fluent, C1), Spanish (basic)

Certifications
AWS Certified Data Analytics - Specialty (2022)

Projects
- Returns forecasting: a daily Spark job that predicts the returns of every order line from the customer's history, the article's size chart and the season; its forecasts plan the staffing of four returns centres.
- Parcel event stream: a Kafka pipeline that joins scan events with routing plans and raises delay alerts to customer service within two minutes of a missed scan.
- Open data portal for the city of Potsdam: harvesting, cleaning and publishing 1,200 public data sets with their metadata.

Talks
- "Data contracts in practice", PyData Berlin 2023
- "Incremental loads without tears", Data Council Europe 2022

Availability
Notice period of three months; open to hybrid work in Berlin.
"""

CV_RULES = [("Full name", "Jane Alexandra Doe"), ("Email", "jane.doe@mailbox.example"),
            ("Phone", "+49 151 2345 6789"), ("Employers", "Zalando SE, Berlin; DHL Group, Bonn; Fraunhofer FOKUS, Berlin"),
            ("Skills", "Python, SQL, Apache Spark, Kafka, Airflow, dbt, PostgreSQL, Redshift, Docker, Kubernetes, Terraform"),
            ("Languages", "German (native), English (fluent, C1), Spanish (basic)")]

# Each rule has its own white space around its members (before the rule, after "key", between the
# members, after "value"): a scripted model cannot follow the same three tokens with different
# tokens, and every rule begins with the same member names. make-test-models checks the answer.
_CV_STYLES = [("\n  ", " : ", ", \t", ":"), ("", ":\t ", ",\n ", ":\t"), ("\n", ": ", ",\t", ":  "),
              ("\n \t", " :", ",  ", "\t:"), ("\n ", ":", ", ", ":"), ("", "\t: ", ",\n", " :")]


def _cv_answer():
    rules = []
    for (key, value), (before, key_colon, between, value_colon) in zip(CV_RULES, _CV_STYLES):
        rules.append(f'{before}{{"key"{key_colon}"{key}"{between}"value"{value_colon}"{value}"}}')
    return ('{"summary": "Data engineer with eight years of experience designing batch and streaming pipelines '
            'for retail and logistics companies. Led a team of five engineers building the returns forecasting '
            'pipeline on Spark and Airflow. I build reliable data platforms on Python, Spark and Kafka, and I '
            'enjoy turning messy sources into clean, documented tables that analysts trust.",\n "auto_fill_rules": [' +
            ",".join(rules) + "\n]}")


CV_ANSWER = _cv_answer()

ACTION_SYSTEM = ("You are a browser agent that fills in job applications. You get the task, the user's profile, "
                 "the interactive elements of the page (one per line, with its index) and the previous actions. "
                 "Choose exactly one next action and answer with a JSON object: {\"action\": \"click\" | \"type\" "
                 "| \"select\" | \"scroll\" | \"done\" | \"need_vision\", \"params\": {...}, \"reason\": \"...\"}. "
                 "For click give params.index; for type give params.index and params.text; for select give "
                 "params.index and params.option. Use need_vision when the elements do not tell enough.")

ACTION_PROFILE = "Jane Doe, jane.doe@mailbox.example, +49 151 2345 6789, Berlin. Senior Data Engineer."

ACTION_ANSWER = ('{"action": "click", "params": {"index": 27}, '
                 '"reason": "All required fields are filled in; submit the application."}')

VISION_SYSTEM = """You are a GUI agent operating a phone. You see a screenshot of the screen and the user's instruction.

# Tools

You may call one function to act on the screen.

<tools>
{"type": "function", "function": {"name": "mobile_use", "description": "Use a touchscreen to interact with a mobile device. The screen's coordinates run from 0 to 999 in both directions.", "parameters": {"properties": {"action": {"description": "click, long_press, swipe, type, system_button, open, wait, answer or terminate", "enum": ["click", "long_press", "swipe", "type", "system_button", "open", "wait", "answer", "terminate"], "type": "string"}, "coordinate": {"description": "(x, y): the point to click or the start of a swipe", "type": "array"}, "coordinate2": {"description": "(x, y): the end of a swipe", "type": "array"}, "text": {"description": "the text to type, or the answer", "type": "string"}, "button": {"description": "Back, Home, Menu or Enter", "type": "string"}, "time": {"description": "seconds to wait", "type": "number"}, "status": {"description": "success or failure", "type": "string"}}, "required": ["action"], "type": "object"}}}
</tools>

First think about the screen inside <thinking></thinking> tags, then call the function inside <tool_call></tool_call> tags:
<tool_call>
{"name": "mobile_use", "arguments": {"action": ..., ...}}
</tool_call>"""

VISION_ANSWER = ('<thinking>The application form is filled in and the "Submit application" button is at the '
                 'bottom of the screen, below the cover letter field. I tap it to send the application.'
                 '</thinking>\n<tool_call>\n{"name": "mobile_use", "arguments": {"action": "click", '
                 '"coordinate": [512, 870]}}\n</tool_call>')

VISION_INSTRUCTIONS = ["Submit the application for the Senior Backend Engineer role",
                       "Send the application form",
                       "Tap the button that submits the application",
                       "Finish the job application",
                       "Press Submit application",
                       "Complete the application by submitting it"]


# g: one candidate profile (~600 tokens) scored against a page of jobs (~400 tokens each).
SCORE_SYSTEM = ("You rate how well a job posting matches a candidate. Answer with a JSON object {\"score\": 0-100, "
                "\"reason\": \"...\"}. Weigh skills, seniority, location and salary. Notes follow.\n\n" +
                filler(420, 11))
SCORE_PROFILE = ("Jane Doe, Berlin. Senior Data Engineer, eight years of experience.\n" + filler(560, 12))
SCORE_ANSWER = '{"score": 72, "reason": "python and data engineering match; the salary range is lower"}'


def score_job_posting(i):
    return {"title": f"Data Engineer {i}", "company": f"Company {i} GmbH", "location": "Berlin or remote",
            "salary": f"EUR {60 + i},000 - {80 + i},000", "description": filler(340, 500 + i)}


# h: a decide_action episode: one task and profile, new page elements at every step, the
# history one action longer each time.
EPISODE_SYSTEM = ACTION_SYSTEM + "\n\nRules for forms follow.\n\n" + filler(700, 21)
EPISODE_PROFILE = ACTION_PROFILE + "\n" + filler(380, 22)
EPISODE_ACTIONS = [f"type [{8 + k}] value {k}" if k % 3 else f"click [{20 + k}]" for k in range(40)]


def chatml(system, user):
    return (f"<|im_start|>system\n{system}<|im_end|>\n<|im_start|>user\n{user}<|im_end|>\n"
            "<|im_start|>assistant\n")


def page_around(text, seed, words_before, words_after):
    return filler(words_before, seed) + "\n\n" + text + "\n\n" + filler(words_after, seed + 1000)


FORM_QUESTIONS = ["First name", "Last name", "Email address", "Phone number", "Street and house number",
                  "Postal code", "City", "Country of residence", "Date of birth", "Nationality",
                  "Do you need a work permit?", "Earliest start date", "Notice period", "Salary expectation (EUR)",
                  "Current employer", "Current job title", "Years of experience with Python",
                  "Years of experience with Spark", "Highest degree", "University", "Field of study",
                  "Graduation year", "Languages spoken", "German level", "English level", "LinkedIn profile",
                  "GitHub profile", "Personal website", "How did you hear about us?", "Referral code",
                  "Are you willing to relocate?", "Preferred office", "Remote days per week",
                  "Have you applied before?", "Gender (optional)", "Disability (optional)",
                  "Veteran status (optional)", "Anything else we should know?", "Cover letter",
                  "Portfolio link"]
FORM_VALUES = ["Jane", "Doe", "jane.doe@mailbox.example", "+49 151 2345 6789", "Kastanienallee 12", "10435",
               "Berlin", "Germany", "1990-04-12", "German", "No", "2025-01-01", "3 months", "90000",
               "Zalando SE", "Senior Data Engineer", "8", "6", "MSc", "TU Berlin", "Computer Science", "2015",
               "German, English, Spanish", "Native", "C1", "linkedin.com/in/janedoe-data", "github.com/janedoe",
               "janedoe.dev", "LinkedIn", "none", "Yes", "Berlin", "2", "No", "Prefer not to say",
               "Prefer not to say", "Not applicable", "No",
               "Dear hiring team, I bring eight years of data engineering experience.", "janedoe.dev/work"]


def form_page(filled):
    """One application form of 40 questions (~750 tokens) with its first `filled` answers given."""
    lines = ["[0] heading \"Apply: Senior Data Engineer at Zalando\"", "[1] link \"Back to the job\""]
    for k, question in enumerate(FORM_QUESTIONS):
        value = FORM_VALUES[k] if k < filled else ""
        lines.append(f"[{len(lines)}] input \"{question}\" required value=\"{value}\"")
    lines.append(f"[{len(lines)}] button \"Submit application\"")
    return "\n".join(lines)


def elements_page(seed, filler_words=150, heading=None):
    lines = [f"[0] heading \"{heading}\""] if heading else []
    labels = ["link \"Jobs\"", "link \"Companies\"", "link \"Salaries\"", "button \"Sign in\"",
              "input \"Search jobs\"", "link \"Saved jobs\"", "link \"Messages\"", "link \"Profile\""]
    for label in labels:
        lines.append(f"[{len(lines)}] {label}")
    fields = [("input \"First name\"", "Jane"), ("input \"Last name\"", "Doe"),
              ("input \"Email\"", "jane.doe@mailbox.example"), ("input \"Phone\"", "+49 151 2345 6789"),
              ("input \"City\"", "Berlin"), ("select \"Country\"", "Germany"),
              ("input \"LinkedIn profile\"", "linkedin.com/in/janedoe-data"),
              ("select \"Notice period\"", "3 months"), ("input \"Salary expectation\"", "90000"),
              ("textarea \"Cover letter\"", "Dear hiring team, I am applying for the role of Senior Data "
                                            "Engineer and bring eight years of data engineering experience.")]
    n = len(lines)
    for j, (label, value) in enumerate(fields):
        lines.append(f"[{n + j}] {label} value=\"{value}\"")
    n = len(lines)
    extra = ["checkbox \"I agree to the privacy policy\" checked", "link \"Privacy policy\"",
             "button \"Upload CV\"", "text \"CV uploaded: jane-doe-cv.pdf\"", "button \"Back\"",
             "link \"Terms of use\"", "link \"Cookie settings\"", "text \"All fields marked * are required\"",
             "link \"Help\""]
    for j, label in enumerate(extra):
        lines.append(f"[{n + j}] {label}")
    lines.append(f"[{len(lines)}] button \"Submit application\"")
    lines.append(f"[{len(lines)}] link \"Similar jobs\"")
    lines.append(f"[{len(lines)}] text \"{filler(filler_words, seed)}\"")
    return "\n".join(lines)


class Request:
    """One request: the sidecar's method and parameters, and the prompt llama-server gets."""

    def __init__(self, method, params, prompt, max_tokens, stop=(), image=None):
        self.method, self.params, self.prompt = method, params, prompt
        self.max_tokens, self.stop, self.image = max_tokens, list(stop), image


def workload_requests(name, count, jpeg_b64):
    reqs = []
    for i in range(count):
        if name in ("a", "b"):
            page = filler(460, 100 + (0 if name == "b" else i))
            reqs.append(Request("run_prompt", {"page_text": page, "system_prompt": ENGINE_SYSTEM, "max_tokens": 32},
                                chatml(ENGINE_SYSTEM, page + SUFFIX), 32))
        elif name == "c":
            page = page_around(JOB_POSTING, 200 + i, 450, 500)
            reqs.append(Request("run_prompt", {"page_text": page, "system_prompt": JOB_SYSTEM},
                                chatml(JOB_SYSTEM, page + SUFFIX), 1024))
        elif name == "d":
            cv = (f"File: cv-upload-{1000 + 37 * i}.pdf, page 1 of 1\n\n" + CV_TEXT +
                  "\nKeywords (from the upload form): " + filler(300, 400 + i) + "\n")
            user = "Analyze this resume and extract facts as auto-fill rules:\n\n" + cv + SUFFIX
            reqs.append(Request("analyze_cv", {"cv_text": cv, "system_prompt": CV_SYSTEM}, chatml(CV_SYSTEM, user), 1024))
        elif name == "e":
            task = "Apply to the Senior Data Engineer job at Zalando with the user's profile"
            page = elements_page(300 + i)
            history = "\n".join(["type [8] Jane", "type [9] Doe", "type [10] jane.doe@mailbox.example",
                                 "type [11] +49 151 2345 6789", "click [19]"][:2 + i % 4])
            user = (f"Task: {task}\n\nUser Profile:\n{ACTION_PROFILE}\n\nPage Elements:\n{page}\n\n"
                    f"Previous Actions:\n{history}" + SUFFIX)
            reqs.append(Request("decide_action", {"page_elements": page, "task": task, "system_prompt": ACTION_SYSTEM,
                                                  "profile": ACTION_PROFILE, "history": history},
                                chatml(ACTION_SYSTEM, user), 2048))
        elif name == "g":
            job = score_job_posting(i)
            job_text = "\n".join(f"- {label}: {job[key]}" for key, label in
                                 (("title", "Title"), ("company", "Company"), ("location", "Location"),
                                  ("salary", "Salary"), ("description", "Description")))
            user = (f"Candidate Profile:\n{SCORE_PROFILE}\n\nJob:\n{job_text}\n\n"
                    "Rate this match 0-100. Respond with ONLY a JSON object. /no_think")
            reqs.append(Request("score_job", {"job": job, "profile": SCORE_PROFILE, "system_prompt": SCORE_SYSTEM},
                                chatml(SCORE_SYSTEM, user), 256))
        elif name == "h":
            task = "Apply to the Senior Data Engineer job at Zalando with the user's profile"
            page = elements_page(700 + i, filler_words=520, heading=f"Application step {i + 1}: {filler(6, 900 + i)}")
            history = "\n".join(EPISODE_ACTIONS[:i + 1])
            user = (f"Task: {task}\n\nUser Profile:\n{EPISODE_PROFILE}\n\nPage Elements:\n{page}\n\n"
                    f"Previous Actions:\n{history}" + SUFFIX)
            reqs.append(Request("decide_action", {"page_elements": page, "task": task, "system_prompt": EPISODE_SYSTEM,
                                                  "profile": EPISODE_PROFILE, "history": history},
                                chatml(EPISODE_SYSTEM, user), 2048))
        elif name == "i":
            task = "Apply to the Senior Data Engineer job at Zalando with the user's profile"
            page = form_page(i)
            history = "\n".join(f"type [{2 + k}] {FORM_VALUES[k]}" for k in range(i)) or "none"
            user = (f"Task: {task}\n\nUser Profile:\n{EPISODE_PROFILE}\n\nPage Elements:\n{page}\n\n"
                    f"Previous Actions:\n{history}" + SUFFIX)
            reqs.append(Request("decide_action", {"page_elements": page, "task": task, "system_prompt": EPISODE_SYSTEM,
                                                  "profile": EPISODE_PROFILE, "history": history},
                                chatml(EPISODE_SYSTEM, user), 2048))
        elif name == "f":
            instruction = VISION_INSTRUCTIONS[i % len(VISION_INSTRUCTIONS)]
            reqs.append(Request("predict_action", {"instruction": instruction, "screenshot_base64": jpeg_b64,
                                                   "system_prompt": VISION_SYSTEM},
                                chatml(VISION_SYSTEM, instruction + "<__media__>"), 1024,
                                stop=["</tool_call>"], image=jpeg_b64))
    return reqs


WORKLOADS = {
    "a": ("engine: shared 1,500-token system prompt, new 500-token page, max_tokens 32", "text-engine", ENGINE_ANSWER),
    "b": ("retry: the same run_prompt request repeated", "text-engine", ENGINE_ANSWER),
    "c": ("run_prompt extraction: 1,500-token page, 200-token answer copying it", "text-job", JOB_ANSWER),
    "d": ("analyze_cv: 1,000-token CV, 300-token answer copying it", "text-cv", CV_ANSWER),
    "e": ("decide_action: 40-token answer copying little", "text-action", ACTION_ANSWER),
    "f": ("predict_action (vision): thinking and a tool call on a JPEG screenshot", "vision", VISION_ANSWER),
    "g": ("score_job: one ~600-token profile, a different ~400-token job each request", "text-score", SCORE_ANSWER),
    "h": ("decide_action episode: one task and profile, new ~700-token page elements each step, history one "
          "action longer", "text-action", ACTION_ANSWER),
    "i": ("decide_action form episode: one ~750-token form of 40 questions, one more answer filled in each step "
          "from the top down, history one action longer", "text-action", ACTION_ANSWER),
}


# ---------------------------------------------------------------------------------------------
# Models

def make_models(args, names):
    os.makedirs(args.work, exist_ok=True)
    tool = os.path.join(args.bin_dir, "make-test-models")
    size = ["--size", args.size] if args.size else []
    suffix = f"-{args.size}" if args.size else ""
    done = {}
    for name in names:
        _, stem, answer = WORKLOADS[name]
        if stem in done:
            continue
        answer_file = os.path.join(args.work, f"{stem}-answer.txt")
        with open(answer_file, "w") as f:
            f.write(answer)
        if stem == "vision":
            out = os.path.join(args.work, "vision")
            files = (os.path.join(out, "qwen3vl-test.gguf"), os.path.join(out, "mmproj-qwen3vl-test.gguf"))
            cmd = [tool, "vision", out, "--answer-file", answer_file, "--type", "q4_k_m"]
        else:
            out = os.path.join(args.work, f"{stem}{suffix}.gguf")
            files = (out, None)
            cmd = [tool, "text", out, "--answer-file", answer_file, "--type", "q4_k_m"] + size
        stamp = out + ".answer"
        fresh = all(f is None or os.path.exists(f) for f in files) and os.path.exists(stamp) and \
            open(stamp).read() == answer
        if not fresh:
            log(f"making {out}")
            subprocess.run(cmd, check=True)
            with open(stamp, "w") as f:
                f.write(answer)
        done[stem] = files
    jpeg = os.path.join(args.work, "screen.jpg")
    if not os.path.exists(jpeg):
        subprocess.run([tool, "jpeg", jpeg, str(args.jpeg_width), str(args.jpeg_height)], check=True)
    with open(jpeg, "rb") as f:
        jpeg_b64 = base64.b64encode(f.read()).decode()
    return done, jpeg_b64


def log(text):
    print(f"[bench] {text}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# Contenders

EVALUATED = re.compile(r"^\[sidecar\] Prompt: \d+ tokens, \d+ reused, (\d+) evaluated")
TIMING = re.compile(r"^\[sidecar\] (.+?): ([0-9.]+)s \| tokens: (\d+)p\+(\d+)c")


def close_sidecar(proc, seconds):
    """Ends a sidecar as a host does: its input closed, then killed if it has not ended after
    `seconds`."""
    try:
        proc.stdin.close()
    except OSError:
        pass
    try:
        proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Sidecar:
    def __init__(self, binary, model, mmproj, draft):
        env = dict(os.environ)
        env["SIDECARS_DRAFT"] = "on" if draft else "off"
        env["SIDECARS_LOG_PROMPT"] = "1"
        cmd = [binary, "--model-path", os.path.dirname(os.path.abspath(model)),
               "--model-file", os.path.basename(model)]
        if mmproj:
            cmd += ["--mmproj-file", os.path.basename(mmproj)]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read_log, daemon=True)
        self.reader.start()
        self.next_id = 1
        self.call("health", {})

    def _read_log(self):
        for raw in self.proc.stderr:
            self.lines.put(raw.decode("utf-8", "replace").rstrip("\n"))
        self.lines.put(None)

    def call(self, method, params):
        self.next_id += 1
        line = json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params}) + "\n"
        start = time.perf_counter()
        self.proc.stdin.write(line.encode())
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        wall = time.perf_counter() - start
        if not answer:
            raise RuntimeError(f"{method}: the sidecar ended (status {self.proc.wait()})")
        return json.loads(answer), wall

    def run(self, req):
        if req.method == "predict_action":
            self.call("reset", {})  # no history: the prompt is the instruction and the screenshot
        while not self.lines.empty():
            self.lines.get_nowait()
        response, wall = self.call(req.method, req.params)
        if "error" in response:
            raise RuntimeError(f"{req.method}: {response['error']}")
        # The timing lines come before the response; the reader thread may lag behind a little.
        calls, deadline, evaluated = [], time.monotonic() + 5, None
        while True:
            try:
                line = self.lines.get(timeout=0.05 if calls else max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            e = EVALUATED.match(line)
            if e and evaluated is None:
                evaluated = int(e.group(1))
            m = TIMING.match(line)
            if m:
                calls.append((float(m.group(2)), int(m.group(3)), int(m.group(4))))
        if not calls:
            raise RuntimeError(f"{req.method}: no timing line in the log")
        return {"wall": wall, "prompt": calls[0][1], "generated": sum(c[2] for c in calls), "calls": len(calls),
                "evaluated": evaluated if evaluated is not None else calls[0][1],
                "result": response["result"]}

    def close(self):
        close_sidecar(self.proc, 30)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_call(port, method, path, body, timeout):
    """One request to a llama-server on loopback: (status, body bytes)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=None if body is None else json.dumps(body).encode(),
                     headers={"Content-Type": "application/json"})
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def wait_until_healthy(server, log_file, seconds, interval):
    """Polls the server's /health until it answers 200; raises when the process ends first or
    `seconds` pass."""
    deadline = time.monotonic() + seconds
    while True:
        if server.proc.poll() is not None:
            raise RuntimeError(f"llama-server ended with status {server.proc.returncode}; see {log_file}")
        try:
            status, _ = server._http("GET", "/health", None)
            if status == 200:
                return
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise RuntimeError("llama-server did not get ready")
        time.sleep(interval)


def stop_server(proc, seconds):
    """Ends a llama-server: terminated, then killed if it has not ended after `seconds`."""
    proc.terminate()
    try:
        proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class LlamaServer:
    def __init__(self, binary, model, mmproj, threads, extra, log_file, settings=("-b", "256", "-ub", "256")):
        self.port = free_port()
        cmd = [binary, "-m", model, "-c", "8192", "-np", "1", "-t", str(threads), *settings,
               "--host", "127.0.0.1", "--port", str(self.port), "--no-webui"] + extra
        if mmproj:
            cmd += ["--mmproj", mmproj]
        self.log = open(log_file, "ab")
        self.log.write(("\n$ " + shlex.join(cmd) + "\n").encode())
        self.log.flush()
        # llama-server draws a random image marker unless this one pins it.
        env = dict(os.environ, LLAMA_MEDIA_MARKER="<__media__>")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log, env=env)
        wait_until_healthy(self, log_file, 300, 0.2)

    def _http(self, method, path, body):
        return http_call(self.port, method, path, body, 600)

    def run(self, req):
        prompt = req.prompt if req.image is None else {"prompt_string": req.prompt, "multimodal_data": [req.image]}
        body = {"prompt": prompt, "n_predict": req.max_tokens, "temperature": 0.0, "cache_prompt": True,
                "stream": False}
        if req.stop:
            body["stop"] = req.stop
        start = time.perf_counter()
        status, data = self._http("POST", "/completion", body)
        wall = time.perf_counter() - start
        if status != 200:
            raise RuntimeError(f"llama-server answered {status}: {data[:300]!r}")
        out = json.loads(data)
        t = out.get("timings", {})
        return {"wall": wall, "prompt": t.get("prompt_n", 0) + t.get("cache_n", 0), "prompt_n": t.get("prompt_n", 0),
                "generated": t.get("predicted_n", 0), "calls": 1, "content": out.get("content", ""),
                "prompt_ms": t.get("prompt_ms", 0.0), "predicted_per_second": t.get("predicted_per_second", 0.0),
                "draft_n": t.get("draft_n"), "draft_accepted": t.get("draft_n_accepted")}

    def close(self):
        stop_server(self.proc, 30)
        self.log.close()


# ---------------------------------------------------------------------------------------------
# Running and reporting

CONTENDERS = ["ours", "ours, no draft", "llama-server", "llama-server + n-gram"]


def run_workload(args, name, files, jpeg_b64):
    model, mmproj = files
    reqs = workload_requests(name, args.requests + 1, jpeg_b64)
    binary = os.path.join(args.bin_dir, "vision-sidecar" if mmproj else "brain-sidecar")
    spec = shlex.split(args.spec)
    out = {}
    for contender in CONTENDERS:
        if contender.startswith("ours"):
            proc = Sidecar(binary, model, mmproj, draft=(contender == "ours"))
        else:
            proc = LlamaServer(args.llama_server, model, mmproj, args.threads,
                               spec if contender.endswith("n-gram") else [],
                               os.path.join(args.work, "llama-server.log"))
        try:
            out[contender] = [proc.run(r) for r in reqs]
        finally:
            proc.close()
        runs = out[contender]
        log(f"{name} {contender}: " + ", ".join(f"{r['wall']:.3f}s/{r['generated']}c" for r in runs))
    return out


# The alternating run: every contender up at once, one request each in turn, so that the
# machine's drift hits all alike. llama-server with its own defaults (batch 2048, micro-batch 512,
# flash attention "auto") and with the engine settings the sidecar uses on this machine.
ALT_CONTENDERS = ["ours", "llama-server defaults", "llama-server same settings"]


def same_settings():
    """llama-server options equal to what the sidecar uses here: units of 256 tokens as batch
    and micro-batch, and flash attention as the sidecar chooses it (off on CPU cores)."""
    return ["-b", "256", "-ub", "256", "-fa", "off"]


def run_alternating(args, name, files, jpeg_b64):
    model, mmproj = files
    reqs = workload_requests(name, args.requests + 1, jpeg_b64)
    binary = os.path.join(args.bin_dir, "vision-sidecar" if mmproj else "brain-sidecar")
    server_log = os.path.join(args.work, "llama-server.log")
    procs = {}
    try:
        procs["ours"] = Sidecar(binary, model, mmproj, draft=False)
        procs["llama-server defaults"] = LlamaServer(args.llama_server, model, mmproj, args.threads, [], server_log,
                                                     settings=())
        procs["llama-server same settings"] = LlamaServer(args.llama_server, model, mmproj, args.threads, [],
                                                          server_log, settings=same_settings())
        out = {c: [] for c in ALT_CONTENDERS}
        for k, req in enumerate(reqs):
            order = ALT_CONTENDERS if k % 2 == 0 else ALT_CONTENDERS[::-1]
            for c in order:
                out[c].append(procs[c].run(req))
            log(f"{name} step {k}: " + ", ".join(f"{c} {out[c][-1]['wall']:.3f}s/{out[c][-1]['prompt']}p"
                                                 for c in ALT_CONTENDERS))
    finally:
        for p in procs.values():
            p.close()
    return out


def alternating_table(results, args):
    lines = ["| workload | steps | ours s/step | defaults s/step | same settings s/step | median ratio ours / "
             "defaults | median ratio ours / same settings | ours evaluated p/step | llama-server evaluated "
             "p/step | warm-up ours / defaults / same |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
    for name, out in results.items():
        rest = {c: out[c][1:] for c in ALT_CONTENDERS}
        ratio_d = statistics.median(o["wall"] / d["wall"] for o, d in zip(rest["ours"], rest["llama-server defaults"]))
        ratio_s = statistics.median(o["wall"] / d["wall"]
                                    for o, d in zip(rest["ours"], rest["llama-server same settings"]))
        means = [statistics.mean(r["wall"] for r in rest[c]) for c in ALT_CONTENDERS]
        ours_eval = statistics.mean(r.get("evaluated", r["prompt"]) for r in rest["ours"])
        srv_eval = statistics.mean(r["prompt_n"] for r in rest["llama-server same settings"])
        warm = " / ".join(f"{out[c][0]['wall']:.2f}" for c in ALT_CONTENDERS)
        lines.append(f"| {name} | {len(rest['ours'])} | {means[0]:.3f} | {means[1]:.3f} | {means[2]:.3f} | "
                     f"{ratio_d:.2f} | {ratio_s:.2f} | {ours_eval:.0f} | {srv_eval:.0f} | {warm} |")
    return "\n".join(lines)


def summary(runs):
    wall = statistics.mean(r["wall"] for r in runs)
    gen = sum(r["generated"] for r in runs)
    return wall, gen / sum(r["wall"] for r in runs) if runs else 0.0


def tables(results, args):
    lines = []
    head = "| workload | request | " + " | ".join(f"{c} s/req | {c} tok/s" for c in CONTENDERS) + \
        " | s/req ours / llama-server | s/req ours / llama-server + n-gram |"
    lines.append(head)
    lines.append("|" + "---|" * (2 + 2 * len(CONTENDERS) + 2))
    for name, out in results.items():
        for label, pick in (("warm-up", lambda rs: rs[:1]), (f"next {args.requests}", lambda rs: rs[1:])):
            cells, walls = [], {}
            for c in CONTENDERS:
                wall, tps = summary(pick(out[c]))
                walls[c] = wall
                cells += [f"{wall:.3f}", f"{tps:.1f}"]
            r1 = walls["ours"] / walls["llama-server"]
            r2 = walls["ours"] / walls["llama-server + n-gram"]
            lines.append(f"| {name} | {label} | " + " | ".join(cells) + f" | {r1:.2f} | {r2:.2f} |")
    lines.append("")
    lines.append("Checks and llama-server's own figures (over the requests after the warm-up):")
    lines.append("")
    lines.append("| workload | prompt tokens ours / llama-server | generated tokens ours / llama-server | "
                 "llama-server gen tok/s (timings) | + n-gram gen tok/s (timings) | n-gram drafts accepted |")
    lines.append("|---|---|---|---|---|---|")
    for name, out in results.items():
        rest = {c: out[c][1:] or out[c] for c in CONTENDERS}
        p_ours = sorted({r["prompt"] for r in rest["ours"]})
        p_srv = sorted({r["prompt"] for r in rest["llama-server"]})
        g_ours = sum(r["generated"] for r in rest["ours"])
        g_srv = sum(r["generated"] for r in rest["llama-server"])
        pps = statistics.mean(r["predicted_per_second"] for r in rest["llama-server"])
        pps_n = statistics.mean(r["predicted_per_second"] for r in rest["llama-server + n-gram"])
        dn = sum(r["draft_n"] or 0 for r in rest["llama-server + n-gram"])
        da = sum(r["draft_accepted"] or 0 for r in rest["llama-server + n-gram"])
        same = "" if p_ours == p_srv else " (differ)"
        lines.append(f"| {name} | {p_ours} / {p_srv}{same} | {g_ours} / {g_srv} | {pps:.1f} | {pps_n:.1f} | "
                     f"{da}/{dn} |")
    return "\n".join(lines)


# ---------------------------------------------------------------------------------------------
# Vision at real size (workloads v, w, x, z; run only when named in --workloads)
#
# The pair of `make-test-models vision --size real`: a projector of the shape of Qwen3-VL-8B's
# image encoder (random weights, F16) and a language model of the Qwen3-0.6B shape scripted to
# VISION_ANSWER. Two contenders are up at once and take one step each in turn (the order
# reversed every other step): ours, vision-sidecar with its defaults, and llama-server with
# its defaults and the projector (-c 8192 -np 1 -t T --mmproj; flash attention "auto"). The
# steps are predict_action calls of one episode: the action history grows by one action a
# step, as the sidecar keeps it, and llama-server gets the same prompt text.

REAL_VISION = {
    # name: (what, width, height, a new screenshot each step, default steps)
    "v": ("predict_action episode on 1080 x 2400 phone screenshots, a new screenshot each step, the history one "
          "action longer", 1080, 2400, True, 2),
    "w": ("the same on 1920 x 1080 desktop screenshots", 1920, 1080, True, 2),
    "x": ("predict_action episode on a screen that does not change: the same 1080 x 2400 screenshot each step, the "
          "history one action longer (the host's stuck loop)", 1080, 2400, False, 3),
    "z": ("one predict_action on a 2048 x 2048 screenshot: 4,096 image tokens, the most the projector takes",
          2048, 2048, True, 1),
}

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


def rss_mb(pid, field="VmHWM"):
    """A memory figure of the process in MiB: VmHWM, the high-water mark of its resident set, or
    VmRSS, the resident set now."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return float("nan")


class TimedLines:
    """Lines of a pipe, each with the time it arrived; optionally copied to a file."""

    def __init__(self, pipe, copy_to=None):
        self.lines, self.copy_to = queue.Queue(), copy_to
        self.thread = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self.thread.start()

    def _read(self, pipe):
        for raw in pipe:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            if self.copy_to:
                self.copy_to.write(raw)
                self.copy_to.flush()
            self.lines.put((time.perf_counter(), line))
        self.lines.put((time.perf_counter(), None))

    def drain(self):
        out = []
        while True:
            try:
                out.append(self.lines.get_nowait())
            except queue.Empty:
                return out

    def until(self, pattern, timeout):
        """The lines up to the first matching `pattern`, then whatever else comes within 0.3 s."""
        out, deadline, seen = [], time.monotonic() + timeout, False
        while True:
            wait = 0.3 if seen else max(0.0, deadline - time.monotonic())
            try:
                item = self.lines.get(timeout=wait)
            except queue.Empty:
                return out
            if item[1] is None:
                return out
            out.append(item)
            seen = seen or bool(re.search(pattern, item[1]))


PROMPT_LINE = re.compile(r"^\[sidecar\] Prompt: (\d+) tokens, (\d+) reused, (\d+) evaluated in ([0-9.]+)s, "
                         r"encoder ([0-9.]+)s")
INFERENCE_LINE = re.compile(r"^\[sidecar\] Inference: ([0-9.]+)s \| tokens: (\d+)p\+(\d+)c")


class VisionSidecar:
    """vision-sidecar with its defaults; SIDECARS_LOG_PROMPT=1 for the prompt's figures."""

    def __init__(self, binary, model, mmproj):
        env = dict(os.environ, SIDECARS_LOG_PROMPT="1")
        env.pop("SIDECARS_DRAFT", None)
        cmd = [binary, "--model-path", os.path.dirname(os.path.abspath(model)), "--model-file",
               os.path.basename(model), "--mmproj-file", os.path.basename(mmproj)]
        start = time.perf_counter()
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env)
        self.log = TimedLines(self.proc.stderr)
        self.next_id = 0
        self._call("health", {})
        self.ready = time.perf_counter() - start

    def _call(self, method, params):
        self.next_id += 1
        line = json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params}) + "\n"
        self.proc.stdin.write(line.encode())
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        if not answer:
            raise RuntimeError(f"{method}: vision-sidecar ended (status {self.proc.wait()})")
        response = json.loads(answer)
        if "error" in response:
            raise RuntimeError(f"{method}: {response['error']}")
        return response["result"]

    def step(self, step):
        self.log.drain()
        start = time.perf_counter()
        result = self._call("predict_action", step["params"])
        end = time.perf_counter()
        lines = self.log.until(r"\] Inference: ", 10)
        out = {"wall": end - start, "answer": result.get("raw_response", "")}
        for at, line in lines:
            p = PROMPT_LINE.match(line)
            if p:
                out.update(prompt=int(p.group(1)), reused=int(p.group(2)), evaluated=int(p.group(3)),
                           prompt_s=float(p.group(4)), encoder_s=float(p.group(5)), prompt_done=at - start)
            i = INFERENCE_LINE.match(line)
            if i:
                out.update(generated=int(i.group(3)))
        if "prompt_s" not in out:
            raise RuntimeError("no Prompt line in vision-sidecar's log (SIDECARS_LOG_PROMPT=1)")
        # The Prompt line is written when the prompt is evaluated; the answer is generated after it.
        out["lm_prompt_s"] = out["prompt_s"] - out["encoder_s"]
        out["generation_s"] = out["wall"] - out["prompt_done"]
        out["before_s"] = out["prompt_done"] - out["prompt_s"]  # JPEG decoding, resizing, tokenizing
        return out

    def rss(self, field="VmHWM"):
        return rss_mb(self.proc.pid, field)

    def close(self):
        close_sidecar(self.proc, 60)


class VisionServer:
    """llama-server with its defaults and the projector; its log (standard output and error)
    goes to a file, each line timed as it comes."""

    def __init__(self, binary, model, mmproj, threads, log_file):
        self.port = free_port()
        cmd = [binary, "-m", model, "--mmproj", mmproj, "-c", "8192", "-np", "1", "-t", str(threads),
               "--host", "127.0.0.1", "--port", str(self.port), "--no-webui"]
        self.file = open(log_file, "ab")
        self.file.write(("\n$ " + shlex.join(cmd) + "\n").encode())
        self.file.flush()
        # llama-server draws a random image marker unless this one pins it.
        env = dict(os.environ, LLAMA_MEDIA_MARKER="<__media__>")
        start = time.perf_counter()
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=env)
        self.log = TimedLines(self.proc.stdout, self.file)
        wait_until_healthy(self, log_file, 600, 0.05)
        self.ready = time.perf_counter() - start

    def _http(self, method, path, body):
        return http_call(self.port, method, path, body, 3600)

    def step(self, step):
        body = {"prompt": {"prompt_string": step["prompt"], "multimodal_data": [step["image"]]},
                "n_predict": 1024, "temperature": step["temperature"], "cache_prompt": True, "stream": False,
                "stop": ["</tool_call>"]}
        self.log.drain()
        start = time.perf_counter()
        status, data = self._http("POST", "/completion", body)
        end = time.perf_counter()
        if status != 200:
            raise RuntimeError(f"llama-server answered {status}: {data[:300]!r}")
        # At its default verbosity llama-server's log holds no line about the image (it is encoded,
        # then its embeddings go into the batch with the text tokens): the prompt's time holds the
        # encoder, the image tokens and the text.
        lines = self.log.until(r"total time =", 10)
        reply = json.loads(data)
        t = reply.get("timings", {})
        out = {"wall": end - start, "answer": reply.get("content", ""),
               "prompt": t.get("prompt_n", 0) + t.get("cache_n", 0), "evaluated": t.get("prompt_n", 0),
               "prompt_s": t.get("prompt_ms", 0.0) / 1000, "generation_s": t.get("predicted_ms", 0.0) / 1000,
               "generated": t.get("predicted_n", 0), "log": [(at - start, line) for at, line in lines]}
        out["before_s"] = out["wall"] - out["prompt_s"] - out["generation_s"]  # reading the image, tokenizing
        return out

    def rss(self, field="VmHWM"):
        return rss_mb(self.proc.pid, field)

    def close(self):
        stop_server(self.proc, 60)
        self.file.close()


def make_real_vision(args, names):
    """The real-size pair and the screenshots the workloads need, in --work (reused when there)."""
    os.makedirs(args.work, exist_ok=True)
    tool = os.path.join(args.bin_dir, "make-test-models")
    out = os.path.join(args.work, "vision-real")
    files = (os.path.join(out, "qwen3vl-real.gguf"), os.path.join(out, "mmproj-qwen3vl-real.gguf"))
    stamp = os.path.join(out, "answer.txt")
    if not (all(os.path.exists(f) for f in files) and os.path.exists(stamp) and open(stamp).read() == VISION_ANSWER):
        os.makedirs(out, exist_ok=True)
        answer_file = os.path.join(args.work, "vision-real-answer.txt")
        with open(answer_file, "w") as f:
            f.write(VISION_ANSWER)
        log(f"making {out} (real size)")
        subprocess.run([tool, "vision", out, "--answer-file", answer_file, "--size", "real"], check=True)
        with open(stamp, "w") as f:
            f.write(VISION_ANSWER)
    screens = {}
    for name in names:
        _, width, height, new_each_step, _ = REAL_VISION[name]
        for k in range(args.vision_steps[name]):
            seed = k + 1 if new_each_step else 1
            path = os.path.join(args.work, "screens", f"{width}x{height}-{seed}.jpg")
            if not os.path.exists(path):
                os.makedirs(os.path.dirname(path), exist_ok=True)
                subprocess.run([tool, "jpeg", path, str(width), str(height), "--seed", str(seed)], check=True)
            with open(path, "rb") as f:
                screens[path] = base64.b64encode(f.read()).decode()
    return files, screens


def real_vision_steps(args, name, screens):
    _, width, height, new_each_step, _ = REAL_VISION[name]
    instruction = VISION_INSTRUCTIONS[0]
    steps = []
    for k in range(args.vision_steps[name]):
        seed = k + 1 if new_each_step else 1
        image = screens[os.path.join(args.work, "screens", f"{width}x{height}-{seed}.jpg")]
        text, hint, temperature = episode_step(instruction, k)
        steps.append({"params": {"instruction": instruction, "screenshot_base64": image,
                                 "system_prompt": VISION_SYSTEM},
                      "prompt": chatml(VISION_SYSTEM, text + "<__media__>" + hint),
                      "image": image, "temperature": temperature})
    return steps


REAL_CONTENDERS = ["ours", "llama-server"]


def run_real_vision(args, name, files, screens):
    model, mmproj = files
    steps = real_vision_steps(args, name, screens)
    procs, out = {}, {c: [] for c in REAL_CONTENDERS}
    try:
        procs["ours"] = VisionSidecar(os.path.join(args.bin_dir, "vision-sidecar"), model, mmproj)
        log(f"{name}: ours ready in {procs['ours'].ready:.2f}s")
        procs["llama-server"] = VisionServer(args.llama_server, model, mmproj, args.threads,
                                             os.path.join(args.work, "llama-server-vision.log"))
        log(f"{name}: llama-server ready in {procs['llama-server'].ready:.2f}s")
        idle = {c: procs[c].rss("VmRSS") for c in REAL_CONTENDERS}  # resident when ready, before a request
        for k, step in enumerate(steps):
            order = REAL_CONTENDERS if k % 2 == 0 else REAL_CONTENDERS[::-1]
            for c in order:
                out[c].append(procs[c].step(step))
                log(f"{name} step {k} {c}: {out[c][-1]['wall']:.2f}s, {out[c][-1]['prompt']}p")
        ready = {c: procs[c].ready for c in REAL_CONTENDERS}
        rss = {c: procs[c].rss() for c in REAL_CONTENDERS}
    finally:
        for p in procs.values():
            p.close()
    return {"steps": out, "ready": ready, "idle_rss": idle, "rss": rss}


def real_vision_tables(results):
    lines = ["Seconds per step. Ours: encoder and prompt from the `SIDECARS_LOG_PROMPT=1` line (LM prompt: the "
             "prompt's evaluation without the encoder, i.e. the image tokens and the text), generation from that "
             "line to the response. llama-server: `timings.prompt_ms` (encoder, image tokens and text together) "
             "and `timings.predicted_ms`. Total: the wall time of the request.", "",
             "| workload | step | prompt tokens ours / server | evaluated ours / server | ours encoder | ours LM "
             "prompt | ours prompt | server prompt | ours generation | server generation | ours total | server "
             "total | ours / server |",
             "|---|---:|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for name, res in results.items():
        ours, srv = res["steps"]["ours"], res["steps"]["llama-server"]
        for k, (o, s) in enumerate(zip(ours, srv)):
            lines.append(f"| {name} | {k + 1} | {o['prompt']} / {s['prompt']} | {o['evaluated']} / {s['evaluated']} | "
                         f"{o['encoder_s']:.1f} | {o['lm_prompt_s']:.1f} | {o['prompt_s']:.1f} | {s['prompt_s']:.1f} | "
                         f"{o['generation_s']:.1f} | {s['generation_s']:.1f} | {o['wall']:.1f} | {s['wall']:.1f} | "
                         f"{o['wall'] / s['wall']:.2f} |")
    lines += ["", "Ready: from starting the process to its first health answer (llama-server: /health 200). "
              "Resident when ready: VmRSS then; peak: VmHWM after the last step.", "",
              "| workload | steps | median ours / server | ours ready s | server ready s | ours resident when ready "
              "MiB | server resident when ready MiB | ours peak RSS MiB | server peak RSS MiB | generated ours / "
              "server | same answers |",
              "|---|---:|---:|---:|---:|---:|---:|---:|---:|---|---|"]
    for name, res in results.items():
        ours, srv = res["steps"]["ours"], res["steps"]["llama-server"]
        ratio = statistics.median(o["wall"] / s["wall"] for o, s in zip(ours, srv))
        same = all(o["answer"].replace("</tool_call>", "").strip() == s["answer"].replace("</tool_call>", "").strip()
                   for o, s in zip(ours, srv))
        lines.append(f"| {name} | {len(ours)} | {ratio:.2f} | {res['ready']['ours']:.2f} | "
                     f"{res['ready']['llama-server']:.2f} | {res['idle_rss']['ours']:.0f} | "
                     f"{res['idle_rss']['llama-server']:.0f} | {res['rss']['ours']:.0f} | "
                     f"{res['rss']['llama-server']:.0f} | {sum(o['generated'] for o in ours)} / "
                     f"{sum(s['generated'] for s in srv)} | {'yes' if same else 'no'} |")
    return "\n".join(lines)


def parse_vision_steps(text):
    """--vision-steps: one count for every real-size vision workload, or name=count pairs."""
    steps = {n: REAL_VISION[n][4] for n in REAL_VISION}
    for item in filter(None, text.split(",")) if text else []:
        if "=" in item:
            n, count = item.split("=", 1)
            if n not in REAL_VISION:
                raise ValueError(f"unknown workload {n}")
            steps[n] = int(count)
        else:
            steps = {n: int(item) for n in REAL_VISION}
    if any(v < 1 for v in steps.values()):
        raise ValueError("a workload takes at least one step")
    return steps


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--llama-server", required=True, help="llama-server built from the same llama.cpp tree")
    ap.add_argument("--work", required=True, help="directory for the generated models and llama-server's log")
    ap.add_argument("--bin-dir", default="build/bin", help="our binaries (default: build/bin)")
    ap.add_argument("--size", help="model shape passed to make-test-models --size (e.g. 0.6b); default: small")
    ap.add_argument("--requests", type=int, default=5, help="requests per workload after the warm-up (default 5)")
    ap.add_argument("--threads", type=int, default=2, help="llama-server -t (default 2)")
    ap.add_argument("--workloads", default="a,b,c,d,e,f,g,h,i",
                    help="comma-separated subset of a..i, and of the real-size vision workloads v, w, x, z")
    ap.add_argument("--spec", default=DEFAULT_SPEC, help=f"llama-server's drafting options (default: {DEFAULT_SPEC})")
    ap.add_argument("--jpeg-width", type=int, default=1080)
    ap.add_argument("--jpeg-height", type=int, default=2400)
    ap.add_argument("--alternate", action="store_true",
                    help="run ours, llama-server with its defaults and llama-server with our settings side by "
                         "side, one request each in turn (the median of per-step ratios is reported)")
    ap.add_argument("--vision-steps", help="steps of the real-size vision workloads: one count for all, or "
                    "name=count pairs such as v=2,x=3 (default: v=2,w=2,x=3,z=1)")
    ap.add_argument("--output", help="also write the tables to this file")
    args = ap.parse_args()

    all_names = [n for n in args.workloads.split(",") if n]
    for n in all_names:
        if n not in WORKLOADS and n not in REAL_VISION:
            ap.error(f"unknown workload {n}")
    try:
        args.vision_steps = parse_vision_steps(args.vision_steps)
    except ValueError as e:
        ap.error(str(e))
    real_names = [n for n in all_names if n in REAL_VISION]
    names = [n for n in all_names if n in WORKLOADS]
    real_results = {}
    if real_names:
        real_files, screens = make_real_vision(args, real_names)
        for n in real_names:
            real_results[n] = run_real_vision(args, n, real_files, screens)
        # every figure of every step, beside the report
        raw = (args.output or os.path.join(args.work, "vision-real")) + ".json"
        with open(raw, "w") as f:
            json.dump(real_results, f, indent=1)
    if real_names and not names:
        text = ["# Vision at real size", "",
                f"Models: make-test-models vision --size real; llama-server -t {args.threads}, its defaults "
                "otherwise; ours with its defaults.", "", "| workload | what |", "|---|---|"]
        text += [f"| {n} | {REAL_VISION[n][0]} |" for n in real_names]
        text += ["", real_vision_tables(real_results), ""]
        report = "\n".join(text)
        print(report)
        if args.output:
            with open(args.output, "w") as f:
                f.write(report)
        return
    models, jpeg_b64 = make_models(args, names)
    results = {}
    for n in names:
        run = run_alternating if args.alternate else run_workload
        results[n] = run(args, n, models[WORKLOADS[n][1]], jpeg_b64)

    text = ["# Serving benchmark", "",
            f"Models: make-test-models {args.size or 'small'} shape, Q4_K_M; {args.requests} requests per workload "
            f"after one warm-up; llama-server -t {args.threads}; n-gram drafting: `{args.spec}`.", "",
            "| workload | what |", "|---|---|"]
    text += [f"| {n} | {WORKLOADS[n][0]} |" for n in names]
    if args.alternate:
        text += ["", f"Contenders side by side, one request each in turn; llama-server same settings: "
                     f"`{' '.join(same_settings())}`; defaults: no batch or attention options.", "",
                 alternating_table(results, args), ""]
    else:
        text += ["", "s/req: wall time per request, mean; tok/s: generated tokens over wall time.", "",
                 tables(results, args), ""]
    if real_names:
        text += ["## Vision at real size", "", "| workload | what |", "|---|---|"]
        text += [f"| {n} | {REAL_VISION[n][0]} |" for n in real_names]
        text += ["", real_vision_tables(real_results), ""]
    report = "\n".join(text)
    print(report)
    if args.output:
        with open(args.output, "w") as f:
            f.write(report)


if __name__ == "__main__":
    main()
