"""The engine protocol's frames as the Wine tests' peers of reference.sys write and read them
(Source/Platform/SimHypervisor/Common/EngineProtocol.h), and the server's side of its handshake."""

import hashlib
import hmac
import os
import struct

MAGIC, VERSION = 0x4E455651, 3
HELLO, START, CLOSE, CHALLENGE = 0x01, 0x04, 0x06, 0x07
START_ANSWER, GUEST_MESSAGE, GUEST_OFF, REFUSED, SERVER_PROOF = 0x81, 0x82, 0x84, 0x86, 0x87
SERVER_ROLE, CLIENT_ROLE = b"qv-engine server", b"qv-engine client"


def frame(kind, body):
    return struct.pack("<IHHI", MAGIC, VERSION, kind, len(body)) + body


def line_frame(kind, code, text=b""):
    return frame(kind, struct.pack("<II", code, len(text)) + text)


def exactly(conn, size):
    """Size bytes from the connection, or None once it has ended before them."""
    got = b""
    while len(got) < size:
        part = conn.recv(size - len(got))
        if not part:
            return None
        got += part
    return got


def next_frame(conn):
    """The peer's next frame as (type, body); None once the connection ended."""
    head = exactly(conn, 12)
    if head is None:
        return None
    _, _, kind, length = struct.unpack("<IHHI", head)
    body = exactly(conn, length)
    return None if body is None else (kind, body)


def proof(token, role, client_nonce, server_nonce):
    """A side's proof that it holds the token: HMAC-SHA-256 over its role and both nonces."""
    nonces = client_nonce + server_nonce if role == SERVER_ROLE else server_nonce + client_nonce
    return hmac.new(token, role + nonces, hashlib.sha256).digest()


def serve_handshake(conn, token):
    """The server's side of the handshake with `token`: the driver's challenge, the server's proof,
    the driver's hello, whose proof must be the token's. The hello's body."""
    kind, body = next_frame(conn)
    assert kind == CHALLENGE and len(body) == 32, (kind, body)
    server_nonce = os.urandom(32)
    conn.sendall(frame(SERVER_PROOF, server_nonce + proof(token, SERVER_ROLE, body, server_nonce)))
    kind, hello = next_frame(conn)
    assert kind == HELLO and hello[:32] == proof(token, CLIENT_ROLE, body, server_nonce), (kind, hello)
    return hello
