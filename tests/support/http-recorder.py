#!/usr/bin/env python3
# A web interface for the outgoing HTTP connector's tests, on 127.0.0.1: it records every
# request (one JSON line each, with the connection it came on) and answers by a table keyed by
# a word the request carries, so that the answers do not depend on the order of messages.
#
#   http-recorder.py LOGFILE TABLE [CERTFILE]
#
# TABLE is a JSON object: word -> list of answers, used one per request that carries the word
# (the last one repeats). An answer is [status, body] or [status, body, extra], where extra is
# either a delay in milliseconds or an object of header lines to add; status 100 sends
# "100 Continue" before a 200, status 0 closes the connection without an answer. A request with
# no word of the table gets [200, "OK"]. With CERTFILE (a PEM file holding the certificate and
# its key) it speaks TLS only. Each record says whether the body is a JSON document ("json").
# The port is printed on the first line of standard output.
import json
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

logfile, table = sys.argv[1], json.loads(sys.argv[2])
used = {}
lock = threading.Lock()
connections = [0]


def answer_for(text):
    with lock:
        for word in sorted(table, key=len, reverse=True):
            if word in text:
                n = used.get(word, 0)
                used[word] = n + 1
                answers = table[word]
                return answers[min(n, len(answers) - 1)]
    return [200, "OK"]


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        with lock:
            connections[0] += 1
            conn = connections[0]
        while True:
            line = self.rfile.readline(65536)
            if not line:
                return
            line = line.decode('latin-1').rstrip('\r\n')
            if not line:
                continue
            method, target, version = (line.split(' ') + ['', ''])[:3]
            headers = {}
            while True:
                h = self.rfile.readline(65536).decode('latin-1')
                if h in ('\r\n', '\n', ''):
                    break
                k, _, v = h.partition(':')
                headers[k.strip().lower()] = v.strip()
            body = self.rfile.read(int(headers.get('content-length', '0') or 0))
            text = body.decode('latin-1')
            record = {'method': method, 'target': target, 'version': version,
                      'headers': headers, 'body': text, 'conn': conn}
            try:
                json.loads(text)
                record['json'] = True
            except ValueError:
                record['json'] = False
            answer = answer_for(urllib.parse.unquote_plus(target + ' ' + text))
            status, reply = answer[0], answer[1]
            more = answer[2] if len(answer) > 2 else None
            extra = ''.join('%s: %s\r\n' % kv for kv in more.items()) if isinstance(more, dict) else ''
            record['answer'] = status
            with lock:
                with open(logfile, 'a') as f:
                    f.write(json.dumps(record) + '\n')
            # Recorded before the delay, so that a test sees the request while it waits.
            if isinstance(more, (int, float)):
                time.sleep(more / 1000.0)
            if status == 0:
                return
            out = b''
            if status == 100:
                out += b'HTTP/1.1 100 Continue\r\n\r\n'
                status = 200
            data = reply.encode('latin-1')
            out += ('HTTP/1.1 %d X\r\nContent-Length: %d\r\n%s\r\n' % (status, len(data), extra)).encode()
            self.wfile.write(out + data)
            self.wfile.flush()
            if headers.get('connection', '').lower() == 'close':
                return


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(('127.0.0.1', 0), Handler)
if len(sys.argv) > 3:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
