"""Gets the models the sidecars load, by their Hugging Face hub names, and writes one model
directory per role: DIR/<role>/model.gguf (and mmproj.gguf for a vision role) beside model.json,
which names the hub model, its revision and whether it is a stand-in (`stand_in`: not the model
the sidecar is built for; `pipeline_only`: too small for its answers to mean more than that the
pipeline works).

For each role the first name that the hub serves is taken; a 403 or 404 means "not here" and the
next name is tried. A name is either a GGUF repository, whose files are downloaded as they are,
or a repository of safetensors weights, converted with llama.cpp's own convert_hf_to_gguf.py
from the tree the sidecars are built on (its Python requirements in a virtual environment under
the cache) and, for K-quant types, quantized with llama-quantize built from the same tree.

Downloads stay in the hub client's own cache; converted files go to CACHE/models/<repo>/<revision>/,
so a second run downloads and converts nothing. The model directories hold symbolic links into
those caches. Run through scripts/get-models.sh, which supplies the hub client.

Exit status: 0 when every role asked for has a model; 3 when the hub served none of a role's
names (each name tried and its answer are printed); 4 when the hub could not be reached.
"""
import argparse
import fnmatch
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

from huggingface_hub import HfApi, hf_hub_download, snapshot_download, try_to_load_from_cache
from huggingface_hub.errors import HfHubHTTPError
import requests

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LLAMA = os.path.join(ROOT, "third_party", "llama.cpp")


@dataclass
class Source:
    """One hub name for a role. `gguf`: the file patterns of a GGUF repository (the language
    model first, then the projector); otherwise the repository is converted to `quant` (and its
    projector to F16 when `mmproj`)."""
    name: str
    gguf: list = field(default_factory=list)
    quant: str = "Q8_0"
    mmproj: bool = False
    pipeline_only: bool = False
    stand_in: bool = False


ROLES = {
    # Tests and the demo.
    "brain-small": [
        Source("Qwen/Qwen3-0.6B-GGUF", gguf=["*Q8_0.gguf"]),
        Source("Qwen/Qwen3-0.6B", quant="Q8_0"),
        Source("HuggingFaceTB/SmolLM2-360M-Instruct", quant="Q8_0", stand_in=True),
        Source("HuggingFaceTB/SmolLM2-135M-Instruct", quant="Q8_0", pipeline_only=True),
    ],
    # The model the brain is built for (benchmarks).
    "brain": [
        Source("Qwen/Qwen3-4B-GGUF", gguf=["*Q4_K_M.gguf"]),
        Source("Qwen/Qwen3-4B", quant="Q4_K_M"),
        # Not the model the brain is built for: the nearest served one (3B, Qwen3's /think and
        # /no_think switch), then a capable model of the ChatML format, so that the benchmark's
        # figures say something where the hub serves no Qwen3.
        Source("HuggingFaceTB/SmolLM3-3B", quant="Q4_K_M", stand_in=True),
        Source("HuggingFaceTB/SmolLM2-1.7B-Instruct", quant="Q4_K_M", stand_in=True),
    ],
    # Tests.
    "vision": [
        Source("Tongyi-MAI/MAI-UI-2B", quant="Q8_0", mmproj=True),
        Source("Qwen/Qwen3-VL-2B-Instruct-GGUF", gguf=["*Q8_0.gguf", "mmproj*F16.gguf"], mmproj=True),
        Source("Qwen/Qwen3-VL-2B-Instruct", quant="Q8_0", mmproj=True),
        # Not a GUI agent: a small vision-language model (SigLIP encoder, tiles of 512 pixels),
        # for the path from screenshot to answer where the hub serves no Qwen3-VL.
        Source("HuggingFaceTB/SmolVLM-256M-Instruct", quant="Q8_0", mmproj=True, stand_in=True),
    ],
    # Benchmarks: the test model's larger kin.
    "vision-bench": [
        Source("Tongyi-MAI/MAI-UI-2B", quant="Q8_0", mmproj=True),
        Source("Qwen/Qwen3-VL-2B-Instruct-GGUF", gguf=["*Q8_0.gguf", "mmproj*F16.gguf"], mmproj=True),
        Source("Qwen/Qwen3-VL-2B-Instruct", quant="Q8_0", mmproj=True),
        Source("HuggingFaceTB/SmolVLM-500M-Instruct", quant="Q8_0", mmproj=True, stand_in=True),
    ],
    # The GUI agent the product ships for (benchmarks, optional).
    "vision-large": [
        Source("Tongyi-MAI/MAI-UI-8B", quant="Q4_K_M", mmproj=True),
    ],
}

# What a conversion reads of a safetensors repository.
CONVERT_FILES = ["*.json", "*.safetensors", "*.txt", "*.model", "*.jinja", "*.tiktoken"]
# Types convert_hf_to_gguf.py writes itself; the others are quantized from F16 with llama-quantize.
DIRECT_TYPES = {"F32", "F16", "BF16", "Q8_0"}


class Unreachable(Exception):
    pass


def say(message):
    print(f"get-models: {message}", file=sys.stderr, flush=True)


def cache_dir():
    base = os.environ.get("SIDECARS_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "job-sidecars")
    return base


def probe(api, source):
    """(revision, None) when the hub serves the name; (None, answer) when it does not."""
    try:
        info = api.model_info(source.name)
        return info.sha, None
    except HfHubHTTPError as e:
        status = e.response.status_code if e.response is not None else None
        if status in (401, 403, 404):
            text = (e.response.text or "").strip().splitlines()
            return None, f"{status} {text[0][:120] if text else ''}".strip()
        raise Unreachable(f"{source.name}: {e}") from e
    except (requests.ConnectionError, requests.Timeout, OSError) as e:
        raise Unreachable(f"{source.name}: {type(e).__name__}: {e}") from e


def timed(label, costs, fn, *args, **kwargs):
    start = time.monotonic()
    result = fn(*args, **kwargs)
    costs.append((label, time.monotonic() - start))
    return result


def ensure_convert_venv(cache, costs):
    """The virtual environment of convert_hf_to_gguf.py's requirements, keyed by their text.
    The requirement files name PyTorch's own CPU index as an extra index; PyPI serves the same
    versions, so the files are used without that line."""
    req_dir = os.path.join(LLAMA, "requirements")
    texts = []
    for name in sorted(os.listdir(req_dir)):
        if name.startswith("requirements-convert_"):
            with open(os.path.join(req_dir, name)) as f:
                texts.append((name, f.read()))
    key = hashlib.sha256(json.dumps(texts).encode()).hexdigest()[:12]
    venv = os.path.join(cache, f"convert-venv-{key}")
    python = os.path.join(venv, "bin", "python")
    if os.path.exists(os.path.join(venv, ".ready")):
        return python
    say(f"setting up the conversion environment (PyTorch and the converter's requirements) in {venv}")
    start = time.monotonic()
    shutil.rmtree(venv, ignore_errors=True)
    subprocess.run([sys.executable, "-m", "venv", venv], check=True)
    with tempfile.TemporaryDirectory() as tmp:
        for name, text in texts:
            with open(os.path.join(tmp, name), "w") as f:
                f.write("".join(line + "\n" for line in text.splitlines()
                                if not line.strip().startswith("--extra-index-url")))
        subprocess.run([python, "-m", "pip", "install", "-q", "-r",
                        os.path.join(tmp, "requirements-convert_hf_to_gguf.txt")], check=True)
    open(os.path.join(venv, ".ready"), "w").close()
    costs.append(("conversion environment", time.monotonic() - start))
    return python


def ensure_quantize(cache, costs):
    """llama-quantize built from the sidecars' own llama.cpp tree."""
    with open(os.path.join(LLAMA, ".sidecars-source")) as f:
        key = hashlib.sha256(f.read().encode()).hexdigest()[:12]
    build = os.path.join(cache, f"llama-tools-{key}")
    binary = os.path.join(build, "bin", "llama-quantize")
    if os.path.exists(binary):
        return binary
    say(f"building llama-quantize from third_party/llama.cpp in {build}")
    start = time.monotonic()
    log = os.path.join(cache, "llama-quantize-build.log")
    with open(log, "w") as out:
        subprocess.run(["cmake", "-S", LLAMA, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DLLAMA_BUILD_TOOLS=ON",
                        "-DLLAMA_BUILD_SERVER=OFF", "-DLLAMA_BUILD_TESTS=OFF", "-DLLAMA_BUILD_EXAMPLES=OFF",
                        "-DLLAMA_CURL=OFF", "-DGGML_NATIVE=OFF"], check=True, stdout=out, stderr=out)
        subprocess.run(["cmake", "--build", build, "--target", "llama-quantize", f"-j{os.cpu_count() or 2}"],
                       check=True, stdout=out, stderr=out)
    costs.append(("llama-quantize build", time.monotonic() - start))
    return binary


def run_logged(cmd, log):
    with open(log, "a") as out:
        out.write("$ " + " ".join(cmd) + "\n")
        out.flush()
        result = subprocess.run(cmd, stdout=out, stderr=out)
    if result.returncode:
        raise SystemExit(f"get-models: {os.path.basename(cmd[1])} failed with status {result.returncode}; see {log}")


def convert(source, revision, cache, costs):
    """The converted files of a safetensors repository: (model, mmproj or None), from the cache
    when an earlier run made them for this revision."""
    out = os.path.join(cache, "models", source.name.replace("/", "--"), revision)
    model = os.path.join(out, f"model-{source.quant}.gguf")
    mmproj = os.path.join(out, "mmproj-F16.gguf") if source.mmproj else None
    if os.path.exists(model) and (mmproj is None or os.path.exists(mmproj)):
        return model, mmproj
    snapshot = timed("download", costs, snapshot_download, source.name, revision=revision,
                     allow_patterns=CONVERT_FILES)
    python = ensure_convert_venv(cache, costs)
    os.makedirs(out, exist_ok=True)
    log = os.path.join(out, "convert.log")
    script = os.path.join(LLAMA, "convert_hf_to_gguf.py")
    start = time.monotonic()
    direct = source.quant.upper() in DIRECT_TYPES
    tmp = model + f".tmp{os.getpid()}"
    outtype = source.quant.lower() if direct else "f16"
    say(f"converting {source.name} to {outtype.upper()}")
    run_logged([python, script, snapshot, "--outtype", outtype, "--outfile", tmp], log)
    if not direct:
        quantize = ensure_quantize(cache, costs)
        say(f"quantizing to {source.quant}")
        q_tmp = tmp + ".q"
        run_logged([quantize, tmp, q_tmp, source.quant], log)
        os.replace(q_tmp, tmp)
    if mmproj:
        say(f"converting {source.name}'s projector to F16")
        m_tmp = mmproj + f".tmp{os.getpid()}"
        run_logged([python, script, snapshot, "--mmproj", "--outtype", "f16", "--outfile", m_tmp], log)
        os.replace(m_tmp, mmproj)
    os.replace(tmp, model)
    costs.append(("convert", time.monotonic() - start))
    return model, mmproj


def download_gguf(api, source, revision, costs):
    """The files of a GGUF repository that match its patterns: (model, mmproj or None)."""
    files = api.list_repo_files(source.name, revision=revision)
    picked = []
    for pattern in source.gguf:
        matches = sorted(f for f in files if fnmatch.fnmatch(os.path.basename(f), pattern)
                         and (pattern.startswith("mmproj") or not os.path.basename(f).startswith("mmproj")))
        if not matches:
            raise SystemExit(f"get-models: {source.name} holds no file matching {pattern}")
        picked.append(matches[0])
    paths = []
    for name in picked:
        cached = try_to_load_from_cache(source.name, name, revision=revision)
        if isinstance(cached, str):
            paths.append(cached)
        else:
            paths.append(timed("download", costs, hf_hub_download, source.name, name, revision=revision))
    return paths[0], (paths[1] if len(paths) > 1 else None)


def link(target, path):
    tmp = f"{path}.tmp{os.getpid()}"
    if os.path.lexists(tmp):
        os.remove(tmp)
    os.symlink(target, tmp)
    os.replace(tmp, path)


def get_role(api, role, out_dir, cache):
    tried = []
    for source in ROLES[role]:
        revision, answer = probe(api, source)
        if revision is None:
            tried.append((source.name, answer))
            continue
        costs = []
        if source.gguf:
            model, mmproj = download_gguf(api, source, revision, costs)
        else:
            model, mmproj = convert(source, revision, cache, costs)
        directory = os.path.join(out_dir, role)
        os.makedirs(directory, exist_ok=True)
        link(model, os.path.join(directory, "model.gguf"))
        if mmproj:
            link(mmproj, os.path.join(directory, "mmproj.gguf"))
        elif os.path.lexists(os.path.join(directory, "mmproj.gguf")):
            os.remove(os.path.join(directory, "mmproj.gguf"))
        info = {"role": role, "name": source.name, "revision": revision,
                "quant": source.quant if not source.gguf else source.gguf[0].strip("*").removesuffix(".gguf"),
                "pipeline_only": source.pipeline_only, "stand_in": source.stand_in or source.pipeline_only,
                "model_file": "model.gguf",
                "mmproj_file": "mmproj.gguf" if mmproj else None}
        with open(os.path.join(directory, "model.json.tmp"), "w") as f:
            json.dump(info, f, indent=2)
            f.write("\n")
        os.replace(os.path.join(directory, "model.json.tmp"), os.path.join(directory, "model.json"))
        skipped = [f"{name} {answer}" for name, answer in tried]
        note = f" (after {'; '.join(skipped)})" if skipped else ""
        stand_in = (" [a stand-in: exercises the pipeline only]" if source.pipeline_only else
                    " [a stand-in: not the model the sidecar is built for]" if source.stand_in else "")
        if costs:  # every download and conversion adds its cost
            spent = ", ".join(f"{label} {seconds:.0f}s" for label, seconds in costs)
            say(f"{role}: {source.name}@{revision[:10]}{stand_in}{note}: {spent} -> {directory}")
        else:
            say(f"{role}: {source.name}@{revision[:10]}{stand_in}{note}: cached, nothing downloaded or "
                f"converted -> {directory}")
        return True
    say(f"{role}: the hub serves none of its models: " + "; ".join(f"{n} answered {a}" for n, a in tried))
    return False


def main():
    ap = argparse.ArgumentParser(prog="get-models.sh", description=__doc__.split("\n\n")[0])
    ap.add_argument("roles", nargs="*", default=["brain-small"],
                    help=f"roles to get: {', '.join(ROLES)} or all (default: brain-small)")
    ap.add_argument("--dir", default=os.path.join(ROOT, "models"),
                    help="where the model directories go (default: models/ in the repository)")
    args = ap.parse_args()
    roles = list(ROLES) if args.roles == ["all"] else args.roles
    for role in roles:
        if role not in ROLES:
            ap.error(f"unknown role {role!r} (roles: {', '.join(ROLES)}, all)")
    cache = cache_dir()
    os.makedirs(cache, exist_ok=True)
    api = HfApi()
    missing = []
    try:
        for role in roles:
            if not get_role(api, role, os.path.abspath(args.dir), cache):
                missing.append(role)
    except Unreachable as e:
        say(f"the Hugging Face hub cannot be reached ({e})")
        return 4
    return 3 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
