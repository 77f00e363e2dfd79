#!/usr/bin/env python3
# An MMS centre, value-added service peer or push proxy gateway for the tests: python3's
# http.server reads each POST on 127.0.0.1 and answers it from a plan. Usage:
#   mmspeer.py PLAN OUTDIR COUNT
# PLAN is a JSON list of replies, the last one repeating: {"status": 200, "headers": {...},
# "body": "text"} or {"xxd": "file"} for a body kept as an xxd dump, and "close": true to
# close after it. Request N is written whole (request line, header lines, empty line, body)
# to OUTDIR/req-N and the client's port to OUTDIR/port-N. The port listened on is the first
# line of output; the peer ends after COUNT requests or 30 quiet seconds.
import http.server
import json
import os
import subprocess
import sys
import threading
import time

plan_path, outdir, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(plan_path) as f:
    plan = json.load(f)
done = threading.Event()
lock = threading.Lock()
seen = [0]
last = [time.monotonic()]


def body_of(reply):
    if "xxd" in reply:
        return subprocess.run(["xxd", "-r", reply["xxd"]], check=True,
                              stdout=subprocess.PIPE).stdout
    return reply.get("body", "").encode("utf-8")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        with lock:
            n = seen[0]
            seen[0] += 1
            last[0] = time.monotonic()
        head = self.requestline + "\r\n"
        head += "".join("%s: %s\r\n" % (k, v) for k, v in self.headers.items())
        with open(os.path.join(outdir, "req-%d" % n), "wb") as f:
            f.write(head.encode("latin-1") + b"\r\n" + body)
        with open(os.path.join(outdir, "port-%d" % n), "w") as f:
            f.write(str(self.client_address[1]))
        reply = plan[min(n, len(plan) - 1)]
        data = body_of(reply)
        self.send_response(reply.get("status", 200))
        for k, v in reply.get("headers", {}).items():
            self.send_header(k, v)
        if reply.get("status", 200) != 204:
            self.send_header("Content-Length", str(len(data)))
        if reply.get("close"):
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if reply.get("status", 200) != 204:
            self.wfile.write(data)
        self.wfile.flush()
        if n + 1 >= count:
            done.set()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
while not done.is_set() and time.monotonic() - last[0] < 30:
    done.wait(0.2)
# The last reply gets out before the listener goes.
time.sleep(0.2)
server.shutdown()
print(seen[0], flush=True)
