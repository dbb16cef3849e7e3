"""The brain's other methods on the host's own kind of input, each answer traced against
llama-server's for the same prompt as decide_action's are: `score_job` on job postings against
the candidate's profile, `analyze_cv` on CVs, `run_prompt` (the host's extraction prompt) on the
text of pages of the page set. There is no expected answer here: these steps check only that the
sidecar's result is the one the model's answer gives (docs/protocol.md 4.3 to 4.6)."""
import json
import re

from serving.process import log
from serving.workload import Request, chatml

from quality import brain, reference

SUFFIX = brain.SUFFIX

PROFILE = {"career_goal": "Senior Data Engineer or Data Platform Engineer, building batch and streaming pipelines",
           "location": "Berlin (hybrid, up to 3 days remote)",
           "auto_fill_rules": [{"key": "Years of experience", "value": "8"},
                               {"key": "Skills", "value": "Python, Spark, Kafka, Airflow, SQL, AWS"},
                               {"key": "Languages", "value": "German (native), English (C1), Spanish (B1)"},
                               {"key": "Salary expectation", "value": "85000 EUR"},
                               {"key": "Notice period", "value": "3 months"}]}

JOBS = [
    {"title": "Senior Data Engineer (Payments Platform)", "company": "Northwind Logistics",
     "location": "Berlin, Hamburg or remote within Germany", "salary": "EUR 78,500 - 95,000",
     "tags": ["Python", "Spark", "Kafka", "AWS"],
     "description": "Design and run the pipelines that price shipments and pay out carriers; a team of six "
                    "engineers; on-call one week in six."},
    {"title": "Junior Data Analyst", "company": "Brightline Media", "location": "Munich (on site)",
     "salary": "EUR 42,000", "tags": ["Excel", "Tableau", "SQL"],
     "description": "Build weekly reports on audience figures for the editorial team."},
    {"title": "Data Platform Engineer", "company": "Kestrel Bank", "location": "Frankfurt (hybrid)",
     "tags": "Scala, Spark, Kubernetes", "description": "Run the bank's data lake and its streaming ingestion."},
    {"title": "Dateningenieur (m/w/d)", "company": "Stadtwerke Nord", "location": "Bremen",
     "salary": "TV-V EG 11", "description": "Aufbau und Betrieb der Datenplattform für Netz- und Verbrauchsdaten "
                                             "mit Python und Airflow."},
]

CVS = [
    """Jane Doe
Kastanienallee 12, 10435 Berlin, Germany · jane.doe@mailbox.example · +49 151 2345 6789
linkedin.com/in/janedoe-data · github.com/janedoe

Senior Data Engineer with eight years of experience in batch and streaming data pipelines.

Experience
2019 - today  Senior Data Engineer, Zalando SE, Berlin: returns forecasting pipeline on Spark and Airflow,
              team lead of five engineers.
2015 - 2019   Data Engineer, Delivery Hero, Berlin: Kafka ingestion of order events, data quality checks.

Education
2013 - 2015   MSc Computer Science, TU Berlin
2010 - 2013   BSc Computer Science, Universität Potsdam

Skills: Python, Spark, Kafka, Airflow, SQL, AWS, Terraform
Languages: German (native), English (C1), Spanish (B1)""",
    """Lebenslauf
Jane Doe · Kastanienallee 12 · 10435 Berlin · jane.doe@mailbox.example · 0151 2345 6789

Berufserfahrung
seit 2019   Senior Data Engineer, Zalando SE, Berlin
2015-2019   Data Engineer, Delivery Hero SE, Berlin

Ausbildung
2015        Master of Science Informatik, Technische Universität Berlin

Kenntnisse: Python, Spark, Kafka, Airflow, SQL
Sprachen: Deutsch (Muttersprache), Englisch (C1), Spanisch (B1)""",
]

# The pages whose text run_prompt gets: a posting, a job's page, a German application page.
RUN_PROMPT_PAGES = [("long-posting", 0), ("job-detail", 0), ("search-results", 0), ("german-form", 0)]


# --- the user messages (docs/protocol.md 4.3 to 4.5), for the values used here ----------------

def score_user(job, profile):
    lines = [f"- Career Goal: {profile['career_goal']}", f"- Location: {profile['location']}"]
    lines += [f"- {r['key']}: {r['value']}" for r in profile["auto_fill_rules"]]
    job_lines = []
    for key, label in (("title", "Title"), ("company", "Company"), ("location", "Location"), ("salary", "Salary"),
                       ("tags", "Tags"), ("description", "Description")):
        value = job.get(key)
        if value:
            job_lines.append(f"- {label}: {', '.join(value) if isinstance(value, list) else value}")
    return ("Candidate Profile:\n" + "\n".join(lines) + "\n\nJob:\n" + "\n".join(job_lines) +
            "\n\nRate this match 0-100. " + SUFFIX)


def cv_user(cv):
    return f"Analyze this resume and extract facts as auto-fill rules:\n\n{cv}\n\n{SUFFIX}"


def page_user(text):
    return f"{text}\n\n{SUFFIX}"


# --- the results the answers give (docs/protocol.md 4.3 to 4.5) ------------------------------

def _read(text):
    try:
        return reference.extract_json(text)[0], None
    except reference.Unreadable as u:
        return None, u.message


_NUMBER = re.compile(r"\s*[+-]?(?:(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|inf|infinity|nan)\s*", re.I)


def score_result(text):
    obj, error = _read(text)
    if obj is None:
        return {"score": 0, "reason": "Parse error: " + error}
    value = obj.get("score", 0)
    if isinstance(value, bool):
        number = 1.0 if value else 0.0
    elif isinstance(value, (int, float)):
        number = float(value)
    elif isinstance(value, str) and _NUMBER.fullmatch(value):
        number = float(value)
    else:
        return {"score": 0, "reason": "Parse error: Score is not a number: " + reference.quoted(value)}
    score = number if number < 100 else 100
    score = score if score > 0 else 0
    return {"score": score, "reason": obj.get("reason", "")}


def cv_result(text):
    obj, _ = _read(text)
    empty = {"summary": "", "auto_fill_rules": []}
    if obj is None:
        return empty
    rules = obj.get("auto_fill_rules", [])
    if rules is None or isinstance(rules, (bool, int, float)):
        return empty
    items = rules if isinstance(rules, list) else []
    kept = [{"key": r["key"], "value": r["value"]} for r in items
            if isinstance(r, dict) and r.get("key") and r.get("value")]
    return {"summary": obj.get("summary", ""), "auto_fill_rules": kept}


def prompt_result(text):
    obj, error = _read(text)
    return {"result": obj} if obj is not None else {"result": {}, "error": error}


def _same(ours, expected):
    expected = reference.without_lone_surrogates(expected)
    if json.dumps(ours) == json.dumps(expected):
        return True
    # An "Invalid JSON" message is worded by each reader; the quoted candidate closes both.
    for key in ("reason", "error"):
        a, b = ours.get(key), expected.get(key)
        if isinstance(a, str) and isinstance(b, str) and "Invalid JSON: " in a and "Invalid JSON: " in b:
            rest_a = {k: v for k, v in ours.items() if k != key}
            rest_b = {k: v for k, v in expected.items() if k != key}
            return a.endswith(b[b.rindex(" in: "):]) and json.dumps(rest_a) == json.dumps(rest_b)
    return False


# --- the steps ---------------------------------------------------------------------------------

TIMING = re.compile(r"^\[sidecar\] (Score inference|CV analysis|Brain run_prompt): ([0-9.]+)s \| tokens: "
                    r"(\d+)p\+(\d+)c")
RESPONSE = re.compile(r"^\[sidecar\] (?:Score response|CV analysis response|Brain run_prompt response): (.*)$")


def requests(prompts, rendered):
    """(name, Request, how to read the answer, the cut of the logged answer, whether its log line
    always ends in dots)."""
    out = []
    for i, job in enumerate(JOBS):
        params = {"job": job, "profile": PROFILE, "system_prompt": prompts["score_job"]}
        out.append((f"score_job {i + 1}: {job['title']}", Request("score_job", params, chatml(
            prompts["score_job"], score_user(job, PROFILE)), 256), score_result, 200, False))
    for i, cv in enumerate(CVS):
        params = {"cv_text": cv, "system_prompt": prompts["analyze_cv"]}
        out.append((f"analyze_cv {i + 1}", Request("analyze_cv", params, chatml(prompts["analyze_cv"], cv_user(cv)),
                                                   1024), cv_result, 300, False))
    for page_id, k in RUN_PROMPT_PAGES:
        text = rendered[(page_id, k, "desktop")].data["page_text"]
        params = {"page_text": text, "system_prompt": prompts["run_prompt"]}
        out.append((f"run_prompt: {page_id}", Request("run_prompt", params, chatml(prompts["run_prompt"],
                                                                                   page_user(text)), 1024),
                    prompt_result, 200, True))
    return out


def run(prompts, rendered, sidecar, server):
    records = []
    for name, req, read, cut, dots in requests(prompts, rendered):
        sidecar.log.drain()
        response, wall = sidecar.call(req.method, req.params)
        lines = [line for _, line in sidecar.log.until(TIMING.pattern, 30, 0.2)]
        ours = response["result"]
        said = {}
        for line in lines:
            m = TIMING.match(line)
            if m:
                said.update(prompt=int(m.group(3)), generated=int(m.group(4)))
            m = RESPONSE.match(line)
            if m and "response" not in said:
                said["response"] = m.group(1)
        rec = {"name": name, "method": req.method, "result": ours, "wall": wall, "log": said}
        if server is not None:
            ls = server.request(req)
            expected = read(ls["answer"])
            if said.get("prompt") != ls["prompt"]:
                same, cause = False, "framing"
            elif not reference.same_answer(said.get("response"), said.get("generated"), ls["answer"], ls["generated"],
                                           cut, dots):
                same, cause = False, "engine"
            elif not _same(ours, expected):
                same, cause = False, "parsing"
            else:
                same, cause = True, None
            retried = req.method == "run_prompt" and ls["generated"] >= req.max_tokens and "{" not in ls["answer"]
            rec.update(llama_server={"answer": ls["answer"], "prompt": ls["prompt"], "generated": ls["generated"],
                                     "wall": ls["wall"], "result": expected}, same=same or retried,
                       cause=None if retried else cause, notes=["retried at temperature 0.6"] if retried else [])
        records.append(rec)
        log(f"{name}: {json.dumps(ours, ensure_ascii=False)[:100]}" +
            (f" | same as llama-server's: {rec['same']}" if server is not None else ""))
    return records
