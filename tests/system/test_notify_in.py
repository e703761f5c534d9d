"""Incoming NOTIFY. knotd is the primary of our secondary zone: its NOTIFY
after a change starts our refresh at once (the SOA's refresh time is an
hour). Hand-made NOTIFY messages from dnspython get FORMERR for a bad
question, NOTAUTH for names we do not serve as a zone, REFUSED from a
sender that is not the zone's primary, and NOERROR with AA otherwise."""
import base64
import shutil
import subprocess

import dns.flags
import dns.message
import dns.opcode
import dns.query
import dns.rcode
import dns.tsigkeyring
import pytest

from conftest import build_dir
from daemon_harness import Daemon, base_options, free_port
from waits import until

KNOTD = shutil.which("knotd", path="/usr/sbin:/usr/bin")
KNOTC = shutil.which("knotc", path="/usr/sbin:/usr/bin")
SECRET = base64.b64encode(bytes(range(7, 39))).decode()


def zone_text(origin, serial):
    return f"""$ORIGIN {origin}
$TTL 300
@ SOA ns1 hostmaster {serial} 3600 600 86400 300
@ NS ns1
ns1 A 192.0.2.1
v{serial} A 192.0.2.{serial}
"""


def serial_of(port, zone):
    try:
        r = dns.query.udp(dns.message.make_query(zone, "SOA"), "127.0.0.1", port=port,
                          timeout=1)
    except Exception:  # noqa: BLE001 - not answering yet
        return None
    return r.answer[0][0].serial if r.rcode() == dns.rcode.NOERROR and r.answer else None


class Knot:
    def __init__(self, tmp, port, notify_port):
        self.tmp, self.port = tmp, port
        self.sock = tmp / "knot.sock"
        self.zonefile = tmp / "knot.zone"
        self.zonefile.write_text(zone_text("sec.test.", 1))
        (tmp / "kdb").mkdir()
        conf = tmp / "knot.conf"
        conf.write_text(f"""server:
    rundir: "{tmp}"
    listen: 127.0.0.1@{port}
control:
    listen: "{self.sock}"
database:
    storage: "{tmp}/kdb"
remote:
  - id: ours
    address: 127.0.0.1@{notify_port}
acl:
  - id: plain
    address: 127.0.0.1
    action: transfer
zone:
  - domain: sec.test
    file: "{self.zonefile}"
    storage: "{tmp}"
    zonefile-sync: -1
    notify: ours
    acl: plain
""")
        self.log = tmp / "knot.log"
        self.proc = subprocess.Popen([KNOTD, "-c", str(conf)], stdout=subprocess.DEVNULL,
                                     stderr=open(self.log, "a"))
        assert until(lambda: serial_of(port, "sec.test.") == 1, 60), self.log.read_text()

    def publish(self, serial):
        self.zonefile.write_text(zone_text("sec.test.", serial))
        run = subprocess.run([KNOTC, "-s", str(self.sock), "zone-reload", "sec.test"],
                             capture_output=True, text=True, timeout=60)
        assert run.returncode == 0, run.stdout + run.stderr

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    if KNOTD is None:
        pytest.skip("knotd is not installed")
    tmp = tmp_path_factory.mktemp("notify")
    port, knot_port = free_port(), free_port()
    knot = Knot(tmp, knot_port, port)
    (tmp / "example.zone").write_text(zone_text("example.test.", 5))
    conf = f"""options {{ {base_options(tmp, port)} notify no; }};
key "n." {{ algorithm hmac-sha256; secret "{SECRET}"; }};
zone "example.test" {{ type master; file "example.zone"; }};
zone "sec.test" {{ type slave; file "sec.bk"; masters {{ 127.0.0.1 port {knot_port}; }}; }};
"""
    d = Daemon(build_dir() / "bin" / "tarnsrv" / "tarnsrv", tmp, conf, port).start()
    assert until(lambda: serial_of(port, "sec.test.") == 1, 60), d.text()
    yield d, knot
    try:
        assert d.stop() == 0
    finally:
        knot.stop()


def notify(port, question, source="127.0.0.1", keyring=None):
    q = dns.message.make_query("example.test.", "SOA")
    q.set_opcode(dns.opcode.NOTIFY)
    q.flags &= ~dns.flags.RD
    q.question = [dns.message.make_query(n, t).question[0] for n, t in question]
    if keyring is not None:
        q.use_tsig(keyring, keyname="n.")
    r = dns.query.udp(q, "127.0.0.1", port=port, timeout=5, source=source)
    return dns.rcode.to_text(r.rcode()), bool(r.flags & dns.flags.AA), r


@pytest.mark.parametrize("question,source,rcode,aa", [
    ([], "127.0.0.1", "FORMERR", False),
    ([("example.test.", "SOA"), ("sec.test.", "SOA")], "127.0.0.1", "FORMERR", False),
    ([("example.test.", "A")], "127.0.0.1", "FORMERR", False),
    ([("ns1.example.test.", "SOA")], "127.0.0.1", "NOTAUTH", False),
    ([("other.test.", "SOA")], "127.0.0.1", "NOTAUTH", False),
    ([("sec.test.", "SOA")], "127.0.0.2", "REFUSED", False),  # not the zone's primary
    ([("sec.test.", "SOA")], "127.0.0.1", "NOERROR", True),
    ([("example.test.", "SOA")], "127.0.0.1", "NOERROR", True),  # a master ignores it
])
def test_notify_answers(servers, question, source, rcode, aa):
    d, _ = servers
    got, got_aa, r = notify(d.port, question, source)
    assert (got, got_aa) == (rcode, aa)
    assert r.opcode() == dns.opcode.NOTIFY and r.id
    if len(question) == 1:
        assert [(q.name.to_text(), q.rdtype) for q in r.question] == \
               [(question[0][0], dns.message.make_query(*question[0]).question[0].rdtype)]


def test_notify_log_names_the_question_and_the_key(servers):
    d, _ = servers
    ring = dns.tsigkeyring.from_text({"n.": ("hmac-sha256", SECRET)})
    assert notify(d.port, [("example.test.", "SOA")], keyring=ring)[:2] == ("NOERROR", True)
    assert until(lambda: "received notify for zone 'example.test': TSIG 'n'" in d.text(), 10), \
        d.text()[-2000:]
    notify(d.port, [("www.example.test.", "SOA")])
    assert until(lambda: "received notify for zone 'www.example.test': not authoritative"
                 in d.text(), 10)
    notify(d.port, [("example.test.", "A")])
    assert until(lambda: "notify question section contains no SOA" in d.text(), 10)


def test_primary_notify_starts_our_refresh(servers):
    d, knot = servers
    line = "received notify for zone 'sec.test'"
    before = d.text().count(line)
    knot.publish(2)
    # The refresh timer is an hour away: only the NOTIFY brings serial 2.
    assert until(lambda: serial_of(d.port, "sec.test.") == 2, 60), d.text()[-3000:]
    assert d.text().count(line) > before
    r = dns.query.udp(dns.message.make_query("v2.sec.test.", "A"), "127.0.0.1", port=d.port,
                      timeout=5)
    assert r.answer and r.answer[0][0].address == "192.0.2.2"
