#!/usr/bin/env python3
"""A canned HTTP server for the ratio rows: the same bytes for ferrovane and
for the tool it is compared against, served as fast as the kernel can.

  canned_server.py PORT_FILE [--answer FILE] [--download FILE]
                   [--mcp-bytes N [--mcp-events [chunked]] [--mcp-result FILE]]

GET of a path holding "/download" serves the download file as a report; any
other GET serves the answer file as JSON; POST and PUT read the whole body,
drop it and answer an upload document. /mcp is an MCP endpoint with one tool,
big_result, whose result is a text of --mcp-bytes (sent as an event stream with
--mcp-events, of untold length with --mcp-events chunked), or the JSON text of
the --mcp-result file as it stands. The chosen port is written to PORT_FILE.
"""
import argparse
import json
import os
import socket
import socketserver

CHUNK = 1 << 20


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline(65536).decode("latin-1")
        if not line:
            return
        method = line.split(" ", 1)[0]
        path = line.split(" ")[1] if " " in line else "/"
        headers = {}
        while True:
            h = self.rfile.readline(65536).decode("latin-1")
            if h in ("\r\n", "\n", ""):
                break
            name, _, value = h.partition(":")
            headers[name.strip().lower()] = value.strip()
        if path.startswith("/mcp"):
            self.mcp(method, headers)
            return
        if method in ("POST", "PUT"):
            if headers.get("expect", "").lower() == "100-continue":
                self.request.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            self.drain(headers)
            body = b'{"id":"0b0f5c2e-8f7e-4a7c-9a1d-3c2b1a0f9e8d","filename":"big.bin","sizeBytes":0}'
            self.reply(201, "application/json", len(body))
            self.request.sendall(body)
            return
        name, kind = (self.server.download, "application/pdf") if "/download" in path else \
            (self.server.answer, "application/json")
        with open(name, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            extra = 'Content-Disposition: attachment; filename="report.pdf"\r\n' if kind == "application/pdf" else ""
            self.reply(200, kind, size, extra)
            offset = 0
            while offset < size:
                sent = os.sendfile(self.request.fileno(), f.fileno(), offset, min(size - offset, 1 << 30))
                if sent == 0:
                    break
                offset += sent

    def mcp(self, method, headers):
        if method != "POST":
            self.reply(405, "text/plain", 0)
            return
        msg = json.loads(self.rfile.read(int(headers.get("content-length", "0"))))
        if "id" not in msg:
            self.reply(202, "text/plain", 0)
            return
        if msg["method"] == "initialize":
            result = {"protocolVersion": msg["params"]["protocolVersion"], "capabilities": {"tools": {}},
                      "serverInfo": {"name": "canned", "version": "1"}}
        elif msg["method"] == "tools/list":
            result = {"tools": [{"name": "big_result", "description": "A large result",
                                 "inputSchema": {"type": "object"}}]}
        elif msg["method"] == "tools/call":
            result = {"content": [{"type": "text", "text": self.server.mcp_text}], "isError": False}
        else:
            result = {}
        body = json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": result}).encode()
        if self.server.mcp_result and msg["method"] == "tools/call":
            # The result's text as given: its spacing, key order and escapes.
            body = b'{"jsonrpc": "2.0", "id": %s, "result": %s}' % (json.dumps(msg["id"]).encode(), self.server.mcp_result)
        if self.server.mcp_events and msg["method"] == "tools/call":
            body = b"event: message\ndata: " + body + b"\n\n"
            if self.server.mcp_events == "chunked":
                # A stream whose length is not told, sent as it is made.
                self.reply(200, "text/event-stream", None, "Mcp-Session-Id: canned\r\n")
                for at in range(0, len(body), CHUNK):
                    piece = body[at:at + CHUNK]
                    self.request.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.request.sendall(b"0\r\n\r\n")
                return
            self.reply(200, "text/event-stream", len(body), "Mcp-Session-Id: canned\r\n")
        else:
            self.reply(200, "application/json", len(body), "Mcp-Session-Id: canned\r\n")
        self.request.sendall(body)

    def drain(self, headers):
        if "content-length" in headers:
            left = int(headers["content-length"])
            buf = memoryview(bytearray(CHUNK))
            while left > 0:
                n = self.rfile.readinto(buf[: min(CHUNK, left)])
                if not n:
                    break
                left -= n
            return
        # Chunked.
        while True:
            size = int(self.rfile.readline().split(b";")[0], 16)
            if size == 0:
                while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return
            left = size
            while left > 0:
                n = len(self.rfile.read(min(CHUNK, left)))
                if not n:
                    return
                left -= n
            self.rfile.readline()

    def reply(self, status, kind, length, extra=""):
        reason = {200: "OK", 201: "Created", 202: "Accepted", 405: "Method Not Allowed"}[status]
        size = "Transfer-Encoding: chunked" if length is None else f"Content-Length: {length}"
        head = (f"HTTP/1.1 {status} {reason}\r\nContent-Type: {kind}\r\n{size}\r\n"
                f"{extra}Connection: close\r\n\r\n")
        self.request.sendall(head.encode("latin-1"))


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def server_bind(self):
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        super().server_bind()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("port_file")
    p.add_argument("--answer", default="/dev/null")
    p.add_argument("--download", default="/dev/null")
    p.add_argument("--mcp-bytes", type=int, default=0)
    p.add_argument("--mcp-events", nargs="?", const="sized", choices=["sized", "chunked"],
                   help="answer tools/call as an event stream (chunked: of untold length)")
    p.add_argument("--mcp-result", help="a file whose JSON text is the tools/call result, sent as it stands")
    a = p.parse_args()
    srv = Server(("127.0.0.1", 0), Handler)
    srv.answer, srv.download, srv.mcp_events = a.answer, a.download, a.mcp_events
    srv.mcp_result = open(a.mcp_result, "rb").read().strip() if a.mcp_result else None
    row = '{"id":"8c1d","name":"checkout nightly","status":"finished","p95Ms":431.7}\n'
    srv.mcp_text = (row * (a.mcp_bytes // len(row) + 1))[: a.mcp_bytes]
    with open(a.port_file + ".tmp", "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(a.port_file + ".tmp", a.port_file)
    srv.serve_forever()


if __name__ == "__main__":
    main()
