"""TSIG (RFC 2845/8945) against dnspython in both directions, for all six HMAC
algorithms: signed queries and responses, multi-message TCP streams (one with
an unsigned middle message), BADKEY, BADTIME at the edge of the fudge,
BADTRUNC, and 1-byte MACs refused on every path.

The C++ side is the Tsig.InteropDriver case of dns_tsig_test: for each line of
<dir>/jobs.txt it verifies or signs the files <name>.* of the directory. The
time the driver checks against is pinned by the job, so window edges are
exact."""
import os
import struct
import subprocess

import dns.message
import dns.name
import dns.rcode
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rdtypes.ANY.TSIG
import dns.rrset
import dns.tsig
import pytest

KEYNAME = dns.name.from_text("key.example.")
SECRET = bytes(range(1, 33))
ALGS = [
    dns.tsig.HMAC_MD5,
    dns.tsig.HMAC_SHA1,
    dns.tsig.HMAC_SHA224,
    dns.tsig.HMAC_SHA256,
    dns.tsig.HMAC_SHA384,
    dns.tsig.HMAC_SHA512,
]
MACLEN = {dns.tsig.HMAC_MD5: 16, dns.tsig.HMAC_SHA1: 20, dns.tsig.HMAC_SHA224: 28,
          dns.tsig.HMAC_SHA256: 32, dns.tsig.HMAC_SHA384: 48, dns.tsig.HMAC_SHA512: 64}


def key_for(alg, name=KEYNAME):
    return dns.tsig.Key(name, SECRET, alg)


class Driver:
    def __init__(self, program, tmp_path):
        self.exe = str(program("dns_tsig_test"))
        self.dir = tmp_path

    def path(self, name):
        return self.dir / name

    def write(self, name, data):
        self.path(name).write_bytes(data)

    def read(self, name):
        return self.path(name).read_bytes()

    def result(self, name):
        return self.path(name + ".result").read_text().splitlines()

    def run(self, jobs):
        (self.dir / "jobs.txt").write_text("".join(j + "\n" for j in jobs))
        env = dict(os.environ, TSIG_INTEROP_DIR=str(self.dir))
        r = subprocess.run([self.exe, "--gtest_filter=Tsig.InteropDriver"], env=env,
                           capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr


@pytest.fixture
def driver(program, tmp_path):
    return Driver(program, tmp_path)


def job(name, op, alg, **kw):
    fields = {"alg": alg.to_text(), "secret": SECRET.hex()}
    fields.update({k: str(v) for k, v in kw.items()})
    return " ".join([name, op] + [f"{k}={v}" for k, v in fields.items()])


def signed_wire(msg, key, maclen=None, request_mac=b"", time_signed=None, ctx=None,
                multi=False):
    """msg rendered and signed by hand through dnspython's own digest, so that
    the MAC can be cut to any length. Returns (wire, full mac, context)."""
    wire = msg.to_wire()
    if time_signed is None:
        time_signed = int(__import__("time").time())
    rd = dns.rdtypes.ANY.TSIG.TSIG(dns.rdataclass.ANY, dns.rdatatype.TSIG, key.algorithm,
                                   time_signed, 300, b"", msg.id, 0, b"")
    dctx = dns.tsig._digest(wire, key, rd, time_signed, request_mac, ctx, multi)
    mac = dctx.sign()
    cut = mac if maclen is None else mac[:maclen]
    rdwire = rd.replace(mac=cut).to_wire()
    rr = key.name.to_wire() + struct.pack("!HHIH", dns.rdatatype.TSIG, dns.rdataclass.ANY, 0,
                                          len(rdwire)) + rdwire
    arcount = struct.unpack("!H", wire[10:12])[0] + 1
    out = wire[:10] + struct.pack("!H", arcount) + wire[12:] + rr
    return out, mac, dns.tsig._maybe_start_digest(key, mac, multi)


def our_tsig(wire, key):
    """The TSIG rdata of a message we signed and its offset (our owner name
    is never compressed), read without dnspython's checks."""
    marker = key.name.to_wire() + struct.pack("!HH", dns.rdatatype.TSIG, dns.rdataclass.ANY)
    start = wire.rindex(marker)
    p = start + len(marker) + 4
    rdlen = struct.unpack("!H", wire[p:p + 2])[0]
    rd = dns.rdata.from_wire(dns.rdataclass.ANY, dns.rdatatype.TSIG, wire, p + 2, rdlen)
    return rd, start


def check_mac_by_hand(wire, key, request_mac):
    """dnspython refuses a record with an error before its MAC; check the MAC
    of such a record with dnspython's digest directly."""
    rd, start = our_tsig(wire, key)
    arcount = struct.unpack("!H", wire[10:12])[0] - 1
    head = struct.pack("!H", rd.original_id) + wire[2:10] + struct.pack("!H", arcount)
    ctx = dns.tsig._digest(head + wire[12:start], key, rd, None, request_mac)
    ctx.verify(rd.mac)
    return rd


def unsigned_response(q, address=None):
    r = dns.message.make_response(q)
    r.keyring = None
    r.tsig = None
    if address is not None:
        r.answer.append(dns.rrset.from_text("example.", 60, "IN", "A", address))
    return r


def query(qtype="SOA"):
    return dns.message.make_query("example.", qtype, use_edns=False)


@pytest.mark.parametrize("alg", ALGS, ids=lambda a: a.to_text())
def test_queries_and_responses_both_ways(driver, alg):
    key = key_for(alg)
    ring = {KEYNAME: key}
    # dnspython asks, we check and answer, dnspython checks our answer.
    q = query()
    q.use_tsig(ring, keyname=KEYNAME, algorithm=alg)
    driver.write("q1.wire", q.to_wire())
    # We ask, dnspython checks and answers, we check its answer.
    driver.run([job("q1", "verify-query", alg), job("q2", "sign-query", alg)])
    assert driver.result("q1") == ["success 0"]
    r = dns.message.from_wire(driver.read("q1.reply"), keyring=ring, request_mac=q.mac)
    assert r.had_tsig and r.tsig_error == 0 and len(r.mac) == MACLEN[alg]

    q2 = dns.message.from_wire(driver.read("q2.wire"), keyring=ring)
    assert q2.had_tsig and len(q2.mac) == MACLEN[alg]
    r2 = dns.message.make_response(q2)
    r2.answer.append(dns.rrset.from_text("example.", 60, "IN", "A", "192.0.2.7"))
    driver.write("r2.wire", r2.to_wire())
    bad = bytearray(r2.to_wire())
    bad[14] ^= 0x20  # a letter of the question changes case: a different message
    driver.write("r2bad.wire", bytes(bad))
    driver.run([job("r2", "verify-response", alg, q="q2"),
                job("r2bad", "verify-response", alg, q="q2")])
    assert driver.result("r2") == ["success 0"]
    assert driver.result("r2bad") == ["tsig verify failure 16"]


@pytest.mark.parametrize("alg", ALGS, ids=lambda a: a.to_text())
def test_tcp_streams_both_ways(driver, alg):
    key = key_for(alg)
    ring = {KEYNAME: key}
    # Our stream of three signed messages, read by dnspython as a transfer.
    q = query("AXFR")
    q.use_tsig(ring, keyname=KEYNAME, algorithm=alg)
    driver.write("x1.wire", q.to_wire())
    driver.run([job("x1", "sign-stream", alg, n=3), job("q3", "sign-query", alg)])
    ctx = None
    for i in range(3):
        w = driver.read(f"x1.{i}.out")
        m = dns.message.from_wire(w, keyring=ring, request_mac=q.mac if i == 0 else b"",
                                  tsig_ctx=ctx, multi=True)
        assert m.had_tsig
        ctx = m.tsig_ctx
    # dnspython notices a changed message in our stream.
    ctx = None
    with pytest.raises(dns.tsig.BadSignature):
        for i in range(3):
            w = bytearray(driver.read(f"x1.{i}.out"))
            if i == 1:
                rd, start = our_tsig(bytes(w), key)
                w[start - 1] ^= 1
            m = dns.message.from_wire(bytes(w), keyring=ring,
                                      request_mac=q.mac if i == 0 else b"", tsig_ctx=ctx,
                                      multi=True)
            ctx = m.tsig_ctx

    # dnspython's stream to our request: signed, unsigned, signed.
    q3 = dns.message.from_wire(driver.read("q3.wire"), keyring=ring)
    msgs = []
    r0 = dns.message.make_response(q3)
    r0.answer.append(dns.rrset.from_text("example.", 60, "IN", "A", "192.0.2.1"))
    msgs.append(r0.to_wire(multi=True))
    ctx = r0.tsig_ctx
    w1 = unsigned_response(q3, "192.0.2.2").to_wire()
    ctx.update(w1)
    msgs.append(w1)
    r2 = dns.message.make_response(q3)
    r2.answer.append(dns.rrset.from_text("example.", 60, "IN", "A", "192.0.2.3"))
    msgs.append(r2.to_wire(multi=True, tsig_ctx=ctx))
    assert dns.message.from_wire(w1).tsig is None
    for i, w in enumerate(msgs):
        driver.write(f"s1.{i}.wire", w)
        # The same stream with the unsigned middle message changed.
        driver.write(f"s2.{i}.wire", w if i != 1 else w[:-1] + bytes([w[-1] ^ 1]))
    # And with a 1-byte MAC on the last message (a correct first byte).
    r0b, mac0, ctx3 = signed_wire(unsigned_response(q3, "192.0.2.1"), key, request_mac=q3.mac,
                                  multi=True)
    r2b = unsigned_response(q3, "192.0.2.3")
    ctx3.update(w1)
    last, _, _ = signed_wire(r2b, key, maclen=1, ctx=ctx3, multi=True)
    for i, w in enumerate([r0b, w1, last]):
        driver.write(f"s3.{i}.wire", w)
    driver.run([job("s1", "verify-stream", alg, q="q3", n=3),
                job("s2", "verify-stream", alg, q="q3", n=3),
                job("s3", "verify-stream", alg, q="q3", n=3)])
    assert driver.result("s1") == ["success 0"] * 3
    assert driver.result("s2") == ["success 0", "success 0", "tsig verify failure 16"]
    assert driver.result("s3") == ["success 0", "success 0", "FORMERR 0"]


@pytest.mark.parametrize("alg", ALGS, ids=lambda a: a.to_text())
def test_badkey_badtime_badtrunc(driver, alg):
    key = key_for(alg)
    ring = {KEYNAME: key}
    jobs = []
    # An unknown key: BADKEY, answered under a secretless key of that name.
    stranger = key_for(alg, dns.name.from_text("stranger.example."))
    qk = query()
    qk.use_tsig({stranger.name: stranger}, keyname=stranger.name, algorithm=alg)
    driver.write("badkey.wire", qk.to_wire())
    jobs.append(job("badkey", "verify-query", alg))

    # The clock at the edges of the 300-second fudge.
    t0 = 1700000000
    qt = query()
    qt.id = 4242
    wire, mac, _ = signed_wire(qt, key, time_signed=t0)
    cases = {"t+300": (t0 + 300, "success 0"), "t-300": (t0 - 300, "success 0"),
             "t+301": (t0 + 301, "clocks are unsynchronized 18"),
             "t-301": (t0 - 301, "clocks are unsynchronized 18")}
    for name, (now, _) in cases.items():
        driver.write(name + ".wire", wire)
        jobs.append(job(name, "verify-query", alg, now=now))

    # A MAC cut to half its length (at least 10 bytes): BADTRUNC unless the
    # key allows that truncation.
    half = max(10, MACLEN[alg] // 2)
    qtr = query()
    trunc, _, _ = signed_wire(qtr, key, maclen=half)
    driver.write("trunc-full.wire", trunc)
    driver.write("trunc-allowed.wire", trunc)
    jobs.append(job("trunc-full", "verify-query", alg))
    jobs.append(job("trunc-allowed", "verify-query", alg, bits=half * 8))

    # 1-byte MACs, on a query.
    q1 = query()
    one, _, _ = signed_wire(q1, key, maclen=1)
    driver.write("onebyte.wire", one)
    jobs.append(job("onebyte", "verify-query", alg))
    jobs.append(job("qr", "sign-query", alg))
    driver.run(jobs)

    assert driver.result("badkey") == ["tsig verify failure 17"]
    with pytest.raises(dns.tsig.PeerBadKey):
        dns.message.from_wire(driver.read("badkey.reply"), keyring={stranger.name: stranger},
                              request_mac=qk.mac)
    rd, _ = our_tsig(driver.read("badkey.reply"), stranger)
    assert rd.error == dns.rcode.BADKEY and rd.mac == b""

    for name, (now, expect) in cases.items():
        assert driver.result(name) == [expect], name
    # The BADTIME answer: the request's time, the server's in the other data,
    # under a MAC that covers both.
    reply = driver.read("t+301.reply")
    with pytest.raises(dns.tsig.PeerBadTime):
        dns.message.from_wire(reply, keyring=ring, request_mac=mac)
    rd = check_mac_by_hand(reply, key, mac)
    assert rd.error == dns.rcode.BADTIME and rd.time_signed == t0
    assert rd.other == struct.pack("!HI", 0, t0 + 301)
    forged = bytearray(reply)
    forged[-1] ^= 1
    with pytest.raises(dns.tsig.BadSignature):
        check_mac_by_hand(bytes(forged), key, mac)

    assert driver.result("trunc-full") == ["tsig verify failure 22"]
    with pytest.raises(dns.tsig.PeerBadTruncation):
        dns.message.from_wire(driver.read("trunc-full.reply"), keyring=ring,
                              request_mac=trunc[-(6 + half):-6])
    assert driver.result("trunc-allowed") == ["success 0"]
    assert driver.result("onebyte") == ["FORMERR 0"]

    # A 1-byte MAC on the response to our query.
    qr = dns.message.from_wire(driver.read("qr.wire"), keyring=ring)
    rr = unsigned_response(qr)
    onebyte_resp, _, _ = signed_wire(rr, key, maclen=1, request_mac=qr.mac)
    driver.write("rr.wire", onebyte_resp)
    driver.run([job("rr", "verify-response", alg, q="qr")])
    assert driver.result("rr") == ["FORMERR 0"]
