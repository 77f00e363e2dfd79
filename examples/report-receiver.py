#!/usr/bin/env python3
"""The example's report URL: a web server on 127.0.0.1:8801 (or the port given) that prints
each delivery report the gateway posts, one line of KEY=value fields, and answers 200."""
import http.server
import sys
import urllib.parse


class Reports(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        fields = urllib.parse.parse_qsl(body.decode("latin-1"), keep_blank_values=True)
        print(self.path, " ".join(f"{k}={v}" for k, v in fields), flush=True)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


port = int(sys.argv[1]) if len(sys.argv) > 1 else 8801
http.server.ThreadingHTTPServer(("127.0.0.1", port), Reports).serve_forever()
