#!/usr/bin/python3
"""Validates main-job JSON reports against the repository's schema.

usage: validate_report.py SCHEMA REPORT... [--expect-invalid REPORT...]
Exits 0 when the schema is a valid draft 2020-12 schema, every report before
--expect-invalid validates and every report after it does not.
"""
import json
import sys

import jsonschema


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1]) as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    expect_valid = True
    failed = False
    for path in argv[2:]:
        if path == "--expect-invalid":
            expect_valid = False
            continue
        with open(path) as f:
            report = json.load(f)
        errors = sorted(validator.iter_errors(report), key=lambda e: list(e.path))
        if expect_valid and errors:
            failed = True
            for e in errors:
                where = "/".join(str(p) for p in e.path)
                print(f"{path}: /{where}: {e.message}", file=sys.stderr)
        elif not expect_valid and not errors:
            failed = True
            print(f"{path}: validated, but it breaks the schema", file=sys.stderr)
        else:
            print(f"{path}: {'valid' if expect_valid else 'rejected as it should be'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
