"""The files the workloads run on, written by make-test-models into --work and reused when there:
the scripted models (a text model of the --size shape, the small vision pair, the real-size
vision pair) and the screenshots."""
import base64
import os
import subprocess

from serving.process import log


def model_files(model, args):
    """The files of `model` (workload.Model): (model, projector or None), written when missing
    or scripted to another answer."""
    tool = os.path.join(args.bin_dir, "make-test-models")
    os.makedirs(args.work, exist_ok=True)
    answer_file = os.path.join(args.work, f"{model.stem}-answer.txt")
    if model.vision:
        out = os.path.join(args.work, model.stem)
        shape = "real" if model.size == "real" else "test"
        files = (os.path.join(out, f"qwen3vl-{shape}.gguf"), os.path.join(out, f"mmproj-qwen3vl-{shape}.gguf"))
        options = ["--size", model.size] if model.size else ["--type", "q4_k_m"]
        cmd = [tool, "vision", out, "--answer-file", answer_file] + options
    else:
        out = os.path.join(args.work, f"{model.stem}-{args.size}.gguf" if args.size else f"{model.stem}.gguf")
        files = (out, None)
        cmd = [tool, "text", out, "--answer-file", answer_file, "--type", "q4_k_m"]
        cmd += ["--size", args.size] if args.size else []
    stamp = out + ".answer"
    if not (all(f is None or os.path.exists(f) for f in files) and _read(stamp) == model.answer):
        with open(answer_file, "w") as f:
            f.write(model.answer)
        log(f"making {out}")
        subprocess.run(cmd, check=True)
        with open(stamp, "w") as f:
            f.write(model.answer)
    return files


def real_files(model, args):
    """The real model the command line names for `model`'s kind (--brain-model, --vision-model with
    --vision-mmproj) as (model, projector or None); None where it names none."""
    if model.vision:
        return (args.vision_model, args.vision_mmproj) if args.vision_model else None
    return (args.brain_model, None) if args.brain_model else None


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


class Screens:
    """Screenshots by size and seed (`make-test-models jpeg`), as Base64 text; a call gives one."""

    def __init__(self, args):
        self.tool, self.folder, self.made = os.path.join(args.bin_dir, "make-test-models"), \
            os.path.join(args.work, "screens"), {}

    def __call__(self, width, height, seed):
        path = os.path.join(self.folder, f"{width}x{height}-{seed}.jpg")
        if path not in self.made:
            if not os.path.exists(path):
                os.makedirs(self.folder, exist_ok=True)
                subprocess.run([self.tool, "jpeg", path, str(width), str(height), "--seed", str(seed)], check=True)
            with open(path, "rb") as f:
                self.made[path] = base64.b64encode(f.read()).decode()
        return self.made[path]
