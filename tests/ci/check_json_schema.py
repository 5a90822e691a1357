#!/usr/bin/python3
"""Validates JSON documents against a JSON Schema (draft 2020-12) with the
jsonschema package; the schema itself is checked first.

    check_json_schema.py SCHEMA DOCUMENT...

Prints every violation and exits 1 when there is one.
"""
import json
import sys

from jsonschema import Draft202012Validator

with open(sys.argv[1], encoding="utf-8") as f:
    schema = json.load(f)
Draft202012Validator.check_schema(schema)
validator = Draft202012Validator(schema)
bad = 0
for path in sys.argv[2:]:
    with open(path, encoding="utf-8") as f:
        document = json.load(f)
    for error in sorted(validator.iter_errors(document), key=lambda e: list(e.absolute_path)):
        where = "/".join(str(p) for p in error.absolute_path) or "(document)"
        print(f"{path}: {where}: {error.message}")
        bad += 1
sys.exit(1 if bad else 0)
