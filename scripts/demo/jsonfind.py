#!/usr/bin/env python3
"""The first value of a key anywhere in a JSON document (objects first by
their own members, then depth first): jsonfind.py KEY < answer.json prints
it (texts bare, others as JSON), or nothing when the key is absent or the
input is no JSON. Also imported by the end-to-end suite."""

import json
import sys


def find_key(value, key):
    if isinstance(value, dict):
        if key in value:
            return value[key]
        value = list(value.values())
    if isinstance(value, list):
        for item in value:
            found = find_key(item, key)
            if found is not None:
                return found
    return None


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        found = find_key(json.load(sys.stdin), sys.argv[1])
    except ValueError:
        found = None
    if found is not None:
        print(found if isinstance(found, str) else json.dumps(found, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
