#!/usr/bin/python3
"""Reads a CI job file (GitHub Actions workflow or GitLab CI) and prints, as
JSON, what a test needs to run the job's shell steps on this machine:

    job_steps.py github|gitlab FILE

  {"job": name, "variables": {name: value}, "install": [script], "steps": [script],
   "artifacts": {"paths": [path], "always": bool, "junit": path or null},
   "permissions": [name], "commands": [{"words": [word], "flags": [flag]}]}

`variables` are the job's environment (GitHub: the names only, values null,
since they are expressions the runner fills in). `install` holds the steps
that put ferrovane on the runner (GitHub: the step with id install; GitLab:
before_script); a test provides the built programs instead.
`permissions` are those the comment at the top of the file asks the token to
hold ("... permissions a.b, c.d and e.f"); `commands` are the ferrovane
commands the steps run: the command's words and the flags given to it.
"""
import json
import re
import sys

import yaml


def github(doc):
    jobs = doc["jobs"]
    if len(jobs) != 1:
        sys.exit(f"expected one job, found {len(jobs)}")
    name, job = next(iter(jobs.items()))
    out = {"job": name, "variables": {k: None for k in job.get("env", {})}, "install": [], "steps": [],
           "artifacts": {"paths": [], "always": False, "junit": None}}
    for step in job["steps"]:
        if "run" in step:
            (out["install"] if step.get("id") == "install" else out["steps"]).append(step["run"])
        elif str(step.get("uses", "")).startswith("actions/upload-artifact@"):
            paths = str(step.get("with", {}).get("path", ""))
            out["artifacts"]["paths"] += [p.strip() for p in paths.splitlines() if p.strip()]
            out["artifacts"]["always"] = step.get("if") == "always()"
    return out


RESERVED = {"default", "include", "stages", "variables", "workflow", "image", "services", "cache", "before_script",
            "after_script"}


def gitlab(doc):
    jobs = {k: v for k, v in doc.items() if k not in RESERVED and not k.startswith(".") and isinstance(v, dict)}
    if len(jobs) != 1:
        sys.exit(f"expected one job, found {len(jobs)}")
    name, job = next(iter(jobs.items()))
    variables = {**doc.get("variables", {}), **job.get("variables", {})}
    artifacts = job.get("artifacts", {})
    # The runner runs a job's script lines in one shell, stopping at the first failure.
    return {"job": name, "variables": {k: str(v) for k, v in variables.items()},
            "install": ["\n".join(job.get("before_script", []))] if job.get("before_script") else [],
            "steps": ["\n".join(job["script"])],
            "artifacts": {"paths": list(artifacts.get("paths", [])), "always": artifacts.get("when") == "always",
                          "junit": artifacts.get("reports", {}).get("junit")}}


PERMISSION = r"[a-z][a-z_]*\.[a-z][a-z_]*"


def permissions(text):
    comment = " ".join(line.lstrip("#").strip() for line in text.splitlines() if line.startswith("#"))
    listed = re.search(rf"permissions ({PERMISSION}(?:(?:,| and|, and) {PERMISSION})*)", comment)
    return re.findall(PERMISSION, listed.group(1)) if listed else []


def commands(steps):
    found = []
    for step in steps:
        # One logical line per command: continuation lines joined.
        for line in step.replace("\\\n", " ").splitlines():
            command = re.match(r"\s*ferrovane((?:\s+[a-z][a-z-]*)*)(.*)", line)
            if command:
                found.append({"words": command.group(1).split(),
                              "flags": re.findall(r"(?<![\w-])--([a-z][a-z-]*)", command.group(2))})
    return found


kind, path = sys.argv[1], sys.argv[2]
with open(path, encoding="utf-8") as f:
    text = f.read()
job = {"github": github, "gitlab": gitlab}[kind](yaml.safe_load(text))
job["permissions"] = permissions(text)
job["commands"] = commands(job["steps"])
print(json.dumps(job, indent=2))
