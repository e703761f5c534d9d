"""Zone transfers in, driven through the PeersDriver case of
dns_zone_peers_test: knotd and nsd as primaries (AXFR, then IXFR from
knot's journal after a knotc transaction; nsd's answer to IXFR taken as a
full transfer), signed with HMAC-SHA256, a wrong secret and a configured
but missing key failing; and a dnspython primary that sends faults, each
of which leaves the zone as it was (or at the last committed serial) with
one log line naming zone, primary and reason.
"""
import base64
import os
import shutil
import socket
import struct
import subprocess
import threading

import dns.flags
import dns.message
import dns.name
import dns.query
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import dns.rrset
import dns.tsigkeyring
import dns.zone
import pytest

from conftest import build_dir
from peers import nsd_server, wait_serial
from daemon_harness import free_port

SECRET = bytes(range(1, 33))
WRONG = bytes(range(2, 34))
KEYNAME = "xfr.example."
ORIGIN = "example.test."


def zone_text(serial, extra=""):
    return f"""$ORIGIN example.test.
$TTL 3600
@       IN SOA  ns1.example.test. hostmaster.example.test. {serial} 7200 3600 1209600 300
        IN NS   ns1.example.test.
ns1     IN A    192.0.2.53
www     IN A    192.0.2.80
mail    IN MX   10 www.example.test.
{extra}"""


def keyring(secret=SECRET):
    return dns.tsigkeyring.from_text({KEYNAME: ("hmac-sha256", base64.b64encode(secret).decode())})


class Driver:
    def __init__(self, tmp):
        binary = build_dir() / "lib" / "dns" / "dns_zone_peers_test"
        if not binary.is_file():
            pytest.fail(f"dns_zone_peers_test is not built in {build_dir()}")
        env = dict(os.environ, TARN_ZONE_PEERS_DRIVER="1")
        self.log = tmp / "driver.log"
        self.err = open(self.log, "w")
        self.proc = subprocess.Popen([str(binary), "--gtest_filter=PeersDriver.Driver"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.err, text=True, env=env)

    def ask(self, line, prefix):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        while True:
            out = self.proc.stdout.readline()
            assert out, "driver ended: " + self.log.read_text()[-4000:]
            if out.startswith(prefix):
                return out

    def xfr(self):
        """One transfer: its fields and the log lines it wrote."""
        mark = self.log.stat().st_size
        line = self.ask("xfr", "XFR")
        self.err.flush()
        text = self.log.read_text()[mark:]
        return dict(kv.split("=", 1) for kv in line.split()[1:]), text

    def close(self):
        self.proc.stdin.write("quit\n")
        self.proc.stdin.flush()
        out, _ = self.proc.communicate(timeout=120)
        self.err.close()
        log = self.log.read_text()
        assert self.proc.returncode == 0, out[-4000:] + log[-4000:]
        for bad in ("AddressSanitizer", "runtime error:", "REQUIRE(", "INSIST("):
            assert bad not in log, log[-4000:]


@pytest.fixture
def driver(tmp_path):
    d = Driver(tmp_path)
    yield d
    d.close()


def key_arg(secret=SECRET):
    return f"key={KEYNAME}:hmac-sha256:{secret.hex()}"


def same_zone(dumpfile, port):
    ours = dns.zone.from_file(dumpfile, origin=ORIGIN, relativize=False)
    xfr = dns.query.xfr("127.0.0.1", ORIGIN, port=port, keyring=keyring(),
                        keyname=KEYNAME, relativize=False)
    theirs = dns.zone.from_xfr(xfr, relativize=False)
    return ours == theirs


# ---- knotd and nsd as primaries ----

class Knot:
    def __init__(self, path, tmp, port):
        self.tmp, self.port = tmp, port
        self.log = tmp / "knot.log"
        self.sock = tmp / "knot.sock"
        (tmp / "db").mkdir()
        secret = base64.b64encode(SECRET).decode()
        (tmp / "knot.conf").write_text(f"""server:
    rundir: "{tmp}"
    listen: 127.0.0.1@{port}
control:
    listen: "{self.sock}"
database:
    storage: "{tmp}/db"
log:
  - target: stderr
    any: info
key:
  - id: {KEYNAME}
    algorithm: hmac-sha256
    secret: {secret}
acl:
  - id: signed
    address: 127.0.0.1
    key: {KEYNAME}
    action: [query, transfer]
  - id: plain
    address: 127.0.0.1
    action: [query, transfer]
zone:
  - domain: example.test
    file: "{tmp}/example.test.zone"
    storage: "{tmp}"
    zonefile-sync: -1
    journal-content: changes
    acl: [signed, plain]
""")
        self.proc = subprocess.Popen([path, "-c", str(tmp / "knot.conf")],
                                     stdout=subprocess.DEVNULL, stderr=open(self.log, "a"))

    def knotc(self, *args):
        run = subprocess.run([shutil.which("knotc", path="/usr/sbin:/usr/bin"), "-s",
                              str(self.sock), *args], capture_output=True, text=True, timeout=30)
        assert run.returncode == 0, run.stdout + run.stderr


class Nsd:
    def __init__(self, path, tmp, port):
        self.tmp, self.port = tmp, port
        self.log = tmp / "nsd.log"
        (tmp / "nsd.conf").write_text(f"""{nsd_server(tmp, port)}key:
    name: {KEYNAME}
    algorithm: hmac-sha256
    secret: "{base64.b64encode(SECRET).decode()}"
zone:
    name: example.test
    zonefile: "{tmp}/example.test.zone"
    provide-xfr: 127.0.0.1 {KEYNAME}
""")
        self.proc = subprocess.Popen([path, "-d", "-c", str(tmp / "nsd.conf")],
                                     stdout=subprocess.DEVNULL, stderr=open(self.log, "a"))


def start(kind, tmp_path):
    binary = {"knot": "knotd", "nsd": "nsd"}[kind]
    path = shutil.which(binary, path=os.environ.get("PATH", "") + ":/usr/sbin")
    if path is None:
        pytest.skip(f"{binary} is not installed")
    sdir = tmp_path / kind
    sdir.mkdir()
    (sdir / "example.test.zone").write_text(zone_text(2024010101))
    port = free_port()
    server = (Knot if kind == "knot" else Nsd)(path, sdir, port)
    wait_serial(server.proc, port, 2024010101, server.log)
    return server


def stop(server):
    server.proc.terminate()
    server.proc.wait(timeout=30)


def test_axfr_then_ixfr_from_knot_signed(driver, tmp_path):
    knot = start("knot", tmp_path)
    try:
        driver.ask(f"xfrzone {knot.port} 0 {key_arg()}", "OK")
        r, log = driver.xfr()
        assert r["result"] == "success" and r["serial"] == "2024010101", (r, log)
        assert r["kind"] == "full", r
        assert f"transferred serial 2024010101: TSIG '{KEYNAME[:-1]}'" in log, log
        assert same_zone(r["dump"], knot.port)

        # One knot transaction: served to us as one IXFR sequence, one
        # journal transaction, the zone equal to knot's again.
        knot.knotc("zone-begin", "example.test")
        knot.knotc("zone-set", "example.test", "new.example.test.", "3600", "A", "192.0.2.99")
        knot.knotc("zone-unset", "example.test", "mail.example.test.", "MX")
        knot.knotc("zone-commit", "example.test")
        wait_serial(knot.proc, knot.port, 2024010102, knot.log)
        r, log = driver.xfr()
        assert r["result"] == "success" and r["serial"] == "2024010102", (r, log)
        assert r["kind"] == "ixfr" and r["journal"] == "2024010102", r
        assert same_zone(r["dump"], knot.port)

        # Nothing newer: up to date, no error line.
        r, log = driver.xfr()
        assert r["result"] == "up_to_date" and r["serial"] == "2024010102", (r, log)
        assert "failed while receiving" not in log, log
    finally:
        stop(knot)


def test_nsd_answers_ixfr_in_full(driver, tmp_path):
    nsd = start("nsd", tmp_path)
    try:
        driver.ask(f"xfrzone {nsd.port} 0 {key_arg()}", "OK")
        r, log = driver.xfr()
        assert r["result"] == "success" and r["serial"] == "2024010101", (r, log)
        assert same_zone(r["dump"], nsd.port)
        (nsd.tmp / "example.test.zone").write_text(zone_text(2024010105, "extra IN A 192.0.2.7\n"))
        nsd.proc.send_signal(1)  # SIGHUP: reload the zone file
        wait_serial(nsd.proc, nsd.port, 2024010105, nsd.log)
        r, log = driver.xfr()
        assert r["result"] == "success" and r["serial"] == "2024010105", (r, log)
        assert r["kind"] == "full", r
        assert same_zone(r["dump"], nsd.port)
    finally:
        stop(nsd)


@pytest.mark.parametrize("kind", ["knot", "nsd"])
def test_key_faults_fail_the_attempt(driver, tmp_path, kind):
    server = start(kind, tmp_path)
    try:
        # A wrong secret: the primary's answer does not verify.
        driver.ask(f"xfrzone {server.port} 0 {key_arg(WRONG)}", "OK")
        r, log = driver.xfr()
        assert r["result"] != "success" and r["serial"] == "0", (r, log)
        assert f"transfer of '{ORIGIN[:-1]}/IN' from 127.0.0.1#{server.port}" in log, log
        # A key named for the primary but not to be found: the attempt
        # fails, even though knot would hand the zone out unsigned.
        driver.ask(f"xfrzone {server.port} 0 missing={KEYNAME}", "OK")
        r, log = driver.xfr()
        assert r["result"] == "not_found" and r["serial"] == "0", (r, log)
        assert "could not get TSIG key" in log, log
    finally:
        stop(server)


# ---- A primary that sends faults ----

def full_zone(serial, extra=()):
    z = dns.zone.from_text(zone_text(serial), origin=ORIGIN, relativize=False)
    soa = z.find_rrset(ORIGIN, "SOA")
    rrsets = [soa]
    for name, node in z.nodes.items():
        for rds in node.rdatasets:
            if rds.rdtype != dns.rdatatype.SOA:
                rrsets.append(dns.rrset.from_rdata_list(name, rds.ttl, list(rds)))
    return rrsets + list(extra) + [soa]


def soa(serial):
    # The driver's zone has this SOA: a deletion must name it exactly.
    return dns.rrset.from_text(ORIGIN, 300, "IN", "SOA",
                               f"ns1.{ORIGIN} hostmaster.{ORIGIN} {serial} 3600 900 604800 300")


def a(name, addr):
    return dns.rrset.from_text(name + "." + ORIGIN, 3600, "IN", "A", addr)


def reply(q, rrsets=(), rcode=0, qid=None):
    r = dns.message.make_response(q)
    r.tsig = None  # this primary never signs its answers, signed request or not
    r.flags |= dns.flags.AA
    r.set_rcode(rcode)
    r.answer = list(rrsets)
    wire = r.to_wire()
    if qid is not None:
        wire = struct.pack("!H", qid) + wire[2:]
    return wire


class FaultyPrimary:
    """Serves each request with what `scenario(query)` returns: a list of
    wire messages to send, then the connection is closed when the list
    ends in None."""

    def __init__(self, scenario):
        self.scenario = scenario
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.stop = threading.Event()
        self.queries = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            with conn:
                conn.settimeout(10)
                try:
                    while True:
                        head = conn.recv(2)
                        if len(head) < 2:
                            break
                        (n,) = struct.unpack("!H", head)
                        data = b""
                        while len(data) < n:
                            chunk = conn.recv(n - len(data))
                            if not chunk:
                                break
                            data += chunk
                        # A signed request is verified like any secondary's
                        # (the scenario decides what the answer is).
                        q = dns.message.from_wire(data, keyring=keyring())
                        self.queries.append(q.question[0].rdtype)
                        out = self.scenario(q)
                        for m in out:
                            if m is None:
                                raise ConnectionAbortedError
                            conn.sendall(struct.pack("!H", len(m)) + m)
                except (OSError, ConnectionAbortedError):
                    pass

    def close(self):
        self.stop.set()
        self.thread.join(timeout=10)
        self.sock.close()


def by_type(ixfr=None, soa_q=None, axfr=None):
    def scenario(q):
        t = q.question[0].rdtype
        f = {dns.rdatatype.IXFR: ixfr, dns.rdatatype.SOA: soa_q, dns.rdatatype.AXFR: axfr}[t]
        return f(q) if f else [reply(q, rcode=dns.rcode.REFUSED)]
    return scenario


OLD = 2024010101
HALF = 2 ** 31

FAULTS = [
    # name, scenario, result, serial afterwards, a reason in the log
    ("refused", by_type(), "REFUSED", OLD, "REFUSED"),
    ("notimp to ixfr, then soa and axfr",
     by_type(ixfr=lambda q: [reply(q, rcode=dns.rcode.NOTIMP)],
             soa_q=lambda q: [reply(q, [soa(OLD + 4)])],
             axfr=lambda q: [reply(q, full_zone(OLD + 4))]),
     "success", OLD + 4, None),
    ("wrong ids",
     by_type(ixfr=lambda q: [reply(q, full_zone(OLD + 4), qid=q.id ^ 1)],
             soa_q=lambda q: [reply(q, [soa(OLD + 4)], qid=q.id ^ 1)]),
     "unexpected_message_id", OLD, "unexpected message id"),
    ("first record not an soa",
     by_type(ixfr=lambda q: [reply(q, [a("www", "192.0.2.66")] + full_zone(OLD + 4))]),
     "FORMERR", OLD, "first RR in zone transfer must be SOA"),
    ("a record of another class",
     # The parser takes a DNSKEY of another class; the transfer must not.
     by_type(ixfr=lambda q: [reply(q, full_zone(OLD + 4, [dns.rrset.from_text(
         ORIGIN, 300, "CH", "DNSKEY", "256 3 8 AwEAAQ==")]))]),
     "FORMERR", OLD, "record of class CH"),
    ("data after the end",
     by_type(ixfr=lambda q: [reply(q, full_zone(OLD + 4) + [a("evil", "192.0.2.66")])]),
     "extra_input_data", OLD, "extra input data"),
    ("random bytes",
     by_type(ixfr=lambda q: [os.urandom(200)], soa_q=lambda q: [os.urandom(200)]),
     None, OLD, "failed while receiving responses"),
    ("cut mid axfr",
     by_type(ixfr=lambda q: [reply(q, full_zone(OLD + 4)[:3]), None]),
     None, OLD, "failed while receiving responses"),
    ("cut mid ixfr: the committed sequence stays",
     by_type(ixfr=lambda q: [reply(q, [soa(OLD + 2), soa(OLD), soa(OLD + 1), a("n1", "192.0.2.1"),
                                       soa(OLD + 1), soa(OLD + 2), a("n2", "192.0.2.2")]), None]),
     "IXFR_failed", OLD + 1, "failed while receiving responses"),
    ("out of sync serials",
     by_type(ixfr=lambda q: [reply(q, [soa(OLD + 2), soa(OLD), soa(OLD + 1), a("n1", "192.0.2.1"),
                                       soa(OLD + 7)])]),
     "IXFR_failed", OLD, "IXFR out of sync"),
    ("serial 2^31 ahead is not newer",
     by_type(ixfr=lambda q: [reply(q, [soa((OLD + HALF) % 2 ** 32)])]),
     "up_to_date", OLD, None),
]


@pytest.mark.parametrize("name,scenario,result,after,reason", FAULTS, ids=[f[0] for f in FAULTS])
def test_faults_leave_the_zone_serving(driver, name, scenario, result, after, reason):
    primary = FaultyPrimary(scenario)
    try:
        driver.ask(f"xfrzone {primary.port} {OLD}", "OK")
        r, log = driver.xfr()
        if result is not None:
            assert r["result"] == result, (r, log)
        else:
            assert r["result"] not in ("success", "up_to_date"), (r, log)
        assert r["serial"] == str(after), (r, log)
        if after not in (OLD, OLD + 4):
            # Incremental: the journal ends at the last committed serial.
            assert r["journal"] == str(after), r
        if reason is not None:
            # One error line names the zone, the primary and the reason.
            lines = [ln for ln in log.splitlines()
                     if f"transfer of '{ORIGIN[:-1]}/IN' from 127.0.0.1#{primary.port}" in ln
                     and "failed while receiving responses" in ln]
            assert len(lines) == 1, log
            assert reason in log, log
        if after == OLD:
            assert "192.0.2.66" not in open(r["dump"]).read()
    finally:
        primary.close()


def test_an_unsigned_answer_to_a_signed_request_fails(driver):
    primary = FaultyPrimary(by_type(ixfr=lambda q: [reply(q, full_zone(OLD + 4))],
                                    soa_q=lambda q: [reply(q, [soa(OLD + 4)])],
                                    axfr=lambda q: [reply(q, full_zone(OLD + 4))]))
    try:
        driver.ask(f"xfrzone {primary.port} {OLD} {key_arg()}", "OK")
        r, log = driver.xfr()
        # The primary got the signed request and answered it, unsigned.
        assert primary.queries, (r, log)
        assert r["result"] == "expected_a_TSIG_or_SIG(0)", (r, log)
        assert r["serial"] == str(OLD), (r, log)
    finally:
        primary.close()
