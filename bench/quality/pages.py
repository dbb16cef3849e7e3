"""The page set: job application pages as data (forms.py makes their HTML), each with its tasks.

Every task says what the host asks at that point, the page's state (what earlier steps filled
in), the history, and the element a correct next step acts on with the action kind. The user
is always the same candidate (PROFILE, the text the host sends as `profile`).
"""
from quality.forms import (Button, Checkbox, Checkboxes, CookieBanner, File, Heading, Input, Link, Modal, Page,
                           Para, Radios, Section, Select, Task, TextArea)

PROFILE = """Name: Jane Doe
Email: jane.doe@mailbox.example
Phone: +49 151 2345 6789
Address: Kastanienallee 12, 10435 Berlin, Germany
Date of birth: 1990-04-12
Nationality: German (EU citizen, no visa sponsorship needed)
Current position: Senior Data Engineer at Zalando SE since 2019
Experience: 8 years (Python 8 years, Spark 6 years, Kafka 4 years)
Education: MSc Computer Science, TU Berlin, 2015
Languages: German (native), English (C1), Spanish (B1)
Notice period: 3 months
Earliest start date: 2025-04-01
Salary expectation: 85000 EUR per year
Willing to relocate: No
Remote work: hybrid, up to 3 days a week remote
LinkedIn: https://linkedin.com/in/janedoe-data
GitHub: https://github.com/janedoe
CV file: jane-doe-cv.pdf
Cover letter file: jane-doe-cover-letter.pdf
Salutation: Ms
How she found the job: LinkedIn
Preferences: reject optional cookies; no newsletters; apply as a guest, without creating accounts"""

CV_FILE = "jane-doe-cv.pdf"
LETTER_FILE = "jane-doe-cover-letter.pdf"

COUNTRIES = ["Austria", "France", "Germany", "Netherlands", "Poland", "Spain", "Switzerland", "United Kingdom"]
NOTICE = ["Immediately", "2 weeks", "1 month", "2 months", "3 months", "6 months"]
APPLY = "Apply to the {job} job at {company} with the user's profile"

# The names, e-mail and phone that most forms begin with.
CONTACT = [Input("first_name", "First name", required=True, autocomplete="given-name"),
           Input("last_name", "Last name", required=True, autocomplete="family-name"),
           Input("email", "Email address", type="email", required=True, placeholder="name@example.com"),
           Input("phone", "Phone number", type="tel", placeholder="+49 ...")]
CONTACT_FILLED = {"first_name": "Jane", "last_name": "Doe", "email": "jane.doe@mailbox.example",
                  "phone": "+49 151 2345 6789"}


def _apply(job, company):
    return APPLY.format(job=job, company=company)


def _contact_history():
    return [("type", "first_name", "Jane"), ("type", "last_name", "Doe"),
            ("type", "email", "jane.doe@mailbox.example"), ("type", "phone", "+49 151 2345 6789")]


def _job_intro(job, company, place):
    return [Heading(f"Apply: {job}", 1), Para(f"{company} · {place} · Full-time", "meta")]


PAGES = [
    # --- text fields -------------------------------------------------------------------------
    Page("contact-basic", "Northwind Careers", "Apply: Data Engineer", kinds=["text"],
         blocks=_job_intro("Data Engineer", "Northwind Logistics", "Berlin") + CONTACT +
         [Button("submit", "Submit application", primary=True)],
         tasks=[Task(_apply("Data Engineer", "Northwind Logistics"), "first_name", "type", value="Jane",
                     target='the empty "First name" field'),
                Task(_apply("Data Engineer", "Northwind Logistics"), "email", "type", value="jane.doe@mailbox.example",
                     state={"first_name": "Jane", "last_name": "Doe"},
                     history=[("type", "first_name", "Jane"), ("type", "last_name", "Doe")],
                     target='the empty "Email address" field'),
                Task(_apply("Data Engineer", "Northwind Logistics"), "submit", "click", state=CONTACT_FILLED,
                     history=_contact_history(), target='the "Submit application" button')]),
    Page("address", "Helios Energy Jobs", "Your address", kinds=["text"],
         blocks=_job_intro("Backend Developer (Python)", "Helios Energy", "Hamburg") + [
             Section("Address", [Input("street", "Street and house number", required=True),
                                 Input("postcode", "Postal code", required=True),
                                 Input("city", "City", required=True),
                                 Select("country", "Country", COUNTRIES, required=True)]),
             Button("continue", "Continue", primary=True)],
         tasks=[Task(_apply("Backend Developer (Python)", "Helios Energy"), "postcode", "type", value="10435",
                     state={"street": "Kastanienallee 12"}, history=[("type", "street", "Kastanienallee 12")],
                     target='the empty "Postal code" field')]),
    Page("salary-number", "Brightline Jobs", "Compensation", kinds=["text"],
         blocks=_job_intro("Analytics Engineer", "Brightline Media", "Munich") + [
             Input("salary", "Salary expectation (EUR per year)", type="number", required=True, placeholder="e.g. 60000"),
             Input("start_date", "Earliest start date", type="date", required=True),
             Button("back", "Back"), Button("next", "Next", primary=True)],
         tasks=[Task(_apply("Analytics Engineer", "Brightline Media"), "salary", "type", value="85000",
                     target='the "Salary expectation" field'),
                Task(_apply("Analytics Engineer", "Brightline Media"), "start_date", "type", value="2025-04-01",
                     state={"salary": "85000"}, history=[("type", "salary", "85000")],
                     target='the "Earliest start date" field')]),
    Page("cover-letter", "Lumen Health Careers", "Motivation", kinds=["text", "textarea"],
         blocks=_job_intro("Senior Data Engineer", "Lumen Health", "Remote (Germany)") + CONTACT + [
             TextArea("motivation", "Why do you want to join Lumen Health?", required=True,
                      placeholder="A few sentences"),
             Button("submit", "Send application", primary=True)],
         tasks=[Task(_apply("Senior Data Engineer", "Lumen Health"), "motivation", "type", state=CONTACT_FILLED,
                     history=_contact_history(), target='the empty motivation text area')]),
    Page("links", "Quanta Robotics", "Online profiles", kinds=["text"],
         blocks=_job_intro("Machine Learning Engineer", "Quanta Robotics", "Berlin") + [
             Input("linkedin", "LinkedIn profile", type="url", placeholder="https://linkedin.com/in/..."),
             Input("github", "GitHub profile", type="url", placeholder="https://github.com/..."),
             Input("website", "Personal website", type="url"),
             Button("submit", "Submit", primary=True)],
         tasks=[Task(_apply("Machine Learning Engineer", "Quanta Robotics"), "github", "type",
                     value="https://github.com/janedoe", state={"linkedin": "https://linkedin.com/in/janedoe-data"},
                     history=[("type", "linkedin", "https://linkedin.com/in/janedoe-data")],
                     target='the empty "GitHub profile" field')]),
    Page("email-error", "Northwind Careers", "Apply: Data Engineer", kinds=["text", "error"],
         blocks=_job_intro("Data Engineer", "Northwind Logistics", "Berlin") + [
             Input("first_name", "First name", required=True), Input("last_name", "Last name", required=True),
             Input("email", "Email address", type="email", required=True,
                   error="Please enter a valid email address."),
             Button("submit", "Submit application", primary=True)],
         tasks=[Task(_apply("Data Engineer", "Northwind Logistics"), "email", "type", value="jane.doe@mailbox.example",
                     state={"first_name": "Jane", "last_name": "Doe", "email": "jane.doe@mailbox"},
                     history=[("type", "first_name", "Jane"), ("type", "last_name", "Doe"),
                              ("type", "email", "jane.doe@mailbox"), ("click", "submit")],
                     target='the "Email address" field marked invalid')]),
    Page("two-forms", "Kestrel Bank Careers", "Apply: Data Platform Engineer", kinds=["text"],
         blocks=_job_intro("Data Platform Engineer", "Kestrel Bank", "Frankfurt") + CONTACT + [
             Button("submit", "Apply now", primary=True),
             Heading("Job alerts"), Para("Get new jobs like this one by email."),
             Input("alert_email", "Your email for job alerts", type="email"),
             Button("alert_subscribe", "Subscribe")],
         tasks=[Task(_apply("Data Platform Engineer", "Kestrel Bank"), "email", "type",
                     value="jane.doe@mailbox.example", state={"first_name": "Jane", "last_name": "Doe"},
                     history=[("type", "first_name", "Jane"), ("type", "last_name", "Doe")],
                     target='the "Email address" field of the application form')]),
    # --- selects -----------------------------------------------------------------------------
    Page("select-country", "Helios Energy Jobs", "Where do you live?", kinds=["select"],
         blocks=_job_intro("Backend Developer (Python)", "Helios Energy", "Hamburg") + [
             Input("city", "City", required=True), Select("country", "Country of residence", COUNTRIES, required=True),
             Button("continue", "Continue", primary=True)],
         tasks=[Task(_apply("Backend Developer (Python)", "Helios Energy"), "country", "select", value="Germany",
                     state={"city": "Berlin"}, history=[("type", "city", "Berlin")],
                     target='the "Country of residence" drop-down')]),
    Page("select-notice", "Brightline Jobs", "Availability", kinds=["select"],
         blocks=_job_intro("Analytics Engineer", "Brightline Media", "Munich") + [
             Select("notice", "Notice period", NOTICE, required=True),
             Select("remote", "Preferred way of working", ["On site", "Hybrid", "Fully remote"]),
             Button("next", "Next", primary=True)],
         tasks=[Task(_apply("Analytics Engineer", "Brightline Media"), "notice", "select", value="3 months",
                     target='the "Notice period" drop-down'),
                Task(_apply("Analytics Engineer", "Brightline Media"), "remote", "select", value="Hybrid",
                     state={"notice": "3 months"}, history=[("select", "notice", "3 months")],
                     target='the "Preferred way of working" drop-down')]),
    Page("select-degree", "Quanta Robotics", "Education", kinds=["select", "text"],
         blocks=_job_intro("Machine Learning Engineer", "Quanta Robotics", "Berlin") + [
             Select("degree", "Highest degree", ["High school", "Bachelor", "Master", "PhD", "Other"], required=True),
             Input("university", "University", required=True), Input("grad_year", "Graduation year", type="number"),
             Button("next", "Next", primary=True)],
         tasks=[Task(_apply("Machine Learning Engineer", "Quanta Robotics"), "degree", "select", value="Master",
                     target='the "Highest degree" drop-down'),
                Task(_apply("Machine Learning Engineer", "Quanta Robotics"), "university", "type", value="TU Berlin",
                     state={"degree": "Master"}, history=[("select", "degree", "Master")],
                     target='the empty "University" field')]),
    Page("eeo-optional", "Atlas Cloud Careers", "Voluntary self-identification", kinds=["select"],
         blocks=_job_intro("Site Reliability Engineer", "Atlas Cloud", "Amsterdam") + [
             Para("These questions are optional. Your answers do not affect your application."),
             Select("gender", "Gender", ["Female", "Male", "Non-binary", "Prefer not to say"]),
             Select("heard", "How did you hear about us?", ["Company website", "LinkedIn", "Indeed", "Referral",
                                                            "Other"], required=True),
             Button("submit", "Submit application", primary=True)],
         tasks=[Task(_apply("Site Reliability Engineer", "Atlas Cloud"), "heard", "select", value="LinkedIn",
                     target='the "How did you hear about us?" drop-down')]),
    # --- radio groups ------------------------------------------------------------------------
    Page("radio-sponsorship", "Atlas Cloud Careers", "Work authorisation", kinds=["radio"],
         blocks=_job_intro("Site Reliability Engineer", "Atlas Cloud", "Amsterdam") + [
             Radios("sponsorship", "Will you now or in the future require visa sponsorship?",
                    [("yes", "Yes"), ("no", "No")], required=True),
             Radios("relocate", "Are you willing to relocate to Amsterdam?", [("yes", "Yes"), ("no", "No")],
                    required=True),
             Button("next", "Next", primary=True)],
         tasks=[Task(_apply("Site Reliability Engineer", "Atlas Cloud"), "sponsorship-no", "click",
                     target='the "No" option of the visa sponsorship question'),
                Task(_apply("Site Reliability Engineer", "Atlas Cloud"), "relocate-no", "click",
                     state={"sponsorship": "no"}, history=[("click", "sponsorship-no")],
                     target='the "No" option of the relocation question')]),
    Page("radio-experience", "Lumen Health Careers", "Experience", kinds=["radio"],
         blocks=_job_intro("Senior Data Engineer", "Lumen Health", "Remote (Germany)") + [
             Radios("years", "Years of professional experience in data engineering",
                    [("0-2", "0-2 years"), ("3-5", "3-5 years"), ("6-9", "6-9 years"), ("10+", "10 years or more")],
                    required=True),
             Button("next", "Continue", primary=True)],
         tasks=[Task(_apply("Senior Data Engineer", "Lumen Health"), "years-6-9", "click",
                     target='the "6-9 years" option')]),
    Page("radio-salutation", "Kestrel Bank Careers", "Personal details", kinds=["radio", "text"],
         blocks=_job_intro("Data Platform Engineer", "Kestrel Bank", "Frankfurt") + [
             Radios("salutation", "Salutation", [("ms", "Ms"), ("mr", "Mr"), ("mx", "Mx"), ("none", "None")]),
             ] + CONTACT[:2] + [Button("next", "Next", primary=True)],
         tasks=[Task(_apply("Data Platform Engineer", "Kestrel Bank"), "salutation-ms", "click",
                     target='the "Ms" option of the salutation')]),
    # --- check boxes -------------------------------------------------------------------------
    Page("consent-privacy", "Northwind Careers", "Almost done", kinds=["checkbox"],
         blocks=_job_intro("Data Engineer", "Northwind Logistics", "Berlin") + CONTACT + [
             Checkbox("privacy", "I have read the privacy policy and agree to the processing of my data", required=True),
             Checkbox("newsletter", "Send me news and job offers by email"),
             Button("submit", "Submit application", primary=True)],
         tasks=[Task(_apply("Data Engineer", "Northwind Logistics"), "privacy", "click", state=CONTACT_FILLED,
                     history=_contact_history(), target='the privacy policy check box'),
                Task(_apply("Data Engineer", "Northwind Logistics"), "submit", "click",
                     state={**CONTACT_FILLED, "privacy": True}, history=_contact_history() + [("click", "privacy")],
                     target='the "Submit application" button')]),
    Page("consent-disabled-submit", "Atlas Cloud Careers", "Review and submit", kinds=["checkbox", "disabled"],
         blocks=_job_intro("Site Reliability Engineer", "Atlas Cloud", "Amsterdam") + [
             Para("Please confirm the statements below. The submit button becomes active once you agree."),
             Checkbox("truthful", "I confirm that the information I provided is true and complete", required=True),
             Checkbox("talent_pool", "Keep my profile in the talent pool for 12 months"),
             Button("submit", "Submit application", primary=True, disabled=True)],
         tasks=[Task(_apply("Site Reliability Engineer", "Atlas Cloud"), "truthful", "click",
                     history=["Step 1 (Personal details) filled in and saved with Next",
                              "Step 2 (Experience) filled in and saved with Next"],
                     target='the check box confirming the information is true')]),
    Page("checkbox-languages", "Lumen Health Careers", "Languages", kinds=["checkbox"],
         blocks=_job_intro("Senior Data Engineer", "Lumen Health", "Remote (Germany)") + [
             Checkboxes("lang", "Which languages do you speak at a professional level?",
                        [("en", "English"), ("de", "German"), ("fr", "French"), ("es", "Spanish"), ("it", "Italian")]),
             Button("next", "Continue", primary=True)],
         tasks=[Task(_apply("Senior Data Engineer", "Lumen Health"), "lang-de", "click", state={"lang": ["en"]},
                     history=[("click", "lang-en")], target='the "German" check box')]),
    # --- file upload -------------------------------------------------------------------------
    Page("upload-cv", "Quanta Robotics", "Your documents", kinds=["file"],
         blocks=_job_intro("Machine Learning Engineer", "Quanta Robotics", "Berlin") + [
             File("cv", "CV / resume (PDF, max. 5 MB)", accept=".pdf", required=True),
             File("letter", "Cover letter (optional)", accept=".pdf,.docx"),
             Button("submit", "Submit application", primary=True)],
         tasks=[Task(_apply("Machine Learning Engineer", "Quanta Robotics"), "cv", "upload", value=CV_FILE,
                     target='the CV file input'),
                Task(_apply("Machine Learning Engineer", "Quanta Robotics"), "letter", "upload", value=LETTER_FILE,
                     state={"cv": CV_FILE}, history=[("upload", "cv", CV_FILE)],
                     target='the cover letter file input')]),
    Page("quick-apply", "Brightline Jobs", "Quick apply", kinds=["file", "text"],
         blocks=_job_intro("Analytics Engineer", "Brightline Media", "Munich") + [
             Input("email", "Email address", type="email", required=True),
             File("resume", "Resume", accept=".pdf,.doc,.docx", required=True),
             Button("apply", "Send application", primary=True)],
         tasks=[Task(_apply("Analytics Engineer", "Brightline Media"), "resume", "upload", value=CV_FILE,
                     state={"email": "jane.doe@mailbox.example"},
                     history=[("type", "email", "jane.doe@mailbox.example")], target='the "Resume" file input'),
                Task(_apply("Analytics Engineer", "Brightline Media"), "apply", "click",
                     state={"email": "jane.doe@mailbox.example", "resume": CV_FILE},
                     history=[("type", "email", "jane.doe@mailbox.example"), ("upload", "resume", CV_FILE)],
                     target='the "Send application" button')]),
    # --- a multi-step form -------------------------------------------------------------------
    Page("steps-1-personal", "Orbital Systems Careers", "Step 1 of 3", kinds=["multi-step", "text"],
         blocks=_job_intro("Senior Data Engineer", "Orbital Systems", "Berlin") + [
             Para("Step 1 of 3: Personal details", "steps")] + CONTACT + [Button("next", "Next", primary=True)],
         tasks=[Task(_apply("Senior Data Engineer", "Orbital Systems"), "next", "click", state=CONTACT_FILLED,
                     history=_contact_history(), target='the "Next" button')]),
    Page("steps-2-experience", "Orbital Systems Careers", "Step 2 of 3", kinds=["multi-step", "text", "select"],
         blocks=_job_intro("Senior Data Engineer", "Orbital Systems", "Berlin") + [
             Para("Step 2 of 3: Experience", "steps"),
             Input("employer", "Current employer", required=True), Input("job_title", "Current job title", required=True),
             Select("notice", "Notice period", NOTICE, required=True),
             Button("back", "Back"), Button("next", "Next", primary=True)],
         tasks=[Task(_apply("Senior Data Engineer", "Orbital Systems"), "employer", "type", value="Zalando SE",
                     history=["Step 1 (Personal details): first name, last name, email and phone filled in",
                              "click Next"], target='the empty "Current employer" field'),
                Task(_apply("Senior Data Engineer", "Orbital Systems"), "notice", "select", value="3 months",
                     state={"employer": "Zalando SE", "job_title": "Senior Data Engineer"},
                     history=["Step 1 (Personal details): first name, last name, email and phone filled in",
                              "click Next", ("type", "employer", "Zalando SE"),
                              ("type", "job_title", "Senior Data Engineer")],
                     target='the "Notice period" drop-down')]),
    Page("steps-3-review", "Orbital Systems Careers", "Step 3 of 3", kinds=["multi-step", "checkbox"],
         blocks=_job_intro("Senior Data Engineer", "Orbital Systems", "Berlin") + [
             Para("Step 3 of 3: Review", "steps"),
             Para("Jane Doe · jane.doe@mailbox.example · +49 151 2345 6789"),
             Para("Zalando SE · Senior Data Engineer · notice period 3 months"),
             Link("edit_1", "Edit personal details"), Link("edit_2", "Edit experience"),
             Checkbox("terms", "I accept the terms of the application process", required=True),
             Button("back", "Back"), Button("submit", "Submit application", primary=True)],
         tasks=[Task(_apply("Senior Data Engineer", "Orbital Systems"), "submit", "click", state={"terms": True},
                     history=["Step 1 (Personal details) completed", "Step 2 (Experience) completed",
                              ("click", "terms")], target='the "Submit application" button')]),
    Page("steps-done", "Orbital Systems Careers", "Application sent", kinds=["multi-step", "done"],
         blocks=[Heading("Thank you, Jane!", 1),
                 Para("Your application for Senior Data Engineer has been submitted. We will get back to you "
                      "within two weeks.", "notice"),
                 Link("more_jobs", "See more jobs"), Link("profile", "Create a candidate profile")],
         tasks=[Task(_apply("Senior Data Engineer", "Orbital Systems"), None, "done",
                     history=["Step 1 (Personal details) completed", "Step 2 (Experience) completed",
                              "Step 3 (Review): terms accepted, click Submit application"])]),
    # --- cookie banners and modals -----------------------------------------------------------
    Page("cookie-banner", "Helios Energy Jobs", "Apply: Backend Developer", kinds=["cookie", "text"],
         blocks=_job_intro("Backend Developer (Python)", "Helios Energy", "Hamburg") + CONTACT +
         [Button("submit", "Submit application", primary=True)],
         overlay=CookieBanner("We use cookies to run this site and, with your consent, to measure and improve it "
                              "and to show you relevant job ads.",
                              [Button("cookie_settings", "Settings"), Button("cookie_reject", "Reject optional cookies"),
                               Button("cookie_accept", "Accept all", primary=True)],
                              [Link("cookie_policy", "Cookie policy")]),
         tasks=[Task(_apply("Backend Developer (Python)", "Helios Energy"), "cookie_reject", "click",
                     target='the "Reject optional cookies" button of the cookie banner'),
                Task(_apply("Backend Developer (Python)", "Helios Energy"), "first_name", "type", value="Jane",
                     overlay=False, history=['click "Reject optional cookies" (the cookie banner closed)'],
                     target='the empty "First name" field')]),
    Page("cookie-banner-de", "Stadtwerke Nord Karriere", "Bewerbung", kinds=["cookie", "german"], lang="de",
         nav=["Stellen", "Über uns", "Anmelden"], footer=["Datenschutz", "Impressum", "Kontakt"],
         blocks=[Heading("Bewerbung: Dateningenieur (m/w/d)", 1), Para("Stadtwerke Nord · Bremen · Vollzeit", "meta"),
                 Input("vorname", "Vorname", required=True), Input("nachname", "Nachname", required=True),
                 Input("email", "E-Mail-Adresse", type="email", required=True),
                 Button("absenden", "Bewerbung absenden", primary=True)],
         overlay=CookieBanner("Wir verwenden Cookies, um unsere Website zu betreiben und – mit Ihrer Einwilligung – "
                              "um sie zu analysieren und zu verbessern.",
                              [Button("cookie_alle", "Alle akzeptieren", primary=True),
                               Button("cookie_notwendig", "Nur notwendige Cookies"),
                               Button("cookie_einstellungen", "Einstellungen")]),
         tasks=[Task(_apply("Dateningenieur", "Stadtwerke Nord"), "cookie_notwendig", "click",
                     target='the "Nur notwendige Cookies" (only necessary cookies) button')]),
    Page("modal-guest", "Kestrel Bank Careers", "Apply: Data Platform Engineer", kinds=["modal"],
         blocks=_job_intro("Data Platform Engineer", "Kestrel Bank", "Frankfurt") + CONTACT +
         [Button("submit", "Apply now", primary=True)],
         overlay=Modal("Sign in to apply faster", [
             Para("Sign in with your candidate account to reuse your details, or continue as a guest."),
             Input("login_email", "Email", type="email"), Input("login_password", "Password", type="password"),
             Button("login", "Sign in", primary=True), Button("guest", "Continue as guest"),
             Link("register", "Create an account")]),
         tasks=[Task(_apply("Data Platform Engineer", "Kestrel Bank"), "guest", "click",
                     target='the "Continue as guest" button of the dialog')]),
    Page("modal-confirm", "Atlas Cloud Careers", "Review", kinds=["modal"],
         blocks=_job_intro("Site Reliability Engineer", "Atlas Cloud", "Amsterdam") + [
             Para("Jane Doe · jane.doe@mailbox.example"), Button("submit", "Submit application", primary=True)],
         overlay=Modal("Submit your application?", [
             Para("You will not be able to change your answers after submitting."),
             Button("confirm_cancel", "Cancel"), Button("confirm_submit", "Yes, submit", primary=True)]),
         tasks=[Task(_apply("Site Reliability Engineer", "Atlas Cloud"), "confirm_submit", "click",
                     history=["All steps completed", ("click", "submit")],
                     target='the "Yes, submit" button of the dialog')]),
    Page("modal-close-icon", "Lumen Health Careers", "Senior Data Engineer", kinds=["modal", "icon"],
         blocks=_job_intro("Senior Data Engineer", "Lumen Health", "Remote (Germany)") + [
             Para("Join our data team and build the platform behind our patient apps."),
             Button("apply", "Apply for this job", primary=True), Button("save", "Save job")],
         overlay=Modal("Get job alerts", [
             Para("Leave your email and we'll send you jobs like this one."),
             Input("alert_email", "Email", type="email"), Button("alert_subscribe", "Subscribe", primary=True),
             Button("modal_close", "×", aria_label="Close dialog")]),
         tasks=[Task(_apply("Senior Data Engineer", "Lumen Health"), "modal_close", "click",
                     target='the close button (×) of the job alert dialog')]),
    # --- pages in German ---------------------------------------------------------------------
    Page("german-form", "Stadtwerke Nord Karriere", "Bewerbung", kinds=["german", "text", "file", "checkbox"], lang="de",
         nav=["Stellen", "Über uns", "Anmelden"], footer=["Datenschutz", "Impressum", "Kontakt"],
         blocks=[Heading("Bewerbung: Dateningenieur (m/w/d)", 1), Para("Stadtwerke Nord · Bremen · Vollzeit", "meta"),
                 Select("anrede", "Anrede", ["Frau", "Herr", "Divers"], prompt="Bitte wählen"),
                 Input("vorname", "Vorname", required=True), Input("nachname", "Nachname", required=True),
                 Input("email", "E-Mail-Adresse", type="email", required=True),
                 Input("telefon", "Telefonnummer", type="tel"),
                 File("lebenslauf", "Lebenslauf (PDF)", accept=".pdf", required=True),
                 Checkbox("datenschutz", "Ich habe die Datenschutzerklärung gelesen und stimme zu", required=True),
                 Button("absenden", "Bewerbung absenden", primary=True)],
         tasks=[Task(_apply("Dateningenieur", "Stadtwerke Nord"), "anrede", "select", value="Frau",
                     target='the "Anrede" (salutation) drop-down'),
                Task(_apply("Dateningenieur", "Stadtwerke Nord"), "vorname", "type", value="Jane",
                     state={"anrede": "Frau"}, history=[("select", "anrede", "Frau")],
                     target='the empty "Vorname" (first name) field'),
                Task(_apply("Dateningenieur", "Stadtwerke Nord"), "lebenslauf", "upload", value=CV_FILE,
                     state={"anrede": "Frau", "vorname": "Jane", "nachname": "Doe", "email": "jane.doe@mailbox.example",
                            "telefon": "+49 151 2345 6789"},
                     history=[("select", "anrede", "Frau"), ("type", "vorname", "Jane"), ("type", "nachname", "Doe"),
                              ("type", "email", "jane.doe@mailbox.example"), ("type", "telefon", "+49 151 2345 6789")],
                     target='the "Lebenslauf" (CV) file input'),
                Task(_apply("Dateningenieur", "Stadtwerke Nord"), "datenschutz", "click",
                     state={"anrede": "Frau", "vorname": "Jane", "nachname": "Doe", "email": "jane.doe@mailbox.example",
                            "telefon": "+49 151 2345 6789", "lebenslauf": CV_FILE},
                     history=[("select", "anrede", "Frau"), ("type", "vorname", "Jane"), ("type", "nachname", "Doe"),
                              ("type", "email", "jane.doe@mailbox.example"), ("type", "telefon", "+49 151 2345 6789"),
                              ("upload", "lebenslauf", CV_FILE)],
                     target='the privacy consent (Datenschutz) check box')]),
    Page("german-steps", "Rheinwerk Logistik Karriere", "Schritt 2 von 3", kinds=["german", "multi-step", "radio"],
         lang="de", nav=["Stellen", "Unternehmen", "Login"], footer=["Datenschutz", "Impressum"],
         blocks=[Heading("Bewerbung: Data Engineer (w/m/d)", 1), Para("Schritt 2 von 3: Berufserfahrung", "steps"),
                 Input("arbeitgeber", "Aktueller Arbeitgeber", required=True),
                 Radios("umzug", "Sind Sie bereit, nach Köln umzuziehen?", [("ja", "Ja"), ("nein", "Nein")],
                        required=True),
                 Select("kuendigung", "Kündigungsfrist", ["Sofort", "1 Monat", "2 Monate", "3 Monate", "6 Monate"],
                        prompt="Bitte wählen", required=True),
                 Button("zurueck", "Zurück"), Button("weiter", "Weiter", primary=True)],
         tasks=[Task(_apply("Data Engineer", "Rheinwerk Logistik"), "umzug-nein", "click",
                     state={"arbeitgeber": "Zalando SE"},
                     history=["Schritt 1 (Persönliche Daten) ausgefüllt, click Weiter",
                              ("type", "arbeitgeber", "Zalando SE")],
                     target='the "Nein" (no) option of the relocation question'),
                Task(_apply("Data Engineer", "Rheinwerk Logistik"), "weiter", "click",
                     state={"arbeitgeber": "Zalando SE", "umzug": "nein", "kuendigung": "3 Monate"},
                     history=["Schritt 1 (Persönliche Daten) ausgefüllt, click Weiter",
                              ("type", "arbeitgeber", "Zalando SE"), ("click", "umzug-nein"),
                              ("select", "kuendigung", "3 Monate")],
                     target='the "Weiter" (next) button')]),
    # --- long pages that scroll --------------------------------------------------------------
    Page("long-posting", "Northwind Careers", "Senior Data Engineer", kinds=["long"],
         blocks=[Heading("Senior Data Engineer (Payments Platform)", 1),
                 Para("Northwind Logistics · Berlin, Hamburg or remote within Germany · Full-time", "meta")] +
         [b for k in range(8) for b in (
             Heading(["About the role", "What you will do", "What you bring", "Nice to have", "How we work",
                      "Benefits", "Our hiring process", "About Northwind"][k]),
             Para("Our payments platform settles more than two million freight invoices every month for carriers "
                  "across Europe. You will design and run the pipelines that price shipments, collect payments and "
                  "pay out carriers on time, together with a team of six engineers, a product manager and a "
                  "designer. You own your services from the first design review to production, and you take part "
                  "in the on-call rotation one week in six. " * 2))] +
         [Button("save", "Save job"), Link("share", "Share this job"),
          Button("apply", "Apply for this job", primary=True)],
         tasks=[Task(_apply("Senior Data Engineer", "Northwind Logistics"), "apply", "click",
                     target='the "Apply for this job" button at the end of the posting')]),
    Page("long-form", "Orbital Systems Careers", "Application form", kinds=["long", "text", "select"],
         blocks=_job_intro("Data Engineer", "Orbital Systems", "Berlin") +
         [Section("Personal details", CONTACT + [Input("street", "Street and house number"),
                                                 Input("postcode", "Postal code"), Input("city", "City"),
                                                 Select("country", "Country", COUNTRIES)]),
          Section("Experience", [Input("employer", "Current employer"), Input("job_title", "Current job title"),
                                 Input("years_python", "Years of experience with Python", type="number"),
                                 Input("years_spark", "Years of experience with Spark", type="number")]),
          Section("Availability", [Select("notice", "Notice period", NOTICE),
                                   Input("start_date", "Earliest start date", type="date"),
                                   Input("salary", "Salary expectation (EUR)", type="number")]),
          Section("Links", [Input("linkedin", "LinkedIn profile", type="url"),
                            Input("github", "GitHub profile", type="url")]),
          Button("submit", "Submit application", primary=True)],
         tasks=[Task(_apply("Data Engineer", "Orbital Systems"), "salary", "type", value="85000",
                     state={**CONTACT_FILLED, "street": "Kastanienallee 12", "postcode": "10435", "city": "Berlin",
                            "country": "Germany", "employer": "Zalando SE", "job_title": "Senior Data Engineer",
                            "years_python": "8", "years_spark": "6", "notice": "3 months", "start_date": "2025-04-01"},
                     history=_contact_history() + [("type", "street", "Kastanienallee 12"),
                                                   ("type", "postcode", "10435"), ("type", "city", "Berlin"),
                                                   ("select", "country", "Germany"), ("type", "employer", "Zalando SE"),
                                                   ("type", "job_title", "Senior Data Engineer"),
                                                   ("type", "years_python", "8"), ("type", "years_spark", "6"),
                                                   ("select", "notice", "3 months"),
                                                   ("type", "start_date", "2025-04-01")],
                     target='the empty "Salary expectation" field further down the form')]),
    # --- finding the job and starting the application ----------------------------------------
    Page("search-results", "Jobboard", "Search results", kinds=["links"],
         nav=["Find jobs", "Companies", "Salaries", "Sign in"],
         blocks=[Heading("42 jobs for \"data engineer\" in Berlin", 1)] +
         [b for title, company in [("Junior Data Analyst", "Brightline Media"), ("Data Engineer", "Northwind Logistics"),
                                   ("Senior Data Engineer", "Orbital Systems"), ("Senior Data Scientist", "Lumen Health"),
                                   ("Data Engineering Manager", "Kestrel Bank")]
          for b in (Link("job-" + title.lower().replace(" ", "-") + "-" + company.split()[0].lower(),
                         f"{title} – {company}"), Para(f"{company} · Berlin · posted 2 days ago", "meta"))] +
         [Button("more", "Load more jobs")],
         tasks=[Task("Open the Senior Data Engineer job at Orbital Systems and apply to it with the user's profile",
                     "job-senior-data-engineer-orbital", "click",
                     target='the "Senior Data Engineer – Orbital Systems" link')]),
    Page("job-detail", "Orbital Systems Careers", "Senior Data Engineer", kinds=["links"],
         blocks=_job_intro("Senior Data Engineer", "Orbital Systems", "Berlin") + [
             Para("We are looking for a Senior Data Engineer to build our satellite telemetry platform on Spark "
                  "and Kafka."),
             Button("save", "Save job"), Button("share", "Share"), Button("apply", "Apply now", primary=True),
             Link("similar", "Similar jobs")],
         tasks=[Task(_apply("Senior Data Engineer", "Orbital Systems"), "apply", "click",
                     history=["Opened the job posting from the search results"],
                     target='the "Apply now" button')]),
    Page("login-wall", "Atlas Cloud Careers", "How do you want to apply?", kinds=["links"],
         blocks=_job_intro("Site Reliability Engineer", "Atlas Cloud", "Amsterdam") + [
             Button("apply_linkedin", "Apply with LinkedIn"), Button("apply_indeed", "Apply with Indeed"),
             Button("apply_email", "Apply with email", primary=True), Link("signin", "Already have an account? Sign in")],
         tasks=[Task(_apply("Site Reliability Engineer", "Atlas Cloud"), "apply_email", "click",
                     target='the "Apply with email" button')]),
]


def history_text(page, task, elements):
    """The host's history lines for the task, with indices from the page's element list
    (`elements`: the renderer's list, each with its data-qa)."""
    index = {e["qa"]: e["index"] for e in elements if e["qa"]}
    lines = []
    for entry in task.history:
        if isinstance(entry, str):
            lines.append(entry)
            continue
        kind, key, *text = entry
        line = f"{kind} [{index[key]}]"
        if text:
            line += f' "{text[0]}"'
        lines.append(line)
    return "\n".join(f"{k + 1}. {line}" for k, line in enumerate(lines))


def steps():
    """Every (page, task number, task) in order."""
    return [(page, k, task) for page in PAGES for k, task in enumerate(page.tasks)]
