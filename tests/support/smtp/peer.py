#!/usr/bin/python3
"""A scripted SMTP server for the client's tests.

Usage: peer.py SCENARIO.json. Listens on 127.0.0.1 (port from the system), prints the port,
serves `connections` sessions one after another as the scenario says, then prints what it got:
one line per session ("S"), per received command ("L " + hex) and per mail ("M " + hex of the
unstuffed data).

Scenario keys: greeting, ehlo (list of reply lines, or null: "502"), ehlo_tls (after
STARTTLS), cert (PEM key and certificate for STARTTLS), user and password (AUTH), replies
(command word -> reply line; "END" answers the data), connections, garbage_after_starttls,
host and port (where to listen; default 127.0.0.1 and a port of the system's choice), wait
(seconds to wait for each connection, default 20) and wait_first (for the first one, default
wait).
"""
import base64
import binascii
import hashlib
import hmac
import json
import socket
import ssl
import sys

sc = json.load(open(sys.argv[1]))
got = []


def hexs(b):
    return binascii.hexlify(b).decode()


class Conn:
    def __init__(self, s):
        self.s = s
        self.buf = b""

    def line(self):
        while b"\n" not in self.buf:
            d = self.s.recv(65536)
            if not d:
                raise EOFError
            self.buf += d
        l, _, self.buf = self.buf.partition(b"\n")
        return l.rstrip(b"\r")

    def send(self, text):
        self.s.sendall(text.encode() + b"\r\n")


def serve(c):
    c.send(sc.get("greeting", "220 peer ESMTP"))
    tls = False
    replies = sc.get("replies", {})
    user = sc.get("user", "u").encode()
    password = sc.get("password", "p").encode()
    while True:
        l = c.line()
        got.append("L " + hexs(l))
        word = l.split(b" ")[0].upper().decode(errors="replace")
        if word in ("EHLO",):
            lines = sc.get("ehlo_tls") if tls and "ehlo_tls" in sc else sc.get("ehlo")
            if lines is None:
                c.send("502 not here")
            else:
                for x in lines:
                    c.send(x)
        elif word == "HELO":
            c.send("250 peer")
        elif word == "STARTTLS":
            if "STARTTLS" in replies:
                c.send(replies["STARTTLS"])
                continue
            c.send("220 go ahead")
            if sc.get("garbage_after_starttls"):
                c.s.sendall(b"250 injected\r\n")
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(sc["cert"])
            c.s = ctx.wrap_socket(c.s, server_side=True)
            c.buf = b""
            tls = True
        elif word == "AUTH":
            parts = l.split(b" ")
            method = parts[1].upper() if len(parts) > 1 else b""
            ok = False
            if method == b"PLAIN" and len(parts) > 2:
                f = base64.b64decode(parts[2]).split(b"\0")
                ok = len(f) == 3 and f[1] == user and f[2] == password
            elif method == b"LOGIN":
                c.send("334 VXNlcm5hbWU6")
                u = base64.b64decode(c.line())
                c.send("334 UGFzc3dvcmQ6")
                p = base64.b64decode(c.line())
                ok = u == user and p == password
            elif method == b"CRAM-MD5":
                ch = b"<1896.697170952@peer.example>"
                c.send("334 " + base64.b64encode(ch).decode())
                a = base64.b64decode(c.line())
                want = user + b" " + hmac.new(password, ch, hashlib.md5).hexdigest().encode()
                ok = a == want
            c.send("235 ok" if ok else "535 no")
        elif word == "DATA":
            c.send(replies.get("DATA", "354 go"))
            if not replies.get("DATA", "354").startswith("354"):
                continue
            data = []
            while True:
                d = c.line()
                if d == b".":
                    break
                data.append(d[1:] if d.startswith(b".") else d)
            got.append("M " + hexs(b"\r\n".join(data)))
            c.send(replies.get("END", "250 queued"))
        elif word == "QUIT":
            c.send("221 bye")
            return
        elif word in replies:
            c.send(replies[word])
        else:
            c.send("250 ok")


l = socket.socket()
l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind((sc.get("host", "127.0.0.1"), sc.get("port", 0)))
l.listen(4)
l.settimeout(sc.get("wait", 20))
print(l.getsockname()[1], flush=True)
for i in range(sc.get("connections", 1)):
    # The first session may wait for a daemon to start; later ones follow sooner or never.
    l.settimeout(sc.get("wait", 20) if i else sc.get("wait_first", sc.get("wait", 20)))
    try:
        s, _ = l.accept()
    except OSError:
        break  # nobody came within the wait: the sessions are over
    try:
        got.append("S")
        s.settimeout(20)
        serve(Conn(s))
    except (EOFError, OSError, ssl.SSLError):
        pass
    finally:
        try:
            s.close()
        except Exception:
            pass
for g in got:
    print(g)
