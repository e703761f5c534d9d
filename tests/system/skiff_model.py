"""What the lightweight-resolver system tests share: where the driver is,
and an independent model of the packets written with `struct` from the
protocol's layout, not from our code. Records are described in the
driver's line format (key=value words, texts and data in hex) so that a
packet read by both sides can be compared as one string."""
import os
import pathlib
import struct
import subprocess

import pytest

from conftest import build_dir

NOOP, GABN, GNBA, GRBN = 0x00000000, 0x00010001, 0x00010002, 0x00010003
RESPONSE = 0x0001
HEADER = struct.Struct(">IHHIIIIHH")  # 28 bytes

# Result codes.
SUCCESS, NOMEMORY, TIMEOUT, NOTFOUND, UNEXPECTEDEND, FAILURE, IOERROR = 0, 1, 2, 3, 4, 5, 6
TRAILINGDATA, RETRY, NOTYPE, TOOLARGE = 9, 11, 12, 13


@pytest.fixture
def driver() -> pathlib.Path:
    path = build_dir() / "lib" / "skiff" / "skiff_driver"
    assert path.is_file() and os.access(path, os.X_OK), f"skiff_driver is not built in {build_dir()}"
    return path


def run_driver(driver, *args, stdin="", timeout=120):
    r = subprocess.run([str(driver), *map(str, args)], input=stdin, capture_output=True, text=True,
                       timeout=timeout)
    assert r.returncode == 0, r.stderr
    assert "runtime error" not in r.stderr and "Sanitizer" not in r.stderr, r.stderr
    return r.stdout


# ---- Descriptions, as the driver prints them ----

def header_desc(h):
    names = ("length", "version", "pktflags", "serial", "opcode", "result", "recvlength",
             "authtype", "authlength")
    return " ".join(f"{n}={v}" for n, v in zip(names, h))


def items_desc(items):
    return ",".join("x" + i.hex() for i in items) if items else "-"


def addr_desc(a):
    family, data = a
    return f"{family}/{len(data)}/{data.hex()}"


def body_desc(opcode, response, r):
    if opcode == NOOP:
        return f"data={r['data'].hex()}"
    if opcode == GABN and not response:
        return f"flags={r['flags']} addrtypes={r['addrtypes']} name={r['name'].hex()}"
    if opcode == GABN:
        addrs = ",".join(addr_desc(a) for a in r["addrs"]) if r["addrs"] else "-"
        return (f"flags={r['flags']} realname={r['realname'].hex()} "
                f"aliases={items_desc(r['aliases'])} addrs={addrs}")
    if opcode == GNBA and not response:
        return f"flags={r['flags']} addr={addr_desc(r['addr'])}"
    if opcode == GNBA:
        return f"flags={r['flags']} realname={r['realname'].hex()} aliases={items_desc(r['aliases'])}"
    if not response:
        return (f"flags={r['flags']} rdclass={r['rdclass']} rdtype={r['rdtype']} "
                f"name={r['name'].hex()}")
    return (f"flags={r['flags']} rdclass={r['rdclass']} rdtype={r['rdtype']} ttl={r['ttl']} "
            f"realname={r['realname'].hex()} rdatas={items_desc(r['rdatas'])} "
            f"sigs={items_desc(r['sigs'])}")


# ---- Writing ----

def w_string(s):
    return struct.pack(">H", len(s)) + s + b"\x00"


def w_data(d):
    return struct.pack(">H", len(d)) + d


def w_addr(a):
    family, data = a
    return struct.pack(">IH", family, len(data)) + data


def write_body(opcode, response, r):
    if opcode == NOOP:
        return w_data(r["data"])
    if opcode == GABN and not response:
        return struct.pack(">II", r["flags"], r["addrtypes"]) + w_string(r["name"])
    if opcode == GABN:
        return (struct.pack(">IHH", r["flags"], len(r["aliases"]), len(r["addrs"]))
                + w_string(r["realname"]) + b"".join(map(w_string, r["aliases"]))
                + b"".join(map(w_addr, r["addrs"])))
    if opcode == GNBA and not response:
        return struct.pack(">I", r["flags"]) + w_addr(r["addr"])
    if opcode == GNBA:
        return (struct.pack(">IH", r["flags"], len(r["aliases"])) + w_string(r["realname"])
                + b"".join(map(w_string, r["aliases"])))
    if not response:
        return struct.pack(">IHH", r["flags"], r["rdclass"], r["rdtype"]) + w_string(r["name"])
    return (struct.pack(">IHHIHH", r["flags"], r["rdclass"], r["rdtype"], r["ttl"],
                        len(r["rdatas"]), len(r["sigs"]))
            + w_string(r["realname"]) + b"".join(map(w_data, r["rdatas"]))
            + b"".join(map(w_data, r["sigs"])))


def write_packet(opcode, response, r, serial=1, result=0, recvlength=16384, flags=0):
    body = write_body(opcode, response, r)
    pktflags = (flags & ~RESPONSE) | (RESPONSE if response else 0)
    return HEADER.pack(28 + len(body), 0, pktflags, serial, opcode, result, recvlength, 0, 0) + body


# ---- Reading ----

class Short(Exception):
    pass


class Bad(Exception):
    pass


class Reader:
    def __init__(self, data, pos):
        self.data, self.pos = data, pos

    def take(self, n):
        if len(self.data) - self.pos < n:
            raise Short()
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def unpack(self, fmt):
        s = struct.Struct(fmt)
        return s.unpack(self.take(s.size))

    def string(self):
        (n,) = self.unpack(">H")
        text = self.take(n)
        if self.take(1) != b"\x00":
            raise Bad()
        return text

    def blob(self):
        (n,) = self.unpack(">H")
        return self.take(n)

    def addr(self):
        family, n = self.unpack(">IH")
        if len(self.data) - self.pos < n:
            raise Short()
        if n > 16:
            raise Bad()
        return (family, self.take(n))


def read_packet(data):
    """(result, description) of a packet, as the protocol defines them."""
    if len(data) < 28:
        return UNEXPECTEDEND, None
    h = HEADER.unpack(data[:28])
    if h[0] > len(data):
        return UNEXPECTEDEND, None
    opcode, response = h[4], bool(h[2] & RESPONSE)
    if opcode not in (NOOP, GABN, GNBA, GRBN):
        return "opcode", None
    rd = Reader(data, 28)
    try:
        if opcode == NOOP:
            r = {"data": rd.blob()}
        elif opcode == GABN and not response:
            flags, addrtypes = rd.unpack(">II")
            r = {"flags": flags, "addrtypes": addrtypes, "name": rd.string()}
        elif opcode == GABN:
            flags, nal, nad = rd.unpack(">IHH")
            realname = rd.string()
            aliases = [rd.string() for _ in range(nal)]
            r = {"flags": flags, "realname": realname, "aliases": aliases,
                 "addrs": [rd.addr() for _ in range(nad)]}
        elif opcode == GNBA and not response:
            (flags,) = rd.unpack(">I")
            r = {"flags": flags, "addr": rd.addr()}
        elif opcode == GNBA:
            flags, nal = rd.unpack(">IH")
            realname = rd.string()
            r = {"flags": flags, "realname": realname, "aliases": [rd.string() for _ in range(nal)]}
        elif not response:
            flags, rdclass, rdtype = rd.unpack(">IHH")
            r = {"flags": flags, "rdclass": rdclass, "rdtype": rdtype, "name": rd.string()}
        else:
            flags, rdclass, rdtype, ttl, nrd, nsig = rd.unpack(">IHHIHH")
            realname = rd.string()
            rdatas = [rd.blob() for _ in range(nrd)]
            r = {"flags": flags, "rdclass": rdclass, "rdtype": rdtype, "ttl": ttl,
                 "realname": realname, "rdatas": rdatas, "sigs": [rd.blob() for _ in range(nsig)]}
    except Short:
        return UNEXPECTEDEND, None
    except Bad:
        return FAILURE, None
    if rd.pos != len(data):
        return TRAILINGDATA, None
    return SUCCESS, header_desc(h) + " " + body_desc(opcode, response, r)

