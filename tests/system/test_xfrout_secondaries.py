"""knotd and nsd as secondaries of tarnsrv, unsigned and with TSIG (the
transfers are signed; our NOTIFY, only a hint to look, is not).

Our primary's zone changes by reloading a changed file with
ixfr-from-differences, so each change lands in its journal; our NOTIFY then
brings both secondaries to the new serial by IXFR. After a restart without
the journal, the journal lacks their serial and they get the whole zone.
After every step each secondary serves exactly our zone, compared as record
sets."""
import base64
import shutil
import signal
import subprocess

import dns.message
import dns.query
import dns.rcode
import dns.rdatatype
import dns.tsigkeyring
import pytest

from conftest import build_dir
from daemon_harness import Daemon, base_options, free_port
from peers import nsd_server
from waits import until

KNOTD = shutil.which("knotd", path="/usr/sbin:/usr/bin")
NSD = shutil.which("nsd", path="/usr/sbin:/usr/bin")
SECRET = base64.b64encode(bytes(range(40, 72))).decode()
ORIGIN = "sec.test."


def zone_text(serial):
    lines = [f"$ORIGIN {ORIGIN}", "$TTL 300",
             f"@ SOA ns1 hostmaster {serial} 3600 600 86400 300", "@ NS ns1",
             "ns1 A 192.0.2.1", f"serial{serial} TXT \"version {serial}\""]
    # names come and go with the serial; some stay throughout
    lines += [f"h{i} A 10.0.{i // 250}.{i % 250}" for i in range(serial * 50, serial * 50 + 400)]
    lines += [f"mx{serial % 3} MX 10 ns1", "stay AAAA 2001:db8::1"]
    return "\n".join(lines) + "\n"


def axfr_set(port, keyring=None):
    msgs = dns.query.xfr("127.0.0.1", ORIGIN, port=port, timeout=10, lifetime=60,
                         relativize=False, keyring=keyring,
                         keyname="xfr." if keyring else None)
    return {(r.name.to_text(), r.ttl, dns.rdatatype.to_text(r.rdtype), rd.to_text())
            for m in msgs for r in m.answer for rd in r}


def serial_of(port):
    try:
        r = dns.query.udp(dns.message.make_query(ORIGIN, "SOA"), "127.0.0.1", port=port,
                          timeout=1)
    except Exception:  # noqa: BLE001 - not answering yet
        return None
    return r.answer[0][0].serial if r.rcode() == dns.rcode.NOERROR and r.answer else None


class KnotSecondary:
    def __init__(self, tmp, port, primary_port, signed):
        (tmp / "kdb").mkdir()
        self.port, self.log = port, tmp / "knot.log"
        key = f"key:\n  - id: xfr.\n    algorithm: hmac-sha256\n    secret: {SECRET}\n" \
            if signed else ""
        use = "    key: xfr.\n" if signed else ""
        conf = tmp / "knot.conf"
        conf.write_text(f"""server:
    rundir: "{tmp}"
    listen: 127.0.0.1@{port}
database:
    storage: "{tmp}/kdb"
{key}remote:
  - id: primary
    address: 127.0.0.1@{primary_port}
{use}acl:
  - id: notify
    address: 127.0.0.1
    action: notify
  - id: readers
    address: 127.0.0.1
    action: transfer
zone:
  - domain: {ORIGIN}
    storage: "{tmp}"
    master: primary
    acl: [notify, readers]
""")
        self.proc = subprocess.Popen([KNOTD, "-c", str(conf)], stdout=subprocess.DEVNULL,
                                     stderr=open(self.log, "a"))

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


class NsdSecondary:
    def __init__(self, tmp, port, primary_port, signed):
        self.port, self.log = port, tmp / "nsd.log"
        key = f"key:\n    name: xfr.\n    algorithm: hmac-sha256\n    secret: \"{SECRET}\"\n" \
            if signed else ""
        k = "xfr." if signed else "NOKEY"
        conf = tmp / "nsd.conf"
        conf.write_text(f"""{nsd_server(tmp, port)}{key}zone:
    name: {ORIGIN}
    zonefile: "{tmp}/sec.zone"
    request-xfr: 127.0.0.1@{primary_port} {k}
    allow-notify: 127.0.0.1 NOKEY
    provide-xfr: 127.0.0.1 NOKEY
""")
        self.proc = subprocess.Popen([NSD, "-d", "-c", str(conf)], stdout=subprocess.DEVNULL,
                                     stderr=open(self.log, "a"))

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


def primary_conf(tmp, port, notify_ports, signed):
    key = f'key "xfr." {{ algorithm hmac-sha256; secret "{SECRET}"; }};\n' if signed else ""
    acl = 'allow-transfer { key "xfr."; };' if signed else ""
    also = " ".join(f"127.0.0.1 port {p};" for p in notify_ports)
    return f"""options {{ {base_options(tmp, port)} }};
{key}zone "{ORIGIN.rstrip('.')}" {{ type master; file "sec.zone"; ixfr-from-differences yes;
    notify explicit; also-notify {{ {also} }}; {acl} }};
"""


@pytest.mark.skipif(KNOTD is None or NSD is None, reason="knotd and nsd are needed")
@pytest.mark.parametrize("signed", [False, True], ids=["unsigned", "tsig"])
def test_secondaries_follow_our_zone(tmp_path, signed):
    port, kport, nport = free_port(), free_port(), free_port()
    (tmp_path / "k").mkdir()
    (tmp_path / "n").mkdir()
    (tmp_path / "sec.zone").write_text(zone_text(1))
    primary = Daemon(build_dir() / "bin" / "tarnsrv" / "tarnsrv", tmp_path,
                     primary_conf(tmp_path, port, (kport, nport), signed), port).start()
    secondaries = [KnotSecondary(tmp_path / "k", kport, port, signed),
                   NsdSecondary(tmp_path / "n", nport, port, signed)]
    ring = dns.tsigkeyring.from_text({"xfr.": ("hmac-sha256", SECRET)}) if signed else None
    try:
        def in_step(serial, what):
            ours = axfr_set(port, ring)
            assert ("serial%d." % serial) + ORIGIN in {r[0] for r in ours}
            for s in secondaries:
                assert until(lambda: serial_of(s.port) == serial, 60), \
                    (what, s.log.read_text()[-3000:], primary.text()[-3000:])
                assert axfr_set(s.port) == ours, (what, type(s).__name__)

        if signed:
            # without the key the zone is not given out
            with pytest.raises(Exception):
                axfr_set(port)
        in_step(1, "first transfer")

        for serial in (2, 3):
            (tmp_path / "sec.zone").write_text(zone_text(serial))
            before = primary.text().count("IXFR started")
            primary.proc.send_signal(signal.SIGHUP)
            # NOTIFY, then one incremental transfer to each secondary
            assert until(lambda: primary.text().count("IXFR started") >= before + 2, 60), \
                primary.text()[-3000:]
            in_step(serial, f"ixfr to {serial}")
        assert "AXFR-style" not in primary.text()

        # A restart without the journal: their serial is no longer in it,
        # and they get the whole zone.
        assert primary.stop() == 0
        (tmp_path / "sec.zone.jnl").unlink()
        (tmp_path / "sec.zone").write_text(zone_text(4))
        before = primary.text().count("AXFR-style IXFR started")
        primary.start()
        in_step(4, "after the journal was lost")
        assert primary.text().count("AXFR-style IXFR started") >= before + 2, \
            primary.text()[-3000:]
        if signed:
            assert primary.text().count("started: TSIG xfr") >= 6
    finally:
        for s in secondaries:
            s.stop()
        primary.kill()
