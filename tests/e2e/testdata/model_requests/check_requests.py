#!/usr/bin/python3
"""Checks request bodies a custom model's endpoint received against the request schemas of its API.

Usage: check_requests.py SCHEMA_DIR REQUESTS. REQUESTS has one JSON object a line, {"form": F,
"body": B}, F naming SCHEMA_DIR/F.schema.json and B the body as it was received. Every violation
is printed with the request's line and the path in the body; the exit status is 1 when there is one.
"""
import json
import sys

import jsonschema


def main():
    schema_dir, requests = sys.argv[1], sys.argv[2]
    validators = {}
    checked = bad = 0
    with open(requests, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            record = json.loads(line)
            form = record["form"]
            if form not in validators:
                with open(f"{schema_dir}/{form}.schema.json", encoding="utf-8") as s:
                    schema = json.load(s)
                jsonschema.Draft7Validator.check_schema(schema)
                validators[form] = jsonschema.Draft7Validator(schema)
            body = json.loads(record["body"])
            checked += 1
            for error in sorted(validators[form].iter_errors(body), key=lambda e: list(e.absolute_path)):
                path = "/".join(str(p) for p in error.absolute_path)
                print(f"request {number} ({form}) at /{path}: {error.message}")
                bad += 1
    print(f"{checked} requests checked, {bad} violations")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
