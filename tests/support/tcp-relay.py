#!/usr/bin/env python3
"""A TCP relay on loopback for tests: tcp-relay.py <listen port> <target port>.

Every connection accepted on the listen port is joined to a new connection to the target
port. Killing the relay cuts every road through it at once; starting it again on the same
port opens the road again. Prints "listening" once it accepts.
"""
import os
import select
import socket
import sys

listen_port, target_port = int(sys.argv[1]), int(sys.argv[2])
ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind(("127.0.0.1", listen_port))
ls.listen(16)
# One write, so that a reader who stops at the word never makes the relay fail on the rest.
try:
    os.write(1, b"listening\n")
except OSError:
    pass
other = {}
while True:
    ready, _, _ = select.select([ls] + list(other), [], [])
    for s in ready:
        if s is ls:
            c, _ = ls.accept()
            t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                t.connect(("127.0.0.1", target_port))
            except OSError:
                c.close()
                t.close()
                continue
            other[c], other[t] = t, c
            continue
        if s not in other:
            continue
        try:
            data = s.recv(65536)
            if data:
                other[s].sendall(data)
                continue
        except OSError:
            pass
        o = other.pop(s)
        other.pop(o, None)
        s.close()
        o.close()
