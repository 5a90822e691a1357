#!/usr/bin/env python3
"""Writes the link order of ferrovane: the functions and constant data that
common commands touch, in the order they are first touched.

  link_order.py FERROVANE_BIN OUT_FILE
(the environment names the canned server: FERROVANE_URL, FERROVANE_TOKEN)

Each command runs under valgrind's lackey, which prints every address the
program reads, writes or runs; the addresses inside the program are mapped to
its symbols (nm). The linker places the sections of the listed symbols first,
in this order, so the pages a command maps in hold mostly what it runs: the
kernel maps 64 KiB around each page a program first touches, and without an
order the code of one command is spread over the whole text.
"""
import bisect
import json
import os
import subprocess
import sys
import tempfile

# Where valgrind loads a position-independent program on x86-64.
LOAD_BASE = 0x108000

PROJECT = "0b0f5c2e-8f7e-4a7c-9a1d-3c2b1a0f9e8d"
REPORT = "5d41402a-bc4b-4a76-b971-9d911017c592"


def mcp_session():
    """What an MCP client sends for one tool call, as the bridge reads it."""
    messages = [
        {"jsonrpc": "2.0", "id": 1, "method": "initialize",
         "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                    "clientInfo": {"name": "link-order", "version": "1"}}},
        {"jsonrpc": "2.0", "method": "notifications/initialized"},
        {"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "big_result", "arguments": {}}},
    ]
    return [(json.dumps(m) + "\n").encode() for m in messages]


def commands(scratch):
    """The commands profiled. A download runs the least beyond start-up, so its
    code comes first and lies closest; each further command adds what it runs
    that those before it did not."""
    upload = os.path.join(scratch, "upload.bin")
    with open(upload, "wb") as f:
        f.write(os.urandom(256 * 1024))
    return [
        (["report", "download", "--project-id", PROJECT, "--report-id", REPORT, "--file", "-"], None),
        (["report", "download", "--project-id", PROJECT, "--report-id", REPORT, "--file",
          os.path.join(scratch, "report.pdf")], None),
        (["upload", upload], None),
        (["mcp", "--stdio"], mcp_session()),
        (["--version"], None),
        (["--help"], None),
        (["project", "list", "--help"], None),
        (["completion", "bash"], None),
        (["project", "list", "-o", "json"], None),
        (["project", "list"], None),
    ]


def touched(binary, args, messages, scratch):
    """The program's own addresses the command touched, in first-touch order."""
    raw = os.path.join(scratch, "trace")
    lackey = subprocess.Popen(
        ["valgrind", "--tool=lackey", "--trace-mem=yes", f"--log-file={raw}", binary, *args],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE if messages else subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    for m in messages or []:
        lackey.stdin.write(m)
        lackey.stdin.flush()
    if messages:
        # The input ends only once the call is answered.
        while (line := lackey.stdout.readline()) and b'"id":2' not in line.replace(b" ", b""):
            pass
    lackey.stdin.close()
    if lackey.wait() != 0:
        # A command that failed ran other code than it does for a user.
        sys.exit(f"link_order.py: {' '.join(args)}: exit status {lackey.returncode}")
    # Each address once, in the order first seen (awk: the trace is large).
    unique = subprocess.run(["awk", "$1 ~ /^[ILSM]$/ { split($2, a, \",\"); if (!(a[1] in s)) { s[a[1]]; print a[1] } }",
                             raw], capture_output=True, text=True, check=True).stdout
    os.unlink(raw)
    return [a - LOAD_BASE for a in (int(x, 16) for x in unique.split()) if a >= LOAD_BASE]


def symbols(binary):
    """(address, size, name) of every defined symbol with a size, by address."""
    out = subprocess.run(["nm", "-S", "-n", "--defined-only", binary], capture_output=True, text=True,
                         check=True).stdout
    table = []
    for line in out.splitlines():
        parts = line.split(None, 3)
        if len(parts) == 4 and parts[2] in "tTwWrRdDvVbB" and int(parts[1], 16) > 0:
            table.append((int(parts[0], 16), int(parts[1], 16), parts[3]))
    return table


def main():
    binary, out_file = sys.argv[1], sys.argv[2]
    table = symbols(binary)
    starts = [s for s, _, _ in table]
    main_address = next(s for s, _, n in table if n == "main")
    order, listed = [], set()
    with tempfile.TemporaryDirectory() as scratch:
        for args, messages in commands(scratch):
            addresses = touched(binary, args, messages, scratch)
            if main_address not in set(addresses):
                sys.exit(f"link_order.py: {' '.join(args)}: main was not run at the address expected; "
                         "valgrind loads the program elsewhere than this script assumes")
            for address in addresses:
                i = bisect.bisect_right(starts, address) - 1
                if i < 0 or address >= table[i][0] + table[i][1]:
                    continue
                name = table[i][2]
                if name not in listed:
                    listed.add(name)
                    order.append(name)
            print(f"{' '.join(args)}: {len(order)} symbols", file=sys.stderr)
    with open(out_file, "w") as f:
        f.write("".join(name + "\n" for name in order))


if __name__ == "__main__":
    main()
