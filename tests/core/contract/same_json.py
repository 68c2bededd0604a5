"""Compares two JSON texts with Python's own parser, so that what our code writes is judged by a
parser that nobody on this project wrote. Exit 0 when both parse strictly (no NaN or Infinity, no
duplicate keys) and hold the same value; otherwise exit 1 with the reason on stderr."""
import json
import sys


def reject_constant(name):
    raise ValueError(f"non-standard JSON constant {name}")


def reject_duplicates(pairs):
    keys = [key for key, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError(f"duplicate keys in {keys}")
    return dict(pairs)


def load(path):
    with open(path, encoding="utf-8") as handle:
        return json.load(handle, parse_constant=reject_constant, object_pairs_hook=reject_duplicates)


def main():
    ours, golden = load(sys.argv[1]), load(sys.argv[2])
    if ours != golden:
        print(f"differs:\n ours:   {json.dumps(ours, sort_keys=True)}\n golden: {json.dumps(golden, sort_keys=True)}",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except ValueError as error:
        print(error, file=sys.stderr)
        sys.exit(1)
