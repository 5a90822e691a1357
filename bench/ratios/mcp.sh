#!/usr/bin/env bash
# MCP bridge: the latency a tools/call gains by going through
# `ferrovane mcp --stdio` instead of straight to the server's /mcp, and the
# bridge's peak memory, against one development server.
set -euo pipefail
port=$((20000 + RANDOM % 20000))
"$DEVSERVER_BIN" --listen "127.0.0.1:$port" --token fv_pat_bench --quiet >"$BENCH_TMP/mcp-devserver.log" 2>&1 &
devserver=$!
trap 'kill $devserver 2>/dev/null || true' EXIT
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done

python3 - "$port" <<'PY'
import http.client, json, os, statistics, subprocess, sys, time

port = int(sys.argv[1])
calls = 300
meta = {"io.modelcontextprotocol/protocolVersion": "2026-07-28",
        "io.modelcontextprotocol/clientCapabilities": {}}

def body(i):
    return json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                       "params": {"name": "project_list", "arguments": {"limit": 5}, "_meta": meta}})

# Straight to the server, over one kept-alive connection.
conn = http.client.HTTPConnection("127.0.0.1", port)
headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream",
           "Authorization": "Bearer fv_pat_bench", "MCP-Protocol-Version": "2026-07-28",
           "Mcp-Method": "tools/call", "Mcp-Name": "project_list"}
direct = []
for i in range(calls):
    start = time.perf_counter()
    conn.request("POST", "/mcp", body(i), headers)
    answer = conn.getresponse().read()
    direct.append(time.perf_counter() - start)
    assert b'"result"' in answer, answer

# Through the bridge, one call at a time.
env = dict(os.environ, FERROVANE_URL=f"http://127.0.0.1:{port}", FERROVANE_TOKEN="fv_pat_bench",
           FERROVANE_ALLOW_HTTP="1", FERROVANE_CONFIG="/nonexistent/ferrovane/config.json",
           FERROVANE_NO_VERSION_CHECK="1")
bridge = subprocess.Popen([os.environ["FERROVANE_BIN"], "mcp", "--stdio"], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, env=env)
through = []
for i in range(calls):
    start = time.perf_counter()
    bridge.stdin.write((body(i) + "\n").encode())
    bridge.stdin.flush()
    answer = bridge.stdout.readline()
    through.append(time.perf_counter() - start)
    assert b'"result"' in answer, answer
with open(f"/proc/{bridge.pid}/status") as status:
    peak = next(int(l.split()[1]) for l in status if l.startswith("VmHWM:")) / 1024
bridge.stdin.close()
bridge.wait()

# Start: from launching the bridge to the answer of tools/list (initialize,
# then the tool list the client asks for), median of fresh starts.
init = (json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                    "params": {"protocolVersion": "2025-11-25", "capabilities": {},
                               "clientInfo": {"name": "bench", "version": "1"}}}) + "\n").encode()
listing = (json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}) + "\n" +
           json.dumps({"jsonrpc": "2.0", "id": 2, "method": "tools/list", "params": {}}) + "\n").encode()
starts = []
for _ in range(15):
    start = time.perf_counter()
    fresh = subprocess.Popen([os.environ["FERROVANE_BIN"], "mcp", "--stdio"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, env=env)
    fresh.stdin.write(init)
    fresh.stdin.flush()
    assert b'"result"' in fresh.stdout.readline()
    fresh.stdin.write(listing)
    fresh.stdin.flush()
    tools = fresh.stdout.readline()
    starts.append(time.perf_counter() - start)
    assert b'"tools"' in tools, tools[:200]
    fresh.stdin.close()
    fresh.wait()
s = statistics.median(starts) * 1000
print(f"| mcp: start, initialize + tools/list ({len(tools) // 1024} KiB) (median) | {s:.1f} ms | "
      f"min {min(starts) * 1000:.1f} ms | | <= 20 ms |")

d, t = statistics.median(direct[20:]) * 1000, statistics.median(through[20:]) * 1000
print(f"| mcp: tools/call through the bridge (median) | {t:.2f} ms | {d:.2f} ms direct | +{t - d:.2f} ms | <= +0.3 ms |")
print(f"| mcp: bridge peak RSS | {peak:.1f} MiB | | | <= 21 MiB |")
PY
