"""The update client against independent peers on loopback.

A table of scripts runs through zpatch against one knotd and through
knsupdate against a second knotd serving the same zone; after each script
the two zones (by AXFR) are equal and a failing prerequisite gets the same
response code from both. A dnspython server captures what zpatch sends:
the UPDATE equals dns.update.UpdateMessage built for the same commands,
TSIG MACs verify (truncated ones too) and the SIG(0) record verifies by
RFC 2931 section 3 with python3-cryptography. Zone discovery runs in a
mount namespace whose resolver file lists a dead server and a live one,
with the primary named in MNAME resolved through its hosts file.
"""
import base64
import hashlib
import hmac as hmaclib
import os
import pathlib
import shutil
import socket
import struct
import subprocess
import threading
import time

import dns.message
import dns.name
import dns.query
import dns.rcode
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset
import dns.tsig
import dns.tsigkeyring
import dns.update
import dns.zone
import pytest
import waits

from conftest import build_dir
from daemon_harness import free_port

ZONE_NAME = "example.test."
ZONE = """$ORIGIN example.test.
$TTL 3600
@       IN SOA  ns1.example.test. hostmaster.example.test. 2024010101 7200 3600 1209600 300
        IN NS   ns1.example.test.
ns1     IN A    127.0.0.1
www     IN A    192.0.2.1
www     IN A    192.0.2.2
www     IN TXT  "hello"
old     IN A    192.0.2.5
old     IN TXT  "gone soon"
rr      IN A    192.0.2.6
rr      IN TXT  "half"
two     IN A    192.0.2.7
two     IN A    192.0.2.8
mail    IN MX   10 www
cn      IN CNAME www
sub     IN NS   ns.sub
ns.sub  IN A    192.0.2.53
"""

ALGS = ["hmac-md5", "hmac-sha1", "hmac-sha224", "hmac-sha256", "hmac-sha384", "hmac-sha512"]
SECRETS = {alg: bytes((i * 7 + n) % 256 for i in range(32)) for n, alg in enumerate(ALGS)}
DS = "12345 8 2 " + "ab" * 32


def keyname(alg):
    return f"k-{alg}."


def b64(data):
    return base64.b64encode(data).decode()


def soa_serving(port):
    q = dns.message.make_query(ZONE_NAME, "SOA").to_wire()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.5)
        s.sendto(q, ("127.0.0.1", port))
        r = dns.message.from_wire(s.recvfrom(65535)[0])
        return r.rcode() == 0 and bool(r.answer)


class Knot:
    def __init__(self, tmp, name):
        self.dir = tmp / name
        self.dir.mkdir()
        self.port = free_port()
        (self.dir / "db").mkdir()
        (self.dir / "example.test.zone").write_text(ZONE)
        keys = "".join(f"  - id: {keyname(a)}\n    algorithm: {a}\n    secret: {b64(SECRETS[a])}\n"
                       for a in ALGS)
        (self.dir / "knot.conf").write_text(f"""server:
    rundir: "{self.dir}"
    listen: 127.0.0.1@{self.port}
database:
    storage: "{self.dir}/db"
log:
  - target: stderr
    any: info
key:
{keys}acl:
  - id: upd
    address: 127.0.0.1
    key: [{", ".join(keyname(a) for a in ALGS)}]
    action: update
  - id: xfr
    address: 127.0.0.1
    action: transfer
zone:
  - domain: example.test
    file: "{self.dir}/example.test.zone"
    storage: "{self.dir}"
    zonefile-sync: -1
    acl: [upd, xfr]
""")
        self.log = self.dir / "knot.log"
        self.proc = subprocess.Popen(["knotd", "-c", str(self.dir / "knot.conf")],
                                     stdout=subprocess.DEVNULL, stderr=open(self.log, "a"))
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                pytest.fail(f"knotd exited: {self.log.read_text()}")
            try:
                if soa_serving(self.port):
                    return
            except (OSError, dns.exception.DNSException):
                pass
        pytest.fail("knotd did not start serving")

    def axfr(self):
        z = dns.zone.from_xfr(dns.query.xfr("127.0.0.1", ZONE_NAME, port=self.port, lifetime=10))
        return z.to_text(sorted=True, relativize=False)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


@pytest.fixture(scope="module")
def zpatch():
    path = build_dir() / "bin" / "zpatch" / "zpatch"
    if not path.is_file():
        pytest.skip("zpatch is not built")
    return str(path)


def run(zpatch, script, args=(), timeout=120, **kw):
    return subprocess.run([zpatch, *args], input=script, capture_output=True, text=True,
                          timeout=timeout, **kw)


def knsupdate(script, args=()):
    return subprocess.run(["knsupdate", *args], input=script, capture_output=True, text=True,
                          timeout=120)


# ---------------------------------------------------------------------------
# The same effect as the peer client.

# (name, commands, the rcode a failing prerequisite gets or None, whether
# zpatch finds the zone itself)
SCRIPTS = [
    ("add default ttl", ["ttl 600", "update add new.example.test. A 192.0.2.10"], None, False),
    ("add explicit ttl", ["update add new.example.test. 1234 TXT \"a b\" c"], None, False),
    ("add explicit class", ["update add new.example.test. 99 IN AAAA 2001:db8::1"], None, False),
    ("delete name", ["update delete old.example.test."], None, False),
    ("delete rrset", ["update delete rr.example.test. A"], None, False),
    ("delete rrset with ttl and class", ["update delete rr.example.test. 300 IN TXT"], None, False),
    ("delete one record", ["update delete two.example.test. A 192.0.2.8"], None, False),
    ("nxdomain passes", ["prereq nxdomain free.example.test.",
                         "update add free.example.test. 60 A 192.0.2.3"], None, False),
    ("nxdomain fails", ["prereq nxdomain www.example.test.",
                        "update add free.example.test. 60 A 192.0.2.3"], "YXDOMAIN", False),
    ("yxdomain passes", ["prereq yxdomain www.example.test.",
                         "update add free.example.test. 60 A 192.0.2.3"], None, False),
    ("yxdomain fails", ["prereq yxdomain none.example.test.",
                        "update add free.example.test. 60 A 192.0.2.3"], "NXDOMAIN", False),
    ("nxrrset passes", ["prereq nxrrset www.example.test. MX",
                        "update add free.example.test. 60 A 192.0.2.3"], None, False),
    ("nxrrset fails", ["prereq nxrrset www.example.test. IN TXT",
                       "update add free.example.test. 60 A 192.0.2.3"], "YXRRSET", False),
    ("yxrrset passes", ["prereq yxrrset mail.example.test. MX",
                        "update add free.example.test. 60 A 192.0.2.3"], None, False),
    ("yxrrset fails", ["prereq yxrrset mail.example.test. TXT",
                       "update add free.example.test. 60 A 192.0.2.3"], "NXRRSET", False),
    ("yxrrset data passes", ["prereq yxrrset www.example.test. A 192.0.2.1",
                             "prereq yxrrset www.example.test. A 192.0.2.2",
                             "update add free.example.test. 60 A 192.0.2.3"], None, False),
    ("yxrrset data fails", ["prereq yxrrset www.example.test. IN A 192.0.2.1",
                            "update add free.example.test. 60 A 192.0.2.3"], "NXRRSET", False),
    ("ds at delegation", [f"update add sub.example.test. 300 DS {DS}"], None, True),
    ("cname in the way", ["update add cn.example.test. 300 TXT \"no\"",
                          "update add x.cn.example.test. 300 A 192.0.2.4"], None, True),
    ("found by prerequisite", ["prereq yxdomain www.example.test.",
                               "update delete mail.example.test. MX"], None, True),
]


@pytest.fixture(scope="module")
def knots(tmp_path_factory):
    if shutil.which("knotd") is None or shutil.which("knsupdate") is None:
        pytest.skip("knotd and knsupdate are needed")
    tmp = tmp_path_factory.mktemp("knots")
    ours, theirs = Knot(tmp, "ours"), Knot(tmp, "theirs")
    yield ours, theirs
    ours.stop()
    theirs.stop()


@pytest.mark.parametrize("name,commands,failing,discover", SCRIPTS, ids=[s[0] for s in SCRIPTS])
def test_same_effect_as_the_peer_client(zpatch, knots, name, commands, failing, discover):
    ours, theirs = knots
    key = f"hmac-sha256:{keyname('hmac-sha256')}:{b64(SECRETS['hmac-sha256'])}"
    assert ours.axfr() == theirs.axfr()
    before = ours.axfr()
    # Every case adds to its own name, so that each one changes the zone.
    commands = [c.replace("free.", name.replace(" ", "-") + ".") for c in commands]
    head = [f"server 127.0.0.1 {ours.port}"] + ([] if discover else [f"zone {ZONE_NAME}"])
    mine = run(zpatch, "\n".join(head + commands + ["send", ""]), ["-y", key])
    peer = knsupdate("\n".join([f"server 127.0.0.1 {theirs.port}", f"zone {ZONE_NAME}"]
                               + commands + ["send", ""]), ["-y", key])
    if failing is None:
        assert mine.returncode == 0, mine.stderr
        assert peer.returncode == 0, peer.stderr
        assert ours.axfr() != before
    else:
        assert mine.returncode == 2, mine.stderr
        assert f"update failed: {failing}\n" in mine.stderr
        assert peer.returncode != 0 and failing in peer.stderr, peer.stderr
        assert ours.axfr() == before
    assert ours.axfr() == theirs.axfr()


def test_class_mismatch_sends_nothing(zpatch, knots):
    ours, _ = knots
    before = ours.axfr()
    key = f"hmac-sha256:{keyname('hmac-sha256')}:{b64(SECRETS['hmac-sha256'])}"
    r = run(zpatch, "\n".join([f"server 127.0.0.1 {ours.port}", f"zone {ZONE_NAME}",
                               "update add m.example.test. 60 IN A 192.0.2.7",
                               "update add m.example.test. 60 CH TXT \"x\"", "send", ""]),
            ["-y", key])
    assert r.returncode == 1
    assert r.stderr == "class mismatch: CH\nsyntax error\n"
    assert ours.axfr() == before


@pytest.mark.parametrize("alg", ALGS)
def test_tsig_each_algorithm_through_knot(zpatch, knots, alg):
    ours, _ = knots
    owner = f"alg-{alg}.example.test."
    r = run(zpatch, f"server 127.0.0.1 {ours.port}\nzone {ZONE_NAME}\n"
                    f"update add {owner} 60 TXT \"{alg}\"\nsend\n",
            ["-y", f"{alg}:{keyname(alg)}:{b64(SECRETS[alg])}"])
    assert r.returncode == 0, r.stderr
    assert f'{owner} 60 IN TXT "{alg}"' in ours.axfr()


def test_key_command_and_wrong_secret(zpatch, knots):
    ours, _ = knots
    good = f"key hmac-sha512:{keyname('hmac-sha512')} {b64(SECRETS['hmac-sha512'])}"
    r = run(zpatch, f"server 127.0.0.1 {ours.port}\nzone {ZONE_NAME}\n{good}\n"
                    "update add keycmd.example.test. 60 A 192.0.2.8\nsend\n")
    assert r.returncode == 0, r.stderr
    assert "keycmd.example.test. 60 IN A 192.0.2.8" in ours.axfr()
    before = ours.axfr()
    wrong = b64(bytes(32))
    r = run(zpatch, f"server 127.0.0.1 {ours.port}\nzone {ZONE_NAME}\n"
                    "update add wrong.example.test. 60 A 192.0.2.9\nsend\n",
            ["-y", f"hmac-sha256:{keyname('hmac-sha256')}:{wrong}"])
    assert r.returncode == 2
    assert "update failed: NOTAUTH(BADSIG)\n" in r.stderr
    assert wrong not in r.stderr
    assert ours.axfr() == before


def key_tag(rdata):
    # RFC 4034 appendix B.
    acc = 0
    for i, b in enumerate(rdata):
        acc += b if i & 1 else b << 8
    acc += (acc >> 16) & 0xFFFF
    return acc & 0xFFFF


def write_hmac_pair(directory, name, alg, number, secret):
    rdata = struct.pack("!HBB", 512, 3, number) + secret
    tag = key_tag(rdata)
    base = directory / f"K{name}+{number:03d}+{tag:05d}"
    pathlib.Path(f"{base}.key").write_text(f"{name}. IN KEY 512 3 {number} {b64(secret)}\n")
    pathlib.Path(f"{base}.private").write_text(
        f"Private-key-format: v1.3\nAlgorithm: {number} ({alg.upper().replace('-', '_')})\n"
        f"Key: {b64(secret)}\nBits: AAA=\n")
    return base


def test_keyfile_forms(zpatch, knots, tmp_path, program):
    ours, _ = knots
    # A key statement file as zpatch-setup writes it, then read back.
    setup = subprocess.run([str(program("zpatch-setup")), "-q", "-k",
                            keyname("hmac-sha256")], capture_output=True, text=True, timeout=60)
    assert setup.returncode == 0, setup.stderr
    secret = setup.stdout.split('secret "')[1].split('"')[0]
    statement = tmp_path / "statement.key"
    statement.write_text(setup.stdout.replace(secret, b64(SECRETS["hmac-sha256"])))
    pair = write_hmac_pair(tmp_path, "k-hmac-sha1", "hmac-sha1", 161, SECRETS["hmac-sha1"])
    for owner, keyarg in (("statement", str(statement)), ("pair", str(pair) + ".private")):
        r = run(zpatch, f"server 127.0.0.1 {ours.port}\nzone {ZONE_NAME}\n"
                        f"update add {owner}.example.test. 60 A 192.0.2.11\nsend\n",
                ["-k", keyarg])
        assert r.returncode == 0, r.stderr
        assert f"{owner}.example.test. 60 IN A 192.0.2.11" in ours.axfr()
    r = run(zpatch, f"server 127.0.0.1 {ours.port}\nzone {ZONE_NAME}\nquit\n",
            ["-k", str(tmp_path / "missing")])
    assert f"could not read key from {tmp_path / 'missing'}: file not found\n" in r.stderr


# ---------------------------------------------------------------------------
# A dnspython server that records what it is sent.

class Capture:
    """Answers SOA queries from a table and UPDATEs with a fixed rcode,
    keeping the wire form of every message received."""

    def __init__(self, soa_answers=None, update_rcode=dns.rcode.NOERROR, silent=False,
                 host="127.0.0.1"):
        # TCP on the same port, for messages over 512 bytes. The UDP port
        # the kernel picks may be taken for TCP by another test's
        # connection: then another one is tried.
        for _ in range(50):
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.sock.bind((host, 0))
            self.port = self.sock.getsockname()[1]
            self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                self.tcp.bind((host, self.port))
                break
            except OSError:
                self.tcp.close()
                self.sock.close()
        else:
            raise OSError("no port free for both UDP and TCP")
        self.soa_answers = soa_answers or {}
        self.update_rcode = update_rcode
        self.silent = silent
        self.received = []
        self.stop = False
        self.tcp.listen(4)
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()
        self.tcpthread = threading.Thread(target=self.tcploop, daemon=True)
        self.tcpthread.start()

    def tcploop(self):
        self.tcp.settimeout(0.2)
        while not self.stop:
            try:
                conn, _ = self.tcp.accept()
            except socket.timeout:
                continue
            with conn:
                conn.settimeout(10)
                data = b""
                while len(data) < 2 or len(data) < 2 + struct.unpack("!H", data[:2])[0]:
                    chunk = conn.recv(65535)
                    if not chunk:
                        break
                    data += chunk
                if len(data) < 2:
                    continue
                msg = data[2:]
                self.received.append(msg)
                reply = None if self.silent else self.answer(msg)
                if reply is not None:
                    conn.sendall(struct.pack("!H", len(reply)) + reply)

    def loop(self):
        self.sock.settimeout(0.2)
        while not self.stop:
            try:
                data, peer = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            self.received.append(data)
            if self.silent:
                continue
            reply = self.answer(data)
            if reply is not None:
                self.sock.sendto(reply, peer)

    def answer(self, data):
        (qid, flags) = struct.unpack("!HH", data[:4])
        opcode = (flags >> 11) & 0xF
        if opcode == 5:
            # An unsigned reply echoing the zone section.
            end = 12
            while data[end] != 0:
                end += data[end] + 1
            zone = data[12:end + 5]
            return struct.pack("!HHHHHH", qid, 0x8000 | (5 << 11) | self.update_rcode,
                               1, 0, 0, 0) + zone
        msg = dns.message.from_wire(data)
        qname = msg.question[0].name.to_text()
        reply = dns.message.make_response(msg)
        rcode, answer, authority = self.soa_answers.get(qname, (dns.rcode.NXDOMAIN, [], []))
        reply.set_rcode(rcode)
        for text in answer:
            reply.answer.append(dns.rrset.from_text(*text.split(None, 4)))
        for text in authority:
            reply.authority.append(dns.rrset.from_text(*text.split(None, 4)))
        return reply.to_wire()

    def updates(self):
        return [d for d in self.received if (struct.unpack("!H", d[2:4])[0] >> 11) & 0xF == 5]

    def queries(self):
        return [dns.message.from_wire(d) for d in self.received
                if (struct.unpack("!H", d[2:4])[0] >> 11) & 0xF == 0]

    def close(self):
        self.stop = True
        self.thread.join()
        self.tcpthread.join()
        self.sock.close()
        self.tcp.close()


@pytest.fixture
def capture():
    made = []

    def make(**kw):
        c = Capture(**kw)
        made.append(c)
        return c

    yield make
    for c in made:
        c.close()


def test_wire_form_equals_dnspython(zpatch, capture):
    cap = capture()
    commands = [
        "prereq nxdomain a.example.test. these words are ignored",
        "prereq yxdomain b.example.test.",
        "prereq nxrrset c.example.test. AAAA",
        "prereq yxrrset d.example.test. MX",
        "prereq yxrrset e.example.test. IN TXT \"v\"",
        "ttl 3600",
        "update add f.example.test. A 192.0.2.1",
        "update add g.example.test. 7 IN TXT \"two words\" three",
        "update delete h.example.test.",
        "update delete i.example.test. 77 IN A",
        "update delete j.example.test. MX 10 mx.example.test.",
        "update delete k.example.test. ANY",
    ]
    r = run(zpatch, "\n".join([f"server 127.0.0.1 {cap.port}", f"zone {ZONE_NAME}"] + commands
                              + ["send", ""]))
    assert r.returncode == 0, r.stderr
    (wire,) = cap.updates()
    got = dns.message.from_wire(wire)
    want = dns.update.UpdateMessage(ZONE_NAME)
    want.absent("a.example.test.")
    want.present("b.example.test.")
    want.absent("c.example.test.", "AAAA")
    want.present("d.example.test.", "MX")
    want.present("e.example.test.", dns.rdata.from_text("IN", "TXT", '"v"'))
    want.add("f.example.test.", 3600, "A", "192.0.2.1")
    want.add("g.example.test.", 7, "TXT", '"two words" three')
    want.delete("h.example.test.")
    want.delete("i.example.test.", "A")
    want.delete("j.example.test.", "MX", "10 mx.example.test.")
    want.delete("k.example.test.")
    # Both read back from the wire, so that each side's records compare in
    # one form.
    want = dns.message.from_wire(want.to_wire())
    assert got.opcode() == dns.opcode.UPDATE
    assert got.zone == want.zone
    assert got.prerequisite == want.prerequisite
    assert got.update == want.update
    # Record order and the TTL 0 of every meta record, seen on the rrsets.
    assert [rr.name.to_text() for rr in got.update] == [f"{c}.example.test." for c in "fghijk"]
    assert all(rr.ttl == 0 for rr in got.prerequisite)
    # Raw: the empty records carry no data.
    assert wire.count(b"\x00\xff\x00\xff\x00\x00\x00\x00\x00\x00") == 3


def test_truncated_tsig_mac(zpatch, capture):
    cap = capture()
    secret = SECRETS["hmac-sha256"]
    r = run(zpatch, f"server 127.0.0.1 {cap.port}\nzone {ZONE_NAME}\n"
                    "update add t.example.test. 60 A 192.0.2.1\nsend\n",
            ["-y", f"hmac-sha256-100:trunc.:{b64(secret)}"])
    # The capture server does not sign: the unsigned reply is refused.
    assert "; TSIG error with server:" in r.stderr
    (wire,) = cap.updates()
    start = wire.rfind(b"\x05trunc\x00\x00\xfa\x00\xff")
    assert start > 0
    (rdlen,) = struct.unpack("!H", wire[start + 15:start + 17])
    tsig = dns.rdata.from_wire("ANY", "TSIG", wire, start + 17, rdlen)
    assert start + 17 + rdlen == len(wire)
    assert tsig.algorithm == dns.name.from_text("hmac-sha256.")
    assert len(tsig.mac) == 13  # 100 bits rounded up to 104
    # RFC 8945 section 4.3.3: the MAC covers the message without its TSIG
    # record (with the original id) and the TSIG variables.
    (arcount,) = struct.unpack("!H", wire[10:12])
    body = wire[:10] + struct.pack("!H", arcount - 1) + wire[12:start]
    variables = (dns.name.from_text("trunc.").to_digestable() + struct.pack("!HI", 255, 0)
                 + dns.name.from_text("hmac-sha256.").to_digestable()
                 + struct.pack("!HIH", tsig.time_signed >> 32, tsig.time_signed & 0xFFFFFFFF,
                               tsig.fudge)
                 + struct.pack("!HH", tsig.error, len(tsig.other)) + tsig.other)
    full = hmaclib.new(secret, body + variables, hashlib.sha256).digest()
    assert tsig.mac == full[:13]


def write_rsa_pair(directory, name):
    from cryptography.hazmat.primitives.asymmetric import rsa
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    nums = key.private_numbers()
    pub = nums.public_numbers

    def raw(n):
        return n.to_bytes((n.bit_length() + 7) // 8, "big")

    exp = raw(pub.e)
    pubdata = bytes([len(exp)]) + exp + raw(pub.n)  # RFC 3110
    rdata = struct.pack("!HBB", 512, 3, 8) + pubdata
    tag = key_tag(rdata)
    base = directory / f"K{name}+008+{tag:05d}"
    pathlib.Path(f"{base}.key").write_text(f"{name}. IN KEY 512 3 8 {b64(pubdata)}\n")
    fields = [("Modulus", pub.n), ("PublicExponent", pub.e), ("PrivateExponent", nums.d),
              ("Prime1", nums.p), ("Prime2", nums.q), ("Exponent1", nums.dmp1),
              ("Exponent2", nums.dmq1), ("Coefficient", nums.iqmp)]
    pathlib.Path(f"{base}.private").write_text(
        "Private-key-format: v1.3\nAlgorithm: 8 (RSASHA256)\n"
        + "".join(f"{k}: {b64(raw(v))}\n" for k, v in fields))
    return base, key.public_key(), tag


def test_sig0_record_verifies(zpatch, capture, tmp_path):
    pytest.importorskip("cryptography")
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import padding
    base, public, tag = write_rsa_pair(tmp_path, "sig0.example.test")
    cap = capture()
    r = run(zpatch, f"server 127.0.0.1 {cap.port}\nzone {ZONE_NAME}\n"
                    "update add s.example.test. 60 A 192.0.2.1\nsend\n",
            ["-k", str(base) + ".private"])
    assert r.returncode == 0, r.stderr
    (wire,) = cap.updates()
    # The SIG(0) record closes the message: owner root, type SIG, class ANY,
    # TTL 0 (RFC 2931 section 3).
    start = wire.rfind(b"\x00\x00\x18\x00\xff\x00\x00\x00\x00")
    assert start > 0
    (rdlen,) = struct.unpack("!H", wire[start + 9:start + 11])
    assert start + 11 + rdlen == len(wire)
    # SIG is laid out as RRSIG, which dnspython reads.
    sig = dns.rdata.from_wire("IN", "RRSIG", wire, start + 11, rdlen)
    assert (sig.type_covered, sig.algorithm, sig.labels, sig.original_ttl) == (0, 8, 0, 0)
    assert sig.key_tag == tag
    assert sig.signer == dns.name.from_text("sig0.example.test.")
    assert sig.inception <= time.time() + 300 <= sig.expiration + 300
    (arcount,) = struct.unpack("!H", wire[10:12])
    request = wire[:10] + struct.pack("!H", arcount - 1) + wire[12:start]
    signed = struct.pack("!HBBIIIH", sig.type_covered, sig.algorithm, sig.labels,
                         sig.original_ttl, sig.expiration, sig.inception,
                         sig.key_tag) + sig.signer.to_digestable()
    public.verify(sig.signature, signed + request, padding.PKCS1v15(), hashes.SHA256())
    # One changed byte of the message and the signature no longer holds.
    changed = bytearray(request)
    changed[-1] ^= 1
    with pytest.raises(InvalidSignature):
        public.verify(sig.signature, signed + bytes(changed), padding.PKCS1v15(), hashes.SHA256())


# ---------------------------------------------------------------------------
# The command reader and the options.

def show(zpatch, lines, args=()):
    return run(zpatch, "\n".join(lines + ["show", ""]), args)


@pytest.mark.parametrize("lines,out", [
    # An owner only: every RRset of the name.
    (["update delete x.example."], "x.example.\t\t0\tANY\tANY\t\n"),
    # A TTL, class and type without data: the RRset, class ANY, TTL 0.
    (["update delete x.example. 300 IN A"], "x.example.\t\t0\tANY\tA\t\n"),
    (["update delete x.example. 300 IN A 192.0.2.1"], "x.example.\t\t0\tNONE\tA\t"),
    # ANY in the class position is the type ANY.
    (["update delete x.example. 300 ANY"], "x.example.\t\t0\tANY\tANY\t\n"),
    (["ttl 3600", "update add x.example. A 192.0.2.1"], "x.example.\t\t3600\tIN\tA\t192.0.2.1\n"),
    (["class CH", "update add x.example. 5 TXT \"c\""], "x.example.\t\t5\tCH\tTXT\t\"c\"\n"),
    (["prereq nxdomain x.example. more words"], "x.example.\t\t0\tNONE\tANY\t\n"),
    (["prereq yxrrset x.example. A"], "x.example.\t\t0\tANY\tA\t\n"),
    (["prereq yxrrset x.example. A 192.0.2.1"], "x.example.\t\t0\tIN\tA\t192.0.2.1\n"),
    (["; a comment", "zone example.", "prereq nxrrset x.example. IN MX"],
     "x.example.\t\t0\tNONE\tMX\t\n"),
])
def test_records_as_shown(zpatch, lines, out):
    r = show(zpatch, lines)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("Outgoing update query:\n")
    assert out in r.stdout


@pytest.mark.parametrize("lines,err", [
    (["update add x.example. A 192.0.2.1"], "ttl 'A': not a valid number\n"),
    (["update add x.example. 2147483648 A 192.0.2.1"],
     "ttl '2147483648' is out of range (0 to 2147483647)\n"),
    (["ttl -5"], ""),
    (["ttl five"], ""),
    (["ttl"], "could not ttl\n"),
    (["update add x.example. 60 A"], "could not read rdata\n"),
    (["update add x.example. 60 IN"], "could not read type\n"),
    (["update add x.example. 60 BOGUS 1"],
     "'BOGUS' is not a valid class or type: unknown class/type\n"),
    (["update add x.example. 60 A 300.1.1.1"], None),
    (["update remove x.example."], "incorrect operation code: remove\n"),
    (["update"], "could not read operation code\n"),
    (["prereq yxrrset x.example."], "could not read class or type\n"),
    (["prereq nxrrset x.example. IN"], "could not read type\n"),
    (["prereq yxrrset x.example. NOTYPE"], "invalid type: NOTYPE\n"),
    (["updte add x.example. 60 A 192.0.2.1"], "incorrect section name: updte\n"),
    (["update add x.example. 60 IN A 192.0.2.1", "update add y.example. 60 CH TXT \"a\""],
     "class mismatch: CH\n"),
    (["class ANY"], "bad default class: ANY\n"),
    (["class FOO"], "could not parse class name: FOO\n"),
    (["zone"], "could not read zone name\n"),
    (["server 127.0.0.1 70000"], "port '70000' is out of range (1 to 65535)\n"),
    (["server 127.0.0.1 53x"], "port '53x' is not numeric\n"),
    (["local 192.0.2.300"], "invalid address 192.0.2.300"),
    (["key name"], "could not read key secret\n"),
])
def test_reader_errors_end_the_script(zpatch, lines, err):
    r = show(zpatch, lines)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.endswith("syntax error\n")
    if err is not None:
        assert r.stderr == err + "syntax error\n"


def test_fatal_owner_name(zpatch):
    r = show(zpatch, ["update add " + "a" * 64 + ".example. 60 A 192.0.2.1"])
    assert r.returncode == 1
    assert r.stderr.endswith(": dns_name_fromtext: label too long\n")


def test_help_and_gsstsig(zpatch):
    r = run(zpatch, "help\ngsstsig\nquit\n")
    assert r.returncode == 0
    assert r.stdout.splitlines()[5:7] == [
        "quit                      (quit, any pending update is not sent",
        "help                      (display this message_"]
    assert len(r.stdout.splitlines()) == 18
    assert r.stderr == "gsstsig not supported\n"


@pytest.mark.parametrize("args,err", [
    (["-h"], "invalid argument -h\nusage: zpatch [-dD] [-L level] [-l][-g | -o | -y "
             "keyname:secret | -k keyfile] [-v] [filename]\n"),
    (["-p", "65536"], "bad port number '65536'\n"),
    (["-t", "-1"], "bad timeout '-1'\n"),
    (["-u", "x"], "bad udp timeout 'x'\n"),
    (["-r", "1 "], "bad udp retries '1 '\n"),
    (["-L", "q"], "bad library debug value 'q'\n"),
    (["-k", "f", "-y", "n:AAAA"], "cannot specify both -k and -y\n"),
    (["-g"], "cannot specify -g\tor -o, program not linked with GSS API Library\n"),
    (["-y", ":AAAA"], "key option must specify [hmac:]keyname:secret\n"),
    (["-y", "name:"], "key option must specify [hmac:]keyname:secret\n"),
    (["-y", "hmac-sha256::AAAA"], "key option must specify [hmac:]keyname:secret\n"),
    (["-y", "hmac-sha1-161:n:AAAA"], "digest-bits out of range [0..160]\n"),
    (["-y", "hmac-sha3:n:AAAA"], "unknown key type 'hmac-sha3'\n"),
    (["-y", "hmac-sha256-0000000000000100:n:AAAA"],
     "unknown key type 'hmac-sha256-0000000000000100'\n"),
    (["-R", "keyboard"], "could not initialize entropy source: keyboard is not a terminal\n"),
    (["/nonexistent/script"], "could not open '/nonexistent/script': file not found\n"),
])
def test_option_errors(zpatch, args, err):
    r = run(zpatch, "quit\n", args)
    assert r.returncode == 1
    assert r.stderr.endswith(err)


def test_key_forms_accepted(zpatch):
    # Capitals, one colon (HMAC-MD5), a bad secret that leaves the run unsigned.
    for arg in ("HMAC-MD5:n.:AAAA", "n.:AAAA", "hmac-sha256-100:n.:AAAA"):
        r = run(zpatch, "quit\n", ["-y", arg])
        assert r.returncode == 0, arg
        assert "could not create key" not in r.stderr
    r = run(zpatch, "quit\n", ["-y", "n.:not*base64"])
    assert r.returncode == 0
    assert r.stderr.startswith("could not create key from n.: ")
    assert "not*base64" not in r.stderr


def test_long_lines(zpatch, capture):
    cap = capture()
    head = f"server 127.0.0.1 {cap.port}\nzone example.\n"
    # A line of exactly 4095 characters is read whole.
    line = "update add x.example. 60 TXT "
    line += ("a" * 199 + " ") * 21
    line = line[:4094].rstrip() + "a"
    line += "a" * (4095 - len(line))
    assert len(line) == 4095
    r = run(zpatch, head + line + "\nsend\n")
    assert r.returncode == 0, r.stderr
    assert len(cap.updates()) == 1
    # A longer one is refused whole: its tail never runs as a command.
    line = "update add x.example. 60 TXT "
    line += ("a" * 199 + " ") * 21
    line = line[:4095] + " update delete victim.example."
    assert len(line) > 4095
    r = run(zpatch, head + line + "a" * 900 + "\nsend\n")
    assert r.returncode == 1
    assert r.stderr == "line too long (more than 4095 characters)\nsyntax error\n"
    assert len(cap.updates()) == 1


def test_last_line_without_line_feed(zpatch, capture):
    cap = capture()
    head = f"server 127.0.0.1 {cap.port}\nzone example.\n"
    r = run(zpatch, head + "update add x.example. 60 A 192.0.2.1\nsend")
    assert (r.returncode, r.stderr) == (0, "")
    assert len(cap.updates()) == 1
    # Records never sent: the end of input says so.
    r = run(zpatch, head + "update add x.example. 60 A 192.0.2.1")
    assert r.returncode == 0
    assert r.stderr.endswith("end of input: the update being built was not sent\n")
    assert len(cap.updates()) == 1
    # An empty line sends; quit drops the pending update silently.
    r = run(zpatch, head + "update add x.example. 60 A 192.0.2.1\n  \t\nupdate add y.example. "
                           "60 A 192.0.2.2\nquit\n")
    assert (r.returncode, r.stderr) == (0, "")
    assert len(cap.updates()) == 2


def test_zone_class_resets_after_send(zpatch, capture):
    cap = capture()
    r = run(zpatch, f"server 127.0.0.1 {cap.port}\nzone example.\n"
                    "update add a.example. 60 IN A 192.0.2.1\nsend\n"
                    "update add b.example. 60 CH TXT \"x\"\nsend\n")
    assert r.returncode == 0, r.stderr
    first, second = (dns.message.from_wire(w) for w in cap.updates())
    assert first.zone[0].rdclass == dns.rdataclass.IN
    assert second.zone[0].rdclass == dns.rdataclass.CH


# ---------------------------------------------------------------------------
# Discovery and the failure table.

SOA = "example.test. 3600 IN SOA {mname} hostmaster.example.test. 1 2 3 4 5"


def test_discovery_with_a_user_server(zpatch, capture):
    cap = capture()
    cap.soa_answers = {
        "example.test.": (dns.rcode.NOERROR, [SOA.format(mname="127.0.0.1.")], []),
        "cn.example.test.": (dns.rcode.NOERROR, ["cn.example.test. 60 IN CNAME www.example.test."],
                             []),
        "none.example.test.": (dns.rcode.NXDOMAIN, [], [SOA.format(mname="127.0.0.1.")]),
    }
    for owner, first in ((f"sub.example.test. 300 DS {DS}", "example.test."),
                         ("cn.example.test. 60 TXT \"x\"", "cn.example.test."),
                         ("none.example.test. 60 A 192.0.2.1", "none.example.test.")):
        cap.received.clear()
        r = run(zpatch, f"server 127.0.0.1 {cap.port}\nupdate add {owner}\nsend\n")
        assert r.returncode == 0, r.stderr
        queries = cap.queries()
        assert queries[0].question[0].name.to_text() == first
        assert queries[-1].question[0].name.to_text() in ("example.test.", "none.example.test.")
        # A user server is asked without recursion.
        assert all(not q.flags & dns.flags.RD for q in queries)
        (update,) = cap.updates()
        # The zone is the owner of the SOA found, in either section.
        assert dns.message.from_wire(update).zone[0].name.to_text() == "example.test."
    # Nothing to send: nothing sent, nothing said.
    cap.received.clear()
    r = run(zpatch, f"server 127.0.0.1 {cap.port}\nsend\n")
    assert (r.returncode, r.stderr, cap.received) == (0, "", [])


@pytest.mark.parametrize("soa_answers,update_rcode,err,status", [
    ({}, dns.rcode.NOERROR, "could not find enclosing zone\n", 1),
    ({"example.test.": (dns.rcode.SERVFAIL, [], [])}, dns.rcode.NOERROR,
     "response to SOA query was unsuccessful\n", 1),
    ({"a.example.test.": (dns.rcode.NOERROR, [], [SOA.format(mname="127.0.0.1.")])},
     dns.rcode.REFUSED, "update failed: REFUSED\n", 2),
    ({"a.example.test.": (dns.rcode.NOERROR, [], [SOA.format(mname="127.0.0.1.")])},
     dns.rcode.NOTAUTH, "update failed: NOTAUTH\n", 2),
])
def test_failure_table(zpatch, capture, soa_answers, update_rcode, err, status):
    cap = capture(soa_answers=soa_answers, update_rcode=update_rcode)
    r = run(zpatch, f"server 127.0.0.1 {cap.port}\nupdate add a.example.test. 60 A 192.0.2.1\n"
                    "send\n")
    assert r.returncode == status
    assert r.stderr.endswith(err)
    if status == 1 and not soa_answers:
        names = [q.question[0].name.to_text() for q in cap.queries()]
        assert names == ["a.example.test.", "example.test.", "test.", "."]


def test_silent_servers(zpatch, capture):
    cap = capture(silent=True)
    # The update itself: the exchange times out and the run ends with 2.
    r = run(zpatch, f"server 127.0.0.1 {cap.port}\nzone example.\n"
                    "update add a.example. 60 A 192.0.2.1\nsend\n", ["-t", "3", "-u", "1", "-r", "1"])
    assert r.returncode == 2
    assert r.stderr == "; Communication with server failed: timed out\n"
    assert len(cap.updates()) == 2  # sent, then resent once
    # The SOA query to a user server that never answers is fatal.
    r = run(zpatch, f"server 127.0.0.1 {cap.port}\nupdate add a.example. 60 A 192.0.2.1\nsend\n")
    assert r.returncode == 1
    assert r.stderr == (f"; Communication with 127.0.0.1#{cap.port} failed: timed out\n"
                        f"{os.path.basename(zpatch)}: could not talk to specified name server\n")
    assert len(cap.queries()) == 4


def test_local_address_of_another_family(zpatch, capture):
    cap = capture()
    r = run(zpatch, f"server 127.0.0.1 {cap.port}\nzone example.\nlocal ::1\n"
                    "update add a.example. 60 A 192.0.2.1\nsend\n")
    if "invalid address" in r.stderr:
        pytest.skip("no IPv6 on this host")
    assert r.returncode == 2
    assert "local address is of another address family" in r.stderr
    assert cap.received == []


def test_local_mode(zpatch, capture, tmp_path):
    cap = capture()
    secret = SECRETS["hmac-sha256"]
    session = tmp_path / "session.key"
    session.write_text(f'key "local-ddns" {{\n\talgorithm hmac-sha256;\n\tsecret "{b64(secret)}";\n}};\n')
    script = "zone example.\nupdate add a.example. 60 A 192.0.2.1\nsend\n"
    r = run(zpatch, script, ["-l", "-p", str(cap.port), "-k", str(session)])
    assert "; TSIG error with server:" in r.stderr  # the capture server does not sign
    (wire,) = cap.updates()
    signed = dns.message.from_wire(wire, keyring=dns.tsigkeyring.from_text(
        {"local-ddns.": ("hmac-sha256", b64(secret))}))
    assert signed.had_tsig
    # Without the file: a warning, where the update used to go unsigned
    # without a word.
    r = run(zpatch, script, ["-l", "-p", str(cap.port), "-k", str(tmp_path / "none")])
    assert r.stderr.startswith(f"could not read session key from {tmp_path / 'none'}: file not "
                               "found; updates will not be signed\n")
    # Local mode keeps its server.
    r = run(zpatch, "server 127.0.0.2\n", ["-l", "-k", str(session)])
    assert r.stderr == "cannot reset server in localhost-only mode\nsyntax error\n"


def in_namespace(tmp, resolv, hosts, argv, script):
    """Runs argv in a private mount namespace whose /etc/resolv.conf and
    /etc/hosts are the given texts."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("mount namespaces need root and unshare")
    (tmp / "resolv.conf").write_text(resolv)
    (tmp / "hosts").write_text(hosts)
    inner = (f"mount --bind {tmp / 'resolv.conf'} /etc/resolv.conf && "
             f"mount --bind {tmp / 'hosts'} /etc/hosts && exec \"$@\"")
    return subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", inner,
                           "sh", *argv], input=script, capture_output=True, text=True,
                          timeout=120)


def test_discovery_through_the_resolver_file(zpatch, knots, tmp_path):
    ours, _ = knots
    key = f"hmac-sha256:{keyname('hmac-sha256')}:{b64(SECRETS['hmac-sha256'])}"
    # The first listed server does not answer (nothing listens there); the
    # second gives the SOA, whose MNAME only the hosts file resolves.
    resolv = "nameserver 127.0.0.2\nnameserver 127.0.0.1\n"
    hosts = "127.0.0.1 localhost\n127.0.0.1 ns1.example.test\n"
    r = in_namespace(tmp_path, resolv, hosts, [zpatch, "-d", "-p", str(ours.port), "-y", key],
                     "update add disc.example.test. 60 A 192.0.2.99\nsend\n")
    assert r.returncode == 0, r.stderr
    assert f"; Communication with 127.0.0.2#{ours.port} failed: " in r.stderr
    assert "Found zone name: example.test\n" in r.stderr
    assert "The master is: ns1.example.test\n" in r.stderr
    assert f"Sending update to 127.0.0.1#{ours.port}\n" in r.stderr
    assert "disc.example.test. 60 IN A 192.0.2.99" in ours.axfr()
    # A named zone that does not exist: the update is dropped and the run
    # says so in its status.
    r = in_namespace(tmp_path, resolv, hosts, [zpatch, "-p", str(ours.port), "-y", key],
                     "zone nothere.example.test.\nupdate add a.nothere.example.test. 60 A "
                     "192.0.2.1\nsend\n")
    assert r.returncode == 2
    assert r.stderr.endswith("specified zone 'nothere.example.test' does not exist (NXDOMAIN)\n")
    # No server answers: fatal.
    r = in_namespace(tmp_path, "nameserver 127.0.0.2\n", hosts, [zpatch, "-p", str(ours.port)],
                     "update add a.example.test. 60 A 192.0.2.1\nsend\n")
    assert r.returncode == 1
    assert r.stderr.endswith("could not talk to any default name server\n")
    # A primary whose name does not resolve.
    zone = "example.test. 3600 IN SOA nowhere.invalid. h.example.test. 1 2 3 4 5"
    cap = Capture(soa_answers={"example.test.": (dns.rcode.NOERROR, [zone], [])})
    try:
        r = in_namespace(tmp_path, "nameserver 127.0.0.1\n", hosts, [zpatch, "-p", str(cap.port)],
                         "update add example.test. 60 A 192.0.2.1\nsend\n")
    finally:
        cap.close()
    assert r.returncode == 1
    assert "couldn't get address for 'nowhere.invalid': " in r.stderr
    assert cap.updates() == []


def test_fuzz_corpus_renderings_parse_in_dnspython(program, tmp_path):
    replay = program("zpatch_commands_fuzz_replay")
    corpus = pathlib.Path(__file__).resolve().parents[2] / "fuzz" / "corpus" / "zpatch_commands"
    r = subprocess.run([str(replay), str(corpus)], env={**os.environ, "ZPATCH_FUZZ_DUMP":
                                                        str(tmp_path)},
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    renderings = sorted(tmp_path.glob("*.bin"))
    assert len(renderings) >= 6
    refused = []
    for path in renderings:
        wire = path.read_bytes()
        assert walk(wire), path
        try:
            msg = dns.message.from_wire(wire)
        except dns.exception.FormError as e:
            # dnspython also judges record contents (a GPOS text that is
            # no number, a DS of reserved digest type 0) that the record
            # layer's text reader takes: the framing must still be sound.
            frames = []
            cause = e
            while cause is not None:
                tb = cause.__traceback__
                while tb is not None:
                    frames.append(tb.tb_frame.f_code.co_filename)
                    tb = tb.tb_next
                cause = cause.__context__
            assert any("/dns/rdtypes/" in f for f in frames), (path, e)
            refused.append(path)
            continue
        assert msg.opcode() == dns.opcode.UPDATE, path
        assert len(msg.zone) == 1, path
    assert len(refused) * 20 < len(renderings), refused


def walk(wire):
    """Checks the framing of a message: header, then every name (labels
    and pointers backwards) and record length, ending exactly at the end."""
    if len(wire) < 12:
        return False
    counts = struct.unpack("!4H", wire[4:12])
    pos = 12

    def name(pos):
        while True:
            if pos >= len(wire):
                return None
            n = wire[pos]
            if n == 0:
                return pos + 1
            if n & 0xC0 == 0xC0:
                if pos + 2 > len(wire) or ((n & 0x3F) << 8 | wire[pos + 1]) >= pos:
                    return None
                return pos + 2
            if n & 0xC0:
                return None
            pos += 1 + n

    for section, count in enumerate(counts):
        for _ in range(count):
            pos = name(pos)
            if pos is None:
                return False
            pos += 4
            if section > 0:
                if pos + 6 > len(wire):
                    return False
                (rdlen,) = struct.unpack("!H", wire[pos + 4:pos + 6])
                pos += 6 + rdlen
            if pos > len(wire):
                return False
    return pos == len(wire)


def test_shutdown_with_an_update_in_flight(zpatch, capture):
    cap = capture(silent=True)
    proc = subprocess.Popen([zpatch, "-t", "0", "-u", "0"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    proc.stdin.write(f"server 127.0.0.1 {cap.port}\nzone example.\n"
                     "update add a.example. 60 A 192.0.2.1\nsend\n")
    proc.stdin.flush()
    assert waits.until(lambda: cap.updates(), 30, 0.05), "the update never left"
    # The reader waits for the exchange, so the signal reaches the loop: the
    # request is cancelled and everything released in order.
    proc.terminate()
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, err
    assert err == ""
    # No overall limit and no retransmission interval: sent once, and the
    # request layer took the unlimited time without a failure.
    assert len(cap.updates()) == 1


def test_answer_and_debugging(zpatch, capture):
    cap = capture(update_rcode=dns.rcode.YXDOMAIN)
    r = run(zpatch, f"server 127.0.0.1 {cap.port}\nzone example.\n"
                    "update add a.example. 60 A 192.0.2.1\nsend\nanswer\n", ["-d"])
    assert r.returncode == 2
    assert "Sending update to 127.0.0.1#" in r.stderr
    assert "\nReply from update query:\n" in r.stderr
    # With debugging the failure shows in the printed reply instead.
    assert "update failed" not in r.stderr
    assert "Outgoing update query:\n" in r.stdout
    assert "Answer:\n;; ->>HEADER<<- opcode: UPDATE, status: YXDOMAIN" in r.stdout


def test_interactive_tolerates_errors(zpatch):
    import pty
    master, slave = pty.openpty()
    proc = subprocess.Popen([zpatch], stdin=slave, stdout=slave, stderr=subprocess.PIPE)
    os.close(slave)
    os.write(master, b"updte add\nttl x\nhelp\nquit\n")
    out = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    err = proc.stderr.read().decode()
    proc.wait(timeout=30)
    os.close(master)
    assert proc.returncode == 0
    assert err == "incorrect section name: updte\n"
    assert out.count(b"> ") >= 4
    assert b"send                      (send the update request)" in out


def test_memory_statistics_at_exit(zpatch):
    r = run(zpatch, "quit\n", ["-M"])
    assert r.returncode == 0
    # Everything was given back before the memory context went.
    assert r.stderr.endswith("Dump of all outstanding memory allocations:\n\tNone.\n")
    assert "Shutting down request manager\n" in r.stderr
    assert r.stderr.index("Destroying request manager") < r.stderr.index("Shutting down dispatch manager")
