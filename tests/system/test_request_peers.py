"""Requests against independent servers on loopback.

knotd and nsd serve a zone with a TSIG key: UDP requests are answered; a
query rendered over 512 bytes goes over TCP by itself; an answer too big
for UDP comes back truncated and the whole of it comes over TCP when the
caller asks again with the TCP option; TSIG-signed SOA queries are
verified and signed back by both, and a wrong secret gets the peer's TSIG
error. A dnspython responder that answers only the N-th copy of a query
shows the resend counts (never times), refuses to sign (an unsigned answer
to a signed query is refused) and records the source port of each query.

The C++ side is the Request.Driver case of dns_request_test.
"""
import base64
import os
import re
import shutil
import socket
import struct
import subprocess
import threading
import time

import dns.message
import dns.rcode
import dns.rdatatype
import pytest

from conftest import build_dir
from peers import nsd_server
from daemon_harness import free_port

SECRET = bytes(range(1, 33))
WRONG = bytes(range(2, 34))
KEYNAME = "tkey.example."

ZONE = """$ORIGIN example.test.
$TTL 3600
@       IN SOA  ns1.example.test. hostmaster.example.test. 2024010101 7200 3600 1209600 300
        IN NS   ns1.example.test.
ns1     IN A    192.0.2.53
"""
# An rrset whose answer is far over 512 bytes.
for i in range(40):
    ZONE += f'big IN TXT "record {i:02d} {"x" * 60}"\n'


def wait_until_serving(proc, port, log):
    q = dns.message.make_query("example.test.", "SOA").to_wire()
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            pytest.fail(f"server exited: {log.read_text() if log.exists() else ''}")
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.settimeout(0.5)
                s.sendto(q, ("127.0.0.1", port))
                r = dns.message.from_wire(s.recvfrom(65535)[0])
                if r.rcode() == 0 and r.answer:
                    return
        except (OSError, dns.exception.DNSException):
            pass
    pytest.fail("server did not start serving")


def start_nsd(path, tmp, port):
    conf = tmp / "nsd.conf"
    conf.write_text(f"""{nsd_server(tmp, port)}key:
    name: {KEYNAME}
    algorithm: hmac-sha256
    secret: "{base64.b64encode(SECRET).decode()}"
zone:
    name: example.test
    zonefile: "{tmp}/example.test.zone"
""")
    return subprocess.Popen([path, "-d", "-c", str(conf)], stdout=subprocess.DEVNULL,
                            stderr=open(tmp / "nsd.log", "a")), tmp / "nsd.log"


def start_knot(path, tmp, port):
    conf = tmp / "knot.conf"
    (tmp / "db").mkdir()
    conf.write_text(f"""server:
    rundir: "{tmp}"
    listen: 127.0.0.1@{port}
database:
    storage: "{tmp}/db"
log:
  - target: stderr
    any: info
key:
  - id: {KEYNAME}
    algorithm: hmac-sha256
    secret: {base64.b64encode(SECRET).decode()}
acl:
  - id: signed
    address: 127.0.0.1
    key: {KEYNAME}
    action: query
  - id: plain
    address: 127.0.0.1
    action: query
zone:
  - domain: example.test
    file: "{tmp}/example.test.zone"
    storage: "{tmp}"
    acl: [signed, plain]
""")
    return subprocess.Popen([path, "-c", str(conf)], stdout=subprocess.DEVNULL,
                            stderr=open(tmp / "knot.log", "a")), tmp / "knot.log"


SERVERS = {"nsd": ("nsd", start_nsd), "knot": ("knotd", start_knot)}


def drive(tmp, lines, timeout=200):
    """Runs the script through the driver; one dict per line."""
    binary = build_dir() / "lib" / "dns" / "dns_request_test"
    if not binary.is_file():
        pytest.fail(f"dns_request_test is not built in {build_dir()}")
    script = tmp / "requests.script"
    script.write_text("\n".join(lines) + "\n")
    env = dict(os.environ, TARN_REQUEST_SCRIPT=str(script))
    run = subprocess.run([str(binary), "--gtest_filter=Request.Driver"], env=env,
                         capture_output=True, text=True, timeout=timeout)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-4000:]
    assert "SKIPPED" not in run.stdout
    out = []
    for line in run.stdout.splitlines():
        if line.startswith("REQ "):
            out.append(dict(kv.split("=", 1) for kv in line[4:].split()))
    assert len(out) == len(lines), run.stdout
    return out


@pytest.fixture(params=sorted(SERVERS))
def peer(request, tmp_path):
    binary, start = SERVERS[request.param]
    path = shutil.which(binary, path=os.environ.get("PATH", "") + ":/usr/sbin")
    if path is None:
        pytest.skip(f"{binary} is not installed")
    sdir = tmp_path / request.param
    sdir.mkdir()
    (sdir / "example.test.zone").write_text(ZONE)
    port = free_port()
    proc, log = start(path, sdir, port)
    try:
        wait_until_serving(proc, port, log)
        yield request.param, port
    finally:
        proc.terminate()
        proc.wait(timeout=30)


def test_requests_to_authoritative_peers(tmp_path, peer):
    name, port = peer
    key = f"key={KEYNAME}:hmac-sha256:{SECRET.hex()}"
    wrong = f"key={KEYNAME}:hmac-sha256:{WRONG.hex()}"
    base = f"query 127.0.0.1 {port}"
    r = drive(tmp_path, [
        f"{base} example.test. SOA",
        f"{base} example.test. SOA txt=600",       # rendered over 512: TCP by itself
        f"{base} big.example.test. TXT",           # answer too big for UDP: TC
        f"{base} big.example.test. TXT tcp",       # asked again over TCP: all of it
        f"{base} example.test. SOA {key}",
        f"{base} example.test. SOA tcp {key}",
        f"{base} example.test. SOA {wrong}",
    ])
    soa, padded, trunc, full, signed, signed_tcp, bad = r
    assert soa["result"] == "success" and soa["tcp"] == "0"
    assert soa["parse"] == "success" and soa["rcode"] == "0" and soa["an"] == "1"

    assert padded["result"] == "success" and padded["tcp"] == "1", padded

    assert trunc["result"] == "success" and trunc["tcp"] == "0"
    assert trunc["tc"] == "1"
    assert full["result"] == "success" and full["tcp"] == "1"
    assert full["tc"] == "0" and full["an"] == "40", full

    for s in (signed, signed_tcp):
        assert s["result"] == "success"
        assert s["parse"] == "success", f"{name}: {s}"  # verified against the query's TSIG
        assert s["rcode"] == "0" and s["an"] == "1" and s["tsigstatus"] == "0"

    # A wrong secret: the peer says NOTAUTH with an error in its (unsigned)
    # TSIG record, and the answer does not pass as verified.
    assert bad["result"] == "success"
    assert bad["parse"] == "tsig_indicates_error", bad
    assert bad["rcode"] == str(dns.rcode.NOTAUTH), bad


class NthResponder:
    """Answers over UDP only the n-th copy of each query id (0: never);
    records the source port and id of every datagram."""

    def __init__(self, nth, host="127.0.0.1"):
        self.nth = nth
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]
        self.seen = []
        self.lock = threading.Lock()
        self.stop = False
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        counts = {}
        while not self.stop:
            try:
                data, addr = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            if len(data) < 12:
                continue
            (qid,) = struct.unpack("!H", data[:2])
            with self.lock:
                self.seen.append((addr[1], qid))
            counts[qid] = counts.get(qid, 0) + 1
            if self.nth and counts[qid] == self.nth:
                r = dns.message.make_response(self.question_only(data))
                self.sock.sendto(r.to_wire(), addr)

    @staticmethod
    def question_only(data):
        """The query without its additional records (a TSIG among them):
        the answer is made unsigned whatever the query carried."""
        hdr = bytearray(data[:12])
        off = 12
        while data[off] != 0:
            off += data[off] + 1
        off += 5
        hdr[6:12] = bytes(6)
        return dns.message.from_wire(bytes(hdr) + data[12:off])

    def close(self):
        self.stop = True
        self.thread.join()
        self.sock.close()


@pytest.mark.parametrize("args,nth,sends,result", [
    ("timeout=30 udpretries=2", 3, 3, "success"),      # interval 10: sends at 0, 10, 20
    ("via2 timeout=15 udptimeout=5", 3, 3, "success"),  # 3 retries: sends at 0, 5, 10
    ("timeout=3 udpretries=5", 0, 3, "timed_out"),     # interval raised to 1
    ("timeout=4 udptimeout=2", 0, 1, "timed_out"),     # no retries: the first tick ends it
])
def test_resend_counts(tmp_path, args, nth, sends, result):
    resp = NthResponder(nth)
    try:
        (r,) = drive(tmp_path, [f"query 127.0.0.1 {resp.port} example.test. SOA {args}"])
    finally:
        resp.close()
    assert r["result"] == result, r
    ids = {qid for _, qid in resp.seen}
    assert ids == {int(r["id"])}
    assert len(resp.seen) == sends


def test_unsigned_answer_to_signed_query_is_refused(tmp_path):
    resp = NthResponder(1)
    try:
        (r,) = drive(tmp_path, [
            f"query 127.0.0.1 {resp.port} example.test. SOA key={KEYNAME}:hmac-sha256:{SECRET.hex()}"])
    finally:
        resp.close()
    assert r["result"] == "success"
    assert r["parse"] == "expected_a_TSIG_or_SIG(0)", r


@pytest.mark.parametrize("host", ["127.0.0.1", "::1"])
def test_requests_without_a_source_port_change_port_every_time(tmp_path, host):
    resp = NthResponder(1, host)
    try:
        lines = [f"query {host} {resp.port} example.test. SOA"] * 6
        lines += [f"query {host} {resp.port} example.test. SOA src={host}#0"] * 6
        out = drive(tmp_path, lines)
    finally:
        resp.close()
    assert all(o["result"] == "success" for o in out), out
    ports = [p for p, _ in resp.seen]
    assert len(ports) == 12
    for a, b in zip(ports, ports[1:]):
        assert a != b, ports
