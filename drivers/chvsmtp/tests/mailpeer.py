# The real mail server of the chvsmtp tests and bench/chvsmtp: aiosmtpd on
# 127.0.0.1:25 (inside the caller's private network namespace), one accepted
# login, plain text (loopback only). Each mail it takes becomes two files in
# the folder: N.env (the envelope: "from", one "rcpt" per recipient, "auth")
# and N.eml (original_content, byte for byte), written to a temporary name
# and renamed, so a reader never sees half a mail. Every connection adds a
# line to "connections". While a file "refuse" exists, mails are refused
# after their data with 554. It ends when the process that started it ends.
#
# usage: mailpeer.py FOLDER USER PASSWORD [quiet]
import os
import sys
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

folder, user, password = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
keep = len(sys.argv) < 5  # "quiet": the benchmark keeps no mails


def write(name, data):
    path = os.path.join(folder, name)
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.rename(path + ".tmp", path)


class Handler:
    def __init__(self):
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        if os.path.exists(os.path.join(folder, "refuse")):
            return "554 refused by the test"
        self.count += 1
        if keep:
            lines = ["from " + envelope.mail_from] + ["rcpt " + r for r in envelope.rcpt_tos]
            lines.append("auth " + ("yes" if session.authenticated else "no"))
            write("%d.eml" % self.count, envelope.original_content)
            write("%d.env" % self.count, ("\n".join(lines) + "\n").encode())
        return "250 OK"


def authenticate(server, session, envelope, mechanism, data):
    ok = isinstance(data, LoginPassword) and data.login == user and data.password == password
    return AuthResult(success=ok)


class CountingSMTP(SMTP):
    def connection_made(self, transport):
        with open(os.path.join(folder, "connections"), "a") as f:
            f.write("1\n")
        super().connection_made(transport)


class Peer(Controller):
    def factory(self):
        return CountingSMTP(self.handler, authenticator=authenticate, auth_require_tls=False,
                            auth_exclude_mechanism=["PLAIN"], **self.SMTP_kwargs)


peer = Peer(Handler(), hostname="127.0.0.1", port=25)
peer.start()
open(os.path.join(folder, "connections"), "w").close()  # start() made one to check itself
write("ready", b"1\n")
# Runs until stopped, or until the test that started it is gone (a test that
# crashed leaves no mail server behind).
parent = os.getppid()
try:
    while os.getppid() == parent:
        time.sleep(0.5)
except KeyboardInterrupt:
    pass
finally:
    peer.stop()
