"""WebSocket peer of the WebSocket node tests (Debian's python3-websockets).

Serves ws:// and wss:// on 127.0.0.1 (ports chosen by the system); prints
"PORTS <ws> <wss>" once both listen. The wss certificate is signed by a test
CA written to <dir>/ca.pem (the first argument), for SSL_CERT_FILE.

Paths: /echo echoes every message (text as text, binary as binary); /json
sends {"a": 1}; /text sends "hello"; /ping pings first, then sends "after";
/close closes with 1000 and no reason; /close4000 with 4000 "bye"; /drop
drops the TCP connection; /silent says nothing; /record keeps what arrives
(messages and the close code) and /last sends that record back as JSON.
"""
import asyncio
import datetime
import json
import ssl
import sys

import websockets
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

RECORD = {"messages": [], "close_code": None}


def make_certificates(folder):
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "vantiro test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name).public_key(ca_key.public_key())
          .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
          .not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    leaf = (x509.CertificateBuilder().subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    with open(f"{folder}/ca.pem", "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(f"{folder}/server.pem", "wb") as f:
        f.write(leaf.public_bytes(serialization.Encoding.PEM))
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(f"{folder}/server.pem")
    return context


async def handler(ws, path=None):
    path = ws.path
    try:
        if path == "/echo":
            async for message in ws:
                await ws.send(message)
        elif path == "/json":
            await ws.send('{"a": 1}')
        elif path == "/text":
            await ws.send("hello")
        elif path == "/ping":
            await ws.ping(b"p1")
            await ws.send("after")
        elif path == "/close":
            await ws.close(code=1000)
        elif path == "/close4000":
            await ws.close(code=4000, reason="bye")
        elif path == "/drop":
            ws.transport.abort()
        elif path == "/silent":
            await asyncio.sleep(3600)
        elif path == "/record":
            RECORD["messages"] = []
            RECORD["close_code"] = None
            try:
                async for message in ws:
                    kind = "text" if isinstance(message, str) else "binary"
                    data = message if kind == "text" else list(message)
                    RECORD["messages"].append({"type": kind, "data": data})
            finally:
                RECORD["close_code"] = ws.close_code
        elif path == "/last":
            # The recording handler may still be finishing its closing handshake.
            for _ in range(200):
                if RECORD["close_code"] is not None:
                    break
                await asyncio.sleep(0.01)
            await ws.send(json.dumps(RECORD))
        await asyncio.sleep(0.5)
    except websockets.ConnectionClosed:
        pass


async def main():
    tls = make_certificates(sys.argv[1])
    plain = await websockets.serve(handler, "127.0.0.1", 0)
    secure = await websockets.serve(handler, "127.0.0.1", 0, ssl=tls)
    ports = [next(iter(s.sockets)).getsockname()[1] for s in (plain, secure)]
    print("PORTS", *ports, flush=True)
    await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main())
