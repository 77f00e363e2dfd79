#!/usr/bin/python3
"""A line-by-line SMTP client for the server's tests.

Usage: client.py PORT < script. Reads the greeting, then for each line of the script sends it
with CR LF and prints the reply lines it gets (a multi-line reply whole). Script lines:
"!raw HEX" sends bytes as they are and reads one reply; "!tls" starts TLS without checking
the certificate; "!data TEXT" sends TEXT (\\n are line ends) and the final dot. Prints
"<closed>" when the server closes the connection and stops.
"""
import binascii
import socket
import ssl
import sys

s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
buf = b""


def reply():
    global buf
    out = []
    while True:
        while b"\n" not in buf:
            d = s.recv(65536)
            if not d:
                print("<closed>", flush=True)
                sys.exit(0)
            buf += d
        line, _, buf = buf.partition(b"\n")
        line = line.rstrip(b"\r").decode("latin-1")
        out.append(line)
        print(line, flush=True)
        if len(line) < 4 or line[3] != "-":
            return out


reply()
for cmd in sys.stdin.read().split("\n"):
    if not cmd:
        continue
    if cmd.startswith("!raw "):
        s.sendall(binascii.unhexlify(cmd[5:]))
    elif cmd == "!tls":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        s = ctx.wrap_socket(s)
        continue
    elif cmd.startswith("!data "):
        s.sendall(cmd[6:].replace("\\n", "\r\n").encode("latin-1") + b"\r\n.\r\n")
    else:
        s.sendall(cmd.encode("latin-1") + b"\r\n")
    reply()
