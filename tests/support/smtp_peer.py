"""An SMTP server for the e-mail alert node (aiosmtpd, Debian's python3).

  smtp_peer.py OUT_DIR CERT KEY starttls|plain USER PASSWORD

Listens on 127.0.0.1 and prints its port on the first line of stdout. With
"starttls" it offers STARTTLS with CERT/KEY, requires it, and offers AUTH
PLAIN and LOGIN only after it; with "plain" it offers neither STARTTLS nor
AUTH. Each accepted message is written to OUT_DIR as N.eml (the raw data)
and N.json (envelope sender, recipients, the AUTH mechanism used).
"""
import json
import os
import socket
import ssl
import sys
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


def main():
    out_dir, cert, key, mode, user, password = sys.argv[1:7]
    counter = [0]

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            counter[0] += 1
            base = os.path.join(out_dir, str(counter[0]))
            with open(base + ".eml", "wb") as f:
                f.write(envelope.original_content or envelope.content)
            mech = getattr(session, "auth_data", None)
            with open(base + ".json", "w") as f:
                json.dump({"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                           "authenticated": bool(session.authenticated),
                           "mechanism": MECHS.get(id(session)),
                           "tls": session.ssl is not None}, f)
            return "250 Message accepted for delivery\r\n"

    MECHS = {}

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = auth_data.login.decode() == user and auth_data.password.decode() == password
        if ok:
            MECHS[id(session)] = mechanism
        return AuthResult(success=ok, handled=False)

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    kwargs = {}
    if mode == "starttls":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(cert, key)
        kwargs = dict(tls_context=context, require_starttls=True, authenticator=authenticator,
                      auth_require_tls=True)
    else:
        kwargs = dict(auth_require_tls=True)
    controller = Controller(Handler(), hostname="127.0.0.1", port=port, **kwargs)
    controller.start()
    print(port, flush=True)
    try:
        while True:
            time.sleep(3600)
    finally:
        controller.stop()


if __name__ == "__main__":
    main()
