"""The text workloads (a to j): their prompts, scripted answers and requests.

Every answer is scripted: make-test-models writes a model whose greedy answer to any prompt is
the workload's answer, and the prompts hold the spans the answer copies, as a real model's answer
would. llama-server gets the exact prompt text our handler builds: the system prompt and the user
message in ChatML, as the model's chat template renders them.
"""
import json

from serving.contenders import LLAMA_SERVER_SLOTS, OURS
from serving.prompts import TEXTS, filler
from serving.workload import Model, Request, Workload, chatml

# ---------------------------------------------------------------------------------------------
# The prompts (their fixed texts from bench/prompts.json) and scripted answers

SUFFIX = "\n\nRespond with ONLY a JSON object. /no_think"

ENGINE_SYSTEM = TEXTS["engine_system"] + filler(1330, 7)
ENGINE_ANSWER = '{"relevant": true, "reason": "python and data science, remote in europe"}'

JOB_SYSTEM = TEXTS["job_system"]
JOB_POSTING = TEXTS["job_posting"]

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

CV_SYSTEM = TEXTS["cv_system"]
CV_TEXT = TEXTS["cv_text"]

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

ACTION_SYSTEM = TEXTS["action_system"]
ACTION_PROFILE = TEXTS["action_profile"]

ACTION_ANSWER = ('{"action": "click", "params": {"index": 27}, '
                 '"reason": "All required fields are filled in; submit the application."}')


# g: one candidate profile (~600 tokens) scored against a page of jobs (~400 tokens each).
SCORE_SYSTEM = TEXTS["score_system"] + filler(420, 11)
SCORE_PROFILE = TEXTS["score_profile"] + filler(560, 12)
SCORE_ANSWER = '{"score": 72, "reason": "python and data engineering match; the salary range is lower"}'


def score_job_posting(i):
    return {"title": f"Data Engineer {i}", "company": f"Company {i} GmbH", "location": "Berlin or remote",
            "salary": f"EUR {60 + i},000 - {80 + i},000", "description": filler(340, 500 + i)}


# h: a decide_action episode: one task and profile, new page elements at every step, the
# history one action longer each time.
EPISODE_SYSTEM = ACTION_SYSTEM + "\n\nRules for forms follow.\n\n" + filler(700, 21)
EPISODE_PROFILE = ACTION_PROFILE + "\n" + filler(380, 22)
EPISODE_ACTIONS = [f"type [{8 + k}] value {k}" if k % 3 else f"click [{20 + k}]" for k in range(40)]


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


# ---------------------------------------------------------------------------------------------
# The requests: the i-th request of each workload (i = 0 is the warm-up)

TASK = TEXTS["task"]


def _run_prompt(system, page, max_tokens=None):
    """run_prompt with the handler's token limit (1,024) unless `max_tokens` is given."""
    params = {"page_text": page, "system_prompt": system}
    if max_tokens is not None:
        params["max_tokens"] = max_tokens
    return Request("run_prompt", params, chatml(system, page + SUFFIX), max_tokens or 1024)


def _decide_action(system, profile, page, history):
    user = f"Task: {TASK}\n\nUser Profile:\n{profile}\n\nPage Elements:\n{page}\n\nPrevious Actions:\n{history}" + SUFFIX
    return Request("decide_action", {"page_elements": page, "task": TASK, "system_prompt": system, "profile": profile,
                                     "history": history}, chatml(system, user), 2048)


def engine_request(i, screen):
    return _run_prompt(ENGINE_SYSTEM, filler(460, 100 + i), 32)


def retry_request(i, screen):
    return engine_request(0, screen)


def extraction_request(i, screen):
    return _run_prompt(JOB_SYSTEM, page_around(JOB_POSTING, 200 + i, 450, 500))


def cv_request(i, screen):
    cv = (f"File: cv-upload-{1000 + 37 * i}.pdf, page 1 of 1\n\n" + CV_TEXT +
          "\nKeywords (from the upload form): " + filler(300, 400 + i) + "\n")
    user = "Analyze this resume and extract facts as auto-fill rules:\n\n" + cv + SUFFIX
    return Request("analyze_cv", {"cv_text": cv, "system_prompt": CV_SYSTEM}, chatml(CV_SYSTEM, user), 1024)


def action_request(i, screen):
    history = "\n".join(["type [8] Jane", "type [9] Doe", "type [10] jane.doe@mailbox.example",
                         "type [11] +49 151 2345 6789", "click [19]"][:2 + i % 4])
    return _decide_action(ACTION_SYSTEM, ACTION_PROFILE, elements_page(300 + i), history)


def _score_job(system, profile, job):
    job_text = "\n".join(f"- {label}: {job[key]}" for key, label in
                         (("title", "Title"), ("company", "Company"), ("location", "Location"),
                          ("salary", "Salary"), ("description", "Description")))
    user = (f"Candidate Profile:\n{profile}\n\nJob:\n{job_text}\n\n"
            "Rate this match 0-100. Respond with ONLY a JSON object. /no_think")
    return Request("score_job", {"job": job, "profile": profile, "system_prompt": system}, chatml(system, user), 256)


def score_request(i, screen):
    return _score_job(SCORE_SYSTEM, SCORE_PROFILE, score_job_posting(i))


def episode_request(i, screen):
    page = elements_page(700 + i, filler_words=520, heading=f"Application step {i + 1}: {filler(6, 900 + i)}")
    return _decide_action(EPISODE_SYSTEM, EPISODE_PROFILE, page, "\n".join(EPISODE_ACTIONS[:i + 1]))


def form_request(i, screen):
    history = "\n".join(f"type [{2 + k}] {FORM_VALUES[k]}" for k in range(i)) or "none"
    return _decide_action(EPISODE_SYSTEM, EPISODE_PROFILE, form_page(i), history)


# j: the host's real mix. For each job it extracts the page (run_prompt, a ~1,150-word system
# prompt), scores the job (score_job, ~700 words and the profile) and takes one step on its
# application form (decide_action, ~1,100 words, task, profile, the form): three system prompts
# take turns. One scripted answer serves all three methods.
MIX_EXTRACT_SYSTEM = JOB_SYSTEM + "\n\nRules for pages follow.\n\n" + filler(1080, 31)
MIX_SCORE_SYSTEM = SCORE_SYSTEM.split("Notes follow.")[0] + "Notes follow.\n\n" + filler(660, 32)
MIX_AGENT_SYSTEM = ACTION_SYSTEM + "\n\nRules for forms follow.\n\n" + filler(1020, 33)
MIX_PROFILE = ACTION_PROFILE + "\n" + filler(200, 34)
MIX_ANSWER = ('{"action": "click", "params": {"index": 3}, "score": 72, '
              '"reason": "python and data engineering match; the form is ready"}')


def mix_request(i, screen):
    job, method = divmod(i, 3)
    if method == 0:
        return _run_prompt(MIX_EXTRACT_SYSTEM, page_around(f"Job {job}: Data Engineer", 600 + job, 250, 250))
    if method == 1:
        return _score_job(MIX_SCORE_SYSTEM, MIX_PROFILE, score_job_posting(job))
    return _decide_action(MIX_AGENT_SYSTEM, MIX_PROFILE, elements_page(800 + job, filler_words=60,
                                                                       heading=f"Apply: Data Engineer {job}"), "none")


ENGINE_MODEL = Model("text-engine", ENGINE_ANSWER)
ACTION_MODEL = Model("text-action", ACTION_ANSWER)

WORKLOADS = [
    Workload("a", "engine: shared 1,500-token system prompt, new 500-token page, max_tokens 32", ENGINE_MODEL,
             engine_request),
    Workload("b", "retry: the same run_prompt request repeated", ENGINE_MODEL, retry_request),
    Workload("c", "run_prompt extraction: 1,500-token page, 200-token answer copying it", Model("text-job", JOB_ANSWER),
             extraction_request),
    Workload("d", "analyze_cv: 1,000-token CV, 300-token answer copying it", Model("text-cv", CV_ANSWER), cv_request),
    Workload("e", "decide_action: 40-token answer copying little", ACTION_MODEL, action_request),
    Workload("g", "score_job: one ~600-token profile, a different ~400-token job each request",
             Model("text-score", SCORE_ANSWER), score_request),
    Workload("h", "decide_action episode: one task and profile, new ~700-token page elements each step, history one "
             "action longer", ACTION_MODEL, episode_request),
    Workload("i", "decide_action form episode: one ~750-token form of 40 questions, one more answer filled in each "
             "step from the top down, history one action longer", ACTION_MODEL, form_request),
    Workload("j", "the host's mix: for each job run_prompt on its page, score_job, one decide_action step on its form; "
             "three system prompts (~1,150, ~700 and ~1,100 words) taking turns", Model("text-mix", MIX_ANSWER),
             mix_request, steps=12, contenders=[OURS, LLAMA_SERVER_SLOTS], round=3),
]
