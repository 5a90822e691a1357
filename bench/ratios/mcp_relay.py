#!/usr/bin/env python3
"""Drives `ferrovane mcp --stdio` as an MCP client would: initialize, then one
call of the canned server's big_result tool. Prints the size of the relayed
result text, the bridge's peak RSS in KiB and the call's seconds.

  mcp_relay.py FERROVANE_BIN
(the environment names the canned server: FERROVANE_URL, FERROVANE_TOKEN)"""
import json
import subprocess
import sys
import tempfile
import time


def main():
    with tempfile.NamedTemporaryFile() as rss:
        bridge = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss.name, sys.argv[1], "mcp", "--stdio"],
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
                    return msg

        send({"jsonrpc": "2.0", "id": 1, "method": "initialize",
              "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "b", "version": "1"}}})
        answer()
        send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        start = time.monotonic()
        send({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "big_result", "arguments": {}}})
        result = answer()
        seconds = time.monotonic() - start
        bridge.stdin.close()
        bridge.wait()
        text = result.get("result", {}).get("content", [{}])[0].get("text", "")
        print(len(text.encode()), open(rss.name).read().split()[-1], f"{seconds:.3f}")


if __name__ == "__main__":
    main()
