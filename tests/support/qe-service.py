#!/usr/bin/env python3
# A queue service for the queue-entry store over HTTP, on 127.0.0.1: it keeps the messages the
# daemon stores ("/qe/store"), hands each connector its next one ("/qe/next", an empty reply
# when there is none), forgets removed ones ("/qe/remove") and counts a connector's queue
# ("/qe/queuesize?connector="). Every request is recorded as one JSON line in LOGFILE.
#
#   qe-service.py LOGFILE [SEED]
#
# SEED is a JSON object: connector -> list of messages (option objects) queued at the start.
# The port is printed on the first line of standard output.
import json
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

logfile = sys.argv[1]
queues = json.loads(sys.argv[2]) if len(sys.argv) > 2 else {}
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def answer(self, body):
        data = body.encode('latin-1')
        self.send_response(200)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def record(self, body):
        with lock:
            with open(logfile, 'a') as f:
                f.write(json.dumps({'method': self.command, 'target': self.path,
                                    'body': body}) + '\n')

    def do_GET(self):
        self.record('')
        url = urllib.parse.urlparse(self.path)
        if url.path == '/qe/queuesize':
            name = urllib.parse.parse_qs(url.query).get('connector', [''])[0]
            with lock:
                self.answer(str(len(queues.get(name, []))))
            return
        self.answer('')

    def do_POST(self):
        text = self.rfile.read(int(self.headers.get('Content-Length', '0') or 0)).decode('latin-1')
        self.record(text)
        try:
            doc = json.loads(text)
        except ValueError:
            self.send_response(400)
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        reply = ''
        with lock:
            if self.path == '/qe/store':
                q = queues.setdefault(doc.get('connector', ''), [])
                qe = doc.get('qe', {})
                q[:] = [m for m in q if m.get('ID') != qe.get('ID')] + [qe]
            elif self.path == '/qe/next':
                q = queues.get(doc.get('connector', ''), [])
                if q:
                    reply = json.dumps(q.pop(0))
            elif self.path == '/qe/remove':
                for q in queues.values():
                    q[:] = [m for m in q if m.get('ID') != doc.get('qeid')]
        self.answer(reply)


server = ThreadingHTTPServer(('127.0.0.1', 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
