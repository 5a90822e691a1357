#!/usr/bin/env python3
"""Drives `ferrovane mcp --stdio` as an MCP client would: initialize, then one
call of the canned server's big_result tool. Prints the size of the relayed
result text, the bridge's peak RSS in KiB and the call's seconds.

  mcp_relay.py FERROVANE_BIN [--save FILE] [--no-call]
(the environment names the canned server: FERROVANE_URL, FERROVANE_TOKEN)
--save keeps the answer's line as the bridge wrote it (to compare builds);
--no-call only starts the bridge (its base RSS; the size printed is 0)."""
import argparse
import json
import subprocess
import sys
import tempfile
import time


def main():
    p = argparse.ArgumentParser()
    p.add_argument("bin")
    p.add_argument("--save")
    p.add_argument("--no-call", action="store_true")
    a = p.parse_args()
    with tempfile.NamedTemporaryFile() as rss:
        bridge = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss.name, a.bin, "mcp", "--stdio"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)

        def send(msg):
            bridge.stdin.write((json.dumps(msg) + "\n").encode())
            bridge.stdin.flush()

        def answer():
            while True:
                line = bridge.stdout.readline()
                if not line:
                    sys.exit("the bridge closed its output")
                msg = json.loads(line)
                if "id" in msg:
                    return msg, line

        send({"jsonrpc": "2.0", "id": 1, "method": "initialize",
              "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "b", "version": "1"}}})
        answer()
        send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        start = time.monotonic()
        result, line = {}, b""
        if not a.no_call:
            send({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "big_result", "arguments": {}}})
            result, line = answer()
        seconds = time.monotonic() - start
        bridge.stdin.close()
        bridge.wait()
        if a.save:
            open(a.save, "wb").write(line)
        content = result.get("result", {}).get("content") or [{}]
        text = content[0].get("text", "") if isinstance(content[0], dict) else ""
        print(len(text.encode()), open(rss.name).read().split()[-1], f"{seconds:.3f}")


if __name__ == "__main__":
    main()
