#!/usr/bin/python3
"""aiosmtpd as a mail sink for the daemon's tests.

Usage: sink.py OUTFILE STOPFILE. Prints the port it listens on (127.0.0.1), then appends one JSON line
per mail to OUTFILE: sender, recipients, envelope options, the raw data, the subject and the
body as python's email package decodes them. Ends once STOPFILE exists (five minutes at most).
"""
import json
import os
import socket
import sys
import time
from email import message_from_bytes, policy

from aiosmtpd.controller import Controller

out = sys.argv[1]


class Sink:
    async def handle_DATA(self, server, session, envelope):
        msg = message_from_bytes(envelope.original_content or envelope.content,
                                 policy=policy.default)
        body = msg.get_payload(decode=True) if not msg.is_multipart() else b""
        rec = {
            "from": envelope.mail_from,
            "to": envelope.rcpt_tos,
            "mail_options": envelope.mail_options,
            "rcpt_options": envelope.rcpt_options,
            "raw": (envelope.original_content or envelope.content).decode("latin-1"),
            "subject": str(msg.get("subject", "")),
            "body": (body or b"").decode("latin-1"),
        }
        with open(out, "a") as f:
            f.write(json.dumps(rec) + "\n")
        return "250 Message accepted for delivery"


s = socket.socket()
s.bind(("127.0.0.1", 0))
port = s.getsockname()[1]
s.close()
c = Controller(Sink(), hostname="127.0.0.1", port=port, decode_data=False)
c.start()
print(port, flush=True)
for _ in range(3000):
    if os.path.exists(sys.argv[2]):
        break
    time.sleep(0.1)
c.stop()
