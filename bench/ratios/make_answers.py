#!/usr/bin/env python3
"""Writes three answers just under the 16 MiB answer cap, compact as a server
sends them, into DIR: list.json (a run list of some 85,000 rows), nested.json
(an object of deep chains) and strings.json (a list of long texts)."""
import json
import random
import sys
import uuid

CAP = 16 * 1024 * 1024
TARGET = CAP - 64 * 1024


def dumps(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)


def fill(path, head, make, tail):
    rng = random.Random(7)
    parts, size, i = [head], len(head) + len(tail), 0
    while True:
        piece = ("," if i else "") + make(rng, i)
        if size + len(piece.encode()) > TARGET:
            break
        parts.append(piece)
        size += len(piece.encode())
        i += 1
    parts.append(tail)
    with open(path, "w", encoding="utf-8") as f:
        f.write("".join(parts))
    return i


def run(rng, i):
    row = {
        "status": rng.choice(["finished", "failed", "aborted", "running"]),
        "id": str(uuid.UUID(int=rng.getrandbits(128))),
        "number": 1000 + i,
        "name": f"checkout nightly {i}",
        "createdAt": f"2026-12-{1 + i % 28:02d}T{i % 24:02d}:{i % 60:02d}:07Z",
        "virtualUsers": rng.choice([10, 50, 250, 1000]),
        "p95Ms": round(rng.uniform(80, 900), 1),
        "tags": ["nightly", rng.choice(["eu", "us", "ap"])],
        "verdict": rng.choice(["passed", "failed", None]),
    }
    if i % 50 == 0:
        row["note"] = 'café "smoke" <run>\nsecond line'
    return dumps(row)


def chain(rng, i):
    node = {"leaf": True, "value": i}
    for depth in range(60):
        node = {"level": depth, "label": f"node {i}.{depth}", "weight": rng.random(), "next": node}
    return f'"branch{i:05d}":' + dumps(node)


def text(rng, i):
    words = ["load", "test", "virtual", "user", "ramp", "threshold", "latency", "é", "checkout", "✓"]
    body = " ".join(rng.choice(words) for _ in range(9000))
    if i % 2:
        body = body.replace("ramp", 'ramp\n"step"\t')
    return dumps({"id": str(uuid.UUID(int=rng.getrandbits(128))), "name": f"log {i}", "text": body})


def main():
    out = sys.argv[1]
    rows = fill(f"{out}/list.json", '{"items":[', run, '],"nextCursor":"c2Vjb25k"}')
    fill(f"{out}/nested.json", "{", chain, "}")
    fill(f"{out}/strings.json", '{"items":[', text, "]}")
    print(rows)


if __name__ == "__main__":
    main()
