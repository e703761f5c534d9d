"""An independent model of the command-channel message format, written from
the protocol description with struct, hmac and base64 only: tables are
Python dicts (insertion ordered), lists are Python lists, leaves are bytes."""
import base64
import hmac
import struct

BINARY, TABLE, LIST = 1, 2, 3


def _value(v) -> bytes:
    if isinstance(v, (bytes, bytearray)):
        return struct.pack(">BI", BINARY, len(v)) + bytes(v)
    if isinstance(v, str):
        return _value(v.encode())
    if isinstance(v, int):
        return _value(str(v).encode())
    if isinstance(v, dict):
        body = _table(v)
        return struct.pack(">BI", TABLE, len(body)) + body
    if isinstance(v, list):
        body = b"".join(_value(x) for x in v)
        return struct.pack(">BI", LIST, len(body)) + body
    raise TypeError(type(v))


def _table(d: dict) -> bytes:
    out = b""
    for k, v in d.items():
        kb = k.encode() if isinstance(k, str) else k
        out += struct.pack(">B", len(kb)) + kb + _value(v)
    return out


def signature(secret: bytes, data: bytes) -> bytes:
    mac = hmac.new(secret, data, "md5").digest()
    return base64.b64encode(mac)[:22]


def encode(msg: dict, secret: bytes | None) -> bytes:
    """Version 1, then (signed) the 43-byte _auth entry, then the table."""
    body = _table({k: v for k, v in msg.items() if k != "_auth"})
    if secret is None:
        return struct.pack(">I", 1) + body
    auth = _table({"_auth": {"hmd5": signature(secret, body)}})
    assert len(auth) == 43
    return struct.pack(">I", 1) + auth + body


def frame(wire: bytes) -> bytes:
    return struct.pack(">I", len(wire)) + wire


class Bad(Exception):
    pass


def _parse_value(buf: bytes, pos: int, end: int):
    if end - pos < 5:
        raise Bad("short value")
    t, n = struct.unpack_from(">BI", buf, pos)
    pos += 5
    if n > end - pos:
        raise Bad("value past end")
    body_end = pos + n
    if t == BINARY:
        return buf[pos:body_end], body_end
    if t == TABLE:
        return _parse_table(buf, pos, body_end), body_end
    if t == LIST:
        out = []
        while pos < body_end:
            v, pos = _parse_value(buf, pos, body_end)
            out.append(v)
        return out, body_end
    raise Bad("type %d" % t)


def _parse_table(buf: bytes, pos: int, end: int) -> dict:
    d = {}
    while pos < end:
        kl = buf[pos]
        pos += 1
        if kl > end - pos:
            raise Bad("short key")
        k = buf[pos:pos + kl].decode("latin-1")
        pos += kl
        d[k], pos = _parse_value(buf, pos, end)
    return d


def decode(wire: bytes, secret: bytes | None) -> dict:
    """Parses one message; with a secret the signature must verify."""
    if len(wire) < 4 or struct.unpack_from(">I", wire)[0] != 1:
        raise Bad("version")
    msg = _parse_table(wire, 4, len(wire))
    if secret is not None:
        if wire[4:10] != b"\x05_auth" or len(wire) < 47:
            raise Bad("no signature first")
        got = msg["_auth"]["hmd5"]
        if not hmac.compare_digest(got, signature(secret, wire[47:])):
            raise Bad("bad signature")
    return msg
