"""The daemon's configuration load as a process: bad files refused at start
(status 1) and on reload (the old answers stay), naming file and line;
zones added and dropped by a reload; the session key file and a query
signed with it; SIGHUPs while a reload is queued. Each test runs tarnsrv in
the foreground on a free loopback port in its own directory."""
import os
import re
import signal
import socket
import stat
import subprocess

import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rdatatype
import dns.tsig
import dns.tsigkeyring
import pytest

from waits import until
from daemon_harness import free_port


ZONE = """$TTL 300
@ IN SOA ns.{o}. host.{o}. {serial} 3600 600 86400 300
@ IN NS ns.{o}.
ns IN A 192.0.2.1
www IN A {addr}
"""


class Daemon:
    def __init__(self, binary, tmp_path):
        self.binary = binary
        self.dir = tmp_path
        self.port = free_port()
        self.conf = tmp_path / "tarnsrv.conf"
        self.log = tmp_path / "tarnsrv.log"
        self.keyfile = tmp_path / "session.key"
        self.proc = None

    def options(self, extra="", keyfile=None):
        keyfile = f'"{self.keyfile}"' if keyfile is None else keyfile
        return (f'options {{\n\tdirectory "{self.dir}";\n'
                f'\tpid-file "{self.dir}/tarnsrv.pid";\n'
                f'\tsession-keyfile {keyfile};\n'
                f'\tlisten-on {{ 127.0.0.1; }};\n\tlisten-on-v6 {{ none; }};\n'
                f'\trecursion no;\n{extra}}};\n')

    def zone(self, origin, addr="192.0.2.10", serial=1):
        (self.dir / f"{origin}.db").write_text(
            ZONE.format(o=origin, addr=addr, serial=serial))
        return f'zone "{origin}" {{ type master; file "{origin}.db"; }};\n'

    def write(self, text):
        self.conf.write_text(text)

    def start(self):
        self.logf = open(self.log, "ab")
        self.proc = subprocess.Popen(
            [str(self.binary), "-g", "-c", str(self.conf), "-p", str(self.port)],
            stdout=self.logf, stderr=subprocess.STDOUT, cwd=self.dir)

    def text(self):
        return self.log.read_text(errors="replace")

    def wait_running(self):
        started = re.compile(r"\brunning$", re.M)
        assert until(lambda: started.search(self.text()) or self.proc.poll() is not None, 60)
        assert self.proc.poll() is None, self.text()

    def count(self, needle):
        return self.text().count(needle)

    def reload_and_wait(self, needle):
        before = self.count(needle)
        self.proc.send_signal(signal.SIGHUP)
        assert until(lambda: self.count(needle) > before, 60), self.text()

    def query(self, name, rdtype="A", keyring=None, keyname=None, algorithm=None):
        q = dns.message.make_query(name, rdtype)
        if keyring is not None:
            q.use_tsig(keyring, keyname=keyname, algorithm=algorithm)
        return dns.query.udp(q, "127.0.0.1", port=self.port, timeout=5)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc is not None:
            self.logf.close()
        text = self.text() if self.log.exists() else ""
        assert "AddressSanitizer" not in text and "runtime error" not in text, text


@pytest.fixture
def daemon(program, tmp_path):
    d = Daemon(program("tarnsrv"), tmp_path)
    yield d
    d.stop()


def answer_addr(msg):
    return [rr.address for rrset in msg.answer for rr in rrset]


# (what, options text, statements, session-keyfile)
BAD = [
    ("syntax error", "", 'zone "example" { type master file "example.db"; };\n', None),
    ("duplicate zone", "", 'zone "example" { type master; file "example.db"; };\n' * 2, None),
    ("wrong-class zone", "",
     'view "v" in {\n\tzone "example" chaos { type master; file "example.db"; };\n};\n', None),
    ("bad secret", "", 'key "k" { algorithm hmac-sha256; secret "@@@"; };\n', None),
    ("unknown algorithm", "", 'key "k" { algorithm hmac-sha999; secret "AAAA"; };\n', None),
    ("port 70000", "\tport 70000;\n", "", None),
    ("forwarders port 70000", "",
     'zone "example" { type master; file "example.db";\n'
     '\tforwarders port 70000 { 192.0.2.1; }; };\n', None),
    ("two-destination channel", "",
     'logging { channel c { file "a.log"; syslog daemon; }; };\n', None),
    ("local policy without session key", "",
     'zone "example" { type master; file "example.db"; update-policy local; };\n', "none"),
]


@pytest.mark.parametrize("what,opts,body,keyfile", BAD, ids=[b[0] for b in BAD])
def test_bad_configuration_refused_at_start_and_on_reload(daemon, what, opts, body, keyfile):
    zone = daemon.zone("example")
    bad = daemon.options(opts, keyfile) + body
    daemon.write(bad)
    daemon.start()
    assert daemon.proc.wait(60) == 1, daemon.text()
    assert re.search(re.escape(str(daemon.conf)) + r":\d+", daemon.text()), daemon.text()
    assert not (daemon.dir / "tarnsrv.pid").exists()

    daemon.write(daemon.options() + zone)
    daemon.start()
    daemon.wait_running()
    assert answer_addr(daemon.query("www.example.")) == ["192.0.2.10"]

    daemon.write(bad)
    mark = daemon.count(str(daemon.conf) + ":")
    daemon.reload_and_wait("reloading configuration failed")
    assert daemon.count(str(daemon.conf) + ":") > mark, daemon.text()
    assert answer_addr(daemon.query("www.example.")) == ["192.0.2.10"]


def test_port_65535_is_accepted(daemon):
    daemon.write(daemon.options() + 'zone "x" { type forward; forwarders port 65535 '
                 '{ 192.0.2.1; }; };\n' + daemon.zone("example"))
    daemon.start()
    daemon.wait_running()
    assert answer_addr(daemon.query("www.example.")) == ["192.0.2.10"]


def test_reload_adds_and_drops_zones(daemon):
    daemon.write(daemon.options() + daemon.zone("a") + daemon.zone("b"))
    daemon.start()
    daemon.wait_running()
    assert answer_addr(daemon.query("www.b.")) == ["192.0.2.10"]

    daemon.write(daemon.options() + daemon.zone("a") + daemon.zone("c", addr="192.0.2.30"))
    daemon.reload_and_wait("reloading zones succeeded")
    assert "zone b/IN: (master) removed" in daemon.text()
    assert "zone a/IN: (master) removed" not in daemon.text()
    assert daemon.query("www.b.").rcode() == dns.rcode.REFUSED
    assert answer_addr(daemon.query("www.c.")) == ["192.0.2.30"]
    assert answer_addr(daemon.query("www.a.")) == ["192.0.2.10"]


def read_key(path):
    text = path.read_text()
    m = re.fullmatch(r'key "([^"]+)" \{\n\talgorithm ([^;]+);\n\tsecret "([^"]+)";\n\};\n', text)
    assert m, text
    return m.group(1), m.group(2), m.group(3)


def test_session_key_file_and_a_query_signed_with_it(daemon):
    daemon.write(daemon.options() + daemon.zone("example"))
    daemon.start()
    daemon.wait_running()
    st = os.stat(daemon.keyfile)
    assert stat.S_IMODE(st.st_mode) == 0o600
    name, alg, secret = read_key(daemon.keyfile)
    assert (name, alg, len(secret)) == ("local-ddns", "hmac-sha256", 44)

    keyring = dns.tsigkeyring.from_text({name: secret})
    r = daemon.query("www.example.", keyring=keyring, keyname=name,
                     algorithm=dns.tsig.HMAC_SHA256)
    assert r.had_tsig  # dnspython verified the signed answer
    assert answer_addr(r) == ["192.0.2.10"]

    before = daemon.keyfile.read_bytes()
    daemon.reload_and_wait("reloading zones succeeded")
    assert daemon.keyfile.read_bytes() == before

    daemon.write(daemon.options('\tsession-keyalg hmac-sha512;\n') + daemon.zone("example"))
    daemon.reload_and_wait("reloading zones succeeded")
    name, alg, secret = read_key(daemon.keyfile)
    assert (alg, len(secret)) == ("hmac-sha512", 88)

    daemon.stop()
    assert not daemon.keyfile.exists()


def test_quick_sighups_give_at_most_two_reloads(daemon):
    daemon.write(daemon.options() + daemon.zone("example"))
    daemon.start()
    daemon.wait_running()
    for _ in range(3):
        daemon.proc.send_signal(signal.SIGHUP)
    # Every reload ends with this line; wait until the daemon answers after
    # the last one could have started.
    assert until(lambda: daemon.count("reloading zones succeeded") >= 1, 60)
    assert answer_addr(daemon.query("www.example.")) == ["192.0.2.10"]
    daemon.stop()
    assert 1 <= daemon.count("received SIGHUP signal to reload zones") <= 2, daemon.text()


def query_from(daemon, source, name, rdtype="A", rdclass="IN"):
    q = dns.message.make_query(name, rdtype, rdclass)
    return dns.query.udp(q, "127.0.0.1", port=daemon.port, source=source, timeout=5)


def test_views_answer_by_source_address_and_follow_a_reload(daemon):
    def views(first, second):
        return (daemon.options() +
                f'view "one" {{ match-clients {{ {first}; }};\n' +
                daemon.zone("example", addr="192.0.2.1").replace('"example.db"', '"one.db"') +
                '};\n' +
                f'view "two" {{ match-clients {{ {second}; }};\n' +
                daemon.zone("example", addr="192.0.2.2").replace('"example.db"', '"two.db"') +
                '};\n')
    (daemon.dir / "one.db").write_text(ZONE.format(o="example", addr="192.0.2.1", serial=1))
    (daemon.dir / "two.db").write_text(ZONE.format(o="example", addr="192.0.2.2", serial=1))
    daemon.write(views("127.0.0.1", "127.0.0.2"))
    daemon.start()
    daemon.wait_running()
    assert answer_addr(query_from(daemon, "127.0.0.1", "www.example.")) == ["192.0.2.1"]
    assert answer_addr(query_from(daemon, "127.0.0.2", "www.example.")) == ["192.0.2.2"]

    daemon.write(views("127.0.0.2", "127.0.0.1"))
    daemon.reload_and_wait("reloading zones succeeded")
    assert answer_addr(query_from(daemon, "127.0.0.1", "www.example.")) == ["192.0.2.2"]
    assert answer_addr(query_from(daemon, "127.0.0.2", "www.example.")) == ["192.0.2.1"]
    # The built-in CHAOS view comes after the user's views.
    r = query_from(daemon, "127.0.0.1", "version.tarn.", "TXT", "CH")
    assert r.rcode() == dns.rcode.NOERROR and r.answer, r


EMPTY_ZONES = [
    "0.IN-ADDR.ARPA", "127.IN-ADDR.ARPA", "254.169.IN-ADDR.ARPA", "2.0.192.IN-ADDR.ARPA",
    "100.51.198.IN-ADDR.ARPA", "113.0.203.IN-ADDR.ARPA", "255.255.255.255.IN-ADDR.ARPA",
    "0." * 32 + "IP6.ARPA", "1." + "0." * 31 + "IP6.ARPA",
    "D.F.IP6.ARPA", "8.E.F.IP6.ARPA", "9.E.F.IP6.ARPA", "A.E.F.IP6.ARPA", "B.E.F.IP6.ARPA",
    "8.B.D.0.1.0.0.2.IP6.ARPA", "0.1.1.0.0.2.IP6.ARPA",
]


def test_recursive_view_answers_from_the_sixteen_empty_zones(daemon):
    # Only names inside the empty zones are asked: nothing here may make
    # the daemon recurse off this host.
    daemon.write(daemon.options().replace("\trecursion no;\n", "\trecursion yes;\n"))
    daemon.start()
    daemon.wait_running()
    for zone in EMPTY_ZONES:
        r = daemon.query(zone + ".", "SOA")
        assert r.rcode() == dns.rcode.NOERROR, zone
        assert r.flags & dns.flags.AA, zone
        assert [rrset.name.to_text().upper() for rrset in r.answer] == [zone + "."], zone
    r = daemon.query("1.0.0.127.in-addr.arpa.", "PTR")
    assert r.rcode() == dns.rcode.NXDOMAIN
    assert [rrset.name.to_text().upper() for rrset in r.authority] == ["127.IN-ADDR.ARPA."]


def test_every_query_is_answered_while_reloads_change_the_views(daemon):
    import threading

    for v in ("one", "two"):
        for z in ("keep", "flip"):
            (daemon.dir / f"{v}-{z}.db").write_text(ZONE.format(o=z, addr="192.0.2.1", serial=1))

    def config(i):
        text = daemon.options()
        for v, src in (("one", "127.0.0.1"), ("two", "127.0.0.2")):
            clients = src if i % 2 == 0 else ("127.0.0.2" if src == "127.0.0.1" else "127.0.0.1")
            text += f'view "{v}" {{ match-clients {{ {clients}; }};\n'
            text += f'\tzone "keep" {{ type master; file "{v}-keep.db"; }};\n'
            if i % 3 != 0:
                text += f'\tzone "flip" {{ type master; file "{v}-flip.db"; }};\n'
            text += '};\n'
        return text

    daemon.write(config(1))
    daemon.start()
    daemon.wait_running()

    stop = threading.Event()
    failures, answered = [], [0]

    def load(source):
        while not stop.is_set():
            try:
                r = query_from(daemon, source, "www.keep.")
            except Exception as e:  # a lost query times out
                failures.append(f"{source}: {e!r}")
                continue
            if r.rcode() != dns.rcode.NOERROR or answer_addr(r) != ["192.0.2.1"]:
                failures.append(f"{source}: {r}")
            answered[0] += 1

    threads = [threading.Thread(target=load, args=(s,)) for s in ("127.0.0.1", "127.0.0.2")]
    for t in threads:
        t.start()
    try:
        for i in range(2, 102):  # 100 reloads
            for v in ("one", "two"):
                (daemon.dir / f"{v}-keep.db").write_text(
                    ZONE.format(o="keep", addr="192.0.2.1", serial=i))
            daemon.write(config(i))
            daemon.reload_and_wait("reloading zones succeeded")
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert not failures, failures[:5]
    assert answered[0] > 0
    assert "reloading configuration failed" not in daemon.text()


def test_a_zone_file_broken_on_reload_keeps_its_old_data(daemon):
    daemon.write(daemon.options() + daemon.zone("example") + daemon.zone("other"))
    daemon.start()
    daemon.wait_running()
    (daemon.dir / "example.db").write_text("$TTL 300\n@ IN SOA broken\n")
    (daemon.dir / "other.db").write_text(ZONE.format(o="other", addr="192.0.2.77", serial=2))
    daemon.proc.send_signal(signal.SIGHUP)
    assert until(lambda: "received SIGHUP" in daemon.text()
                 and answer_addr(daemon.query("www.other.")) == ["192.0.2.77"], 60), daemon.text()
    assert daemon.proc.poll() is None
    assert answer_addr(daemon.query("www.example.")) == ["192.0.2.10"]
