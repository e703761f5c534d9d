"""The daemon's lightweight-resolver service against the library's blocking
calls (skiff_driver) and raw datagrams built by the protocol model: every
opcode round trips; junk, unknown opcodes and responses get no reply while
the service goes on; malformed bodies get result 5; answers are the
daemon's own (compared with kdig and dnspython asking the same daemon's DNS
port); relative names follow the search list; the view's sortlist orders
the addresses; sources the view's lists refuse get nothing; a reload keeps
the sockets of kept addresses and closes dropped ones.

Nothing here leaves the machine: the view serves the root zone itself, so
a name outside the test zones ends in an authoritative NXDOMAIN."""
import random
import signal
import socket
import struct
import subprocess

import dns.flags
import dns.message
import dns.query
import dns.rdatatype
import pytest

from daemon_harness import Daemon, free_port
from skiff_model import (FAILURE, GABN, GNBA, GRBN, HEADER, NOOP, NOTFOUND, NOTYPE, RESPONSE,
                         driver, read_packet, run_driver, write_packet)
from waits import until

ROOT = """$TTL 300
. SOA a.root-servers.net. hm. 1 3600 600 86400 300
. NS a.root-servers.net.
a.root-servers.net. A 127.0.0.1
"""

MANY = 70      # more addresses than a reply carries
CHAIN = 18     # more aliases than a reply carries

EXAMPLE = ("""$ORIGIN example.
$TTL 300
@ SOA ns hm 1 3600 600 86400 300
@ NS ns
ns A 127.0.0.1
www A 192.0.2.1
www A 192.0.2.2
www AAAA 2001:db8::1
a CNAME b
b CNAME c
c A 192.0.2.3
txtonly TXT "text"
v6only AAAA 2001:db8::6
sorted A 203.0.113.5
sorted A 192.0.2.5
sorted A 198.51.100.5
alpha.s2 A 192.0.2.40
gamma.beta.s1 A 192.0.2.42
""" + "".join(f"many A 198.51.100.{i}\n" for i in range(1, MANY + 1))
           + "".join(f"c{i} CNAME c{i + 1}\n" for i in range(CHAIN))
           + f"c{CHAIN} A 192.0.2.18\n")

BETA = """$ORIGIN beta.
$TTL 300
@ SOA ns.example. hm.example. 1 3600 600 86400 300
@ NS ns.example.
alpha A 192.0.2.41
"""

REV4 = ("""$ORIGIN 2.0.192.in-addr.arpa.
$TTL 300
@ SOA ns.example. hm.example. 1 3600 600 86400 300
@ NS ns.example.
1 PTR www.example.
1 PTR mail.example.
""" + "".join(f"20 PTR t{i}.example.\n" for i in range(1, 21)))

# 2001:db8::1 has no PTR under ip6.arpa, and one under ip6.int.
REV6 = """$TTL 300
@ SOA ns.example. hm.example. 1 3600 600 86400 300
@ NS ns.example.
"""
REV6INT = REV6 + "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0 PTR old.example.\n"

SIGNED = """$ORIGIN signed.
$TTL 300
@ SOA ns.example. hm.example. 1 3600 600 86400 300
@ NS ns.example.
b A 192.0.2.50
b A 192.0.2.51
b TXT "signed"
"""


def sign(tmp):
    (tmp / "signed.src").write_text(SIGNED)
    key = subprocess.run(["ldns-keygen", "-a", "ECDSAP256SHA256", "-k", "signed."], cwd=tmp,
                         check=True, capture_output=True, text=True).stdout.strip()
    subprocess.run(["ldns-signzone", "-o", "signed.", "-f", "signed.zone", "signed.src", key],
                   cwd=tmp, check=True, capture_output=True)


def conf(tmp, port, skiffs, extra=""):
    zones = [(".", "root.zone"), ("example", "example.zone"), ("beta", "beta.zone"),
             ("2.0.192.in-addr.arpa", "rev4.zone"), ("8.b.d.0.1.0.0.2.ip6.arpa", "rev6.zone"),
             ("8.b.d.0.1.0.0.2.ip6.int", "rev6int.zone"), ("signed", "signed.zone")]
    return (f'options {{ directory "{tmp}"; pid-file "{tmp}/tarnsrv.pid"; '
            f'session-keyfile "{tmp}/session.key"; '
            f'listen-on port {port} {{ 127.0.0.1; }}; listen-on-v6 {{ none; }}; '
            'recursion yes; allow-query { 127.0.0.1; }; allow-recursion { 127.0.0.1; }; '
            'allow-query-cache { 127.0.0.1; }; '
            'sortlist { { 127.0.0.1; { 198.51.100.0/24; 192.0.2.0/24; }; }; }; '
            f'{extra} }};\n'
            + "".join(f'zone "{n}" {{ type master; file "{f}"; }};\n' for n, f in zones)
            + skiffs)


@pytest.fixture(scope="module")
def service(tmp_path_factory, request):
    from conftest import build_dir
    tmp = tmp_path_factory.mktemp("skiffd")
    for name, text in (("root", ROOT), ("example", EXAMPLE), ("beta", BETA), ("rev4", REV4),
                       ("rev6", REV6), ("rev6int", REV6INT)):
        (tmp / f"{name}.zone").write_text(text)
    sign(tmp)
    port, plain, search = free_port(), free_port(), free_port()
    skiffs = (f"skiff {{ listen-on port {plain} {{ 127.0.0.1; }}; }};\n"
              f'skiff {{ listen-on port {search} {{ 127.0.0.1; }}; '
              'search { "s1.example"; "s2.example"; "bad..name"; }; ndots 1; };\n')
    d = Daemon(build_dir() / "bin" / "tarnsrv" / "tarnsrv", tmp, conf(tmp, port, skiffs), port)
    d.start()
    resolv = tmp / "resolv.conf"
    resolv.write_text("nameserver 127.0.0.1\n")
    yield {"daemon": d, "dns": port, "plain": plain, "search": search, "resolv": resolv,
           "tmp": tmp}
    assert d.stop() == 0


def lookup(driver, service, port, *args):
    """(result, description fields) of one blocking call."""
    out = run_driver(driver, "lookup", service["resolv"], port, 10, *args).splitlines()
    result = int(out[0].split("=")[1])
    fields = dict(w.split("=", 1) for w in out[1].split()) if len(out) > 1 and out[1] else {}
    return result, fields


def text(hexed):
    return bytes.fromhex(hexed).decode()


def items(field):
    return [] if field == "-" else [bytes.fromhex(x[1:]) for x in field.split(",")]


def addrs(field):
    out = []
    for a in ([] if field == "-" else field.split(",")):
        family, _, data = a.split("/")
        fam = socket.AF_INET if family == "1" else socket.AF_INET6
        out.append(socket.inet_ntop(fam, bytes.fromhex(data)))
    return out


def ask(service, name, rdtype, want_dnssec=False):
    q = dns.message.make_query(name, rdtype, want_dnssec=want_dnssec)
    return dns.query.udp(q, "127.0.0.1", port=service["dns"], timeout=10)


def kdig_short(service, name, rdtype):
    r = subprocess.run(["kdig", "@127.0.0.1", "-p", str(service["dns"]), name, rdtype, "+short",
                        "+timeout=5", "+retry=1"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout.split()


def daemon_view(service, name):
    """What the daemon's DNS port says of name, as a stub resolver reads it:
    the final name, the aliases in order, the IPv4 then the IPv6 addresses
    (kdig's short form lists the alias targets, then the addresses; an
    answer that stops at an alias, as long chains do, is asked again for
    its target)."""
    names, v4 = [name.rstrip(".")], []
    while True:
        words = kdig_short(service, names[-1] + ".", "A")
        names += [w.rstrip(".") for w in words if w.endswith(".")]
        v4 = [w for w in words if not w.endswith(".")]
        if v4 or not any(w.endswith(".") for w in words):
            break
    v6 = [w for w in kdig_short(service, names[-1] + ".", "AAAA") if not w.endswith(".")]
    return names[-1], names[:-1], v4, v6


def udp(service, port, data, source="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((source, 0))
    s.settimeout(10)
    s.sendto(data, ("127.0.0.1", port))
    return s


def noop_alive(service, port, sock=None, serial=4242):
    """The service still answers: a no-op on sock (or a new socket) comes
    back with its serial. Returns every other datagram that arrived first."""
    s = sock or socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(10)
    s.sendto(write_packet(NOOP, False, {"data": b"ping"}, serial=serial), ("127.0.0.1", port))
    others = []
    while True:
        data = s.recv(65536)
        h = HEADER.unpack(data[:28]) if len(data) >= 28 else None
        if h is not None and h[3] == serial and h[4] == NOOP:
            return others
        others.append(data)


# ---- Round trips and what gets no reply ----

def test_noop_echoes_data_and_serial(driver, service):
    result, f = lookup(driver, service, service["plain"], "noop", "00ff7e")
    assert (result, f["serial"], f["data"]) == (0, "1", "00ff7e")


def test_junk_gets_no_reply_and_the_service_goes_on(service):
    rng = random.Random(44)
    junk = [b"", b"\x00" * 27, HEADER.pack(28, 0, 0, 7, 0x00990001, 0, 16384, 0, 0),
            # a response is never answered, not even with an error
            write_packet(GABN, True, {"flags": 0, "realname": b"x", "aliases": [], "addrs": []}),
            # a header whose length runs past the datagram
            HEADER.pack(200, 0, 0, 8, NOOP, 0, 16384, 0, 0)]
    junk += [bytes(rng.randrange(256) for _ in range(rng.randrange(1, 300))) for _ in range(20)]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for data in junk:
        s.sendto(data, ("127.0.0.1", service["plain"]))
    # Each of four no-ops is answered in turn, and nothing else came back.
    for serial in range(1000, 1004):
        assert noop_alive(service, service["plain"], s, serial) == []


@pytest.mark.parametrize("opcode,body", [
    (GABN, struct.pack(">II", 0, 3) + struct.pack(">H", 40) + b"short"),  # name runs past the end
    (GABN, struct.pack(">II", 0, 0) + struct.pack(">H", 3) + b"www\x00"),  # no address family
    (GABN, struct.pack(">II", 0, 3) + struct.pack(">H", 3) + b"www\x01"),  # bad terminator
    (GABN, struct.pack(">II", 0, 3) + struct.pack(">H", 70) + b"x" * 70 + b"\x00"),  # label > 63
    (GNBA, struct.pack(">IIH", 0, 1, 16) + bytes(16)),  # IPv4 of 16 bytes
    (GNBA, struct.pack(">IIH", 0, 2, 4) + bytes(4)),    # IPv6 of 4 bytes
    (GNBA, struct.pack(">IIH", 0, 7, 4) + bytes(4)),    # unknown family
    (GRBN, struct.pack(">IHH", 0, 255, 1) + struct.pack(">H", 3) + b"www\x00"),  # class ANY
    (GRBN, struct.pack(">IHH", 0, 1, 255) + struct.pack(">H", 3) + b"www\x00"),  # type ANY
    (GRBN, struct.pack(">IHH", 0, 3, 1) + struct.pack(">H", 3) + b"www\x00"),    # not the view's class
    (NOOP, struct.pack(">H", 10) + b"abc"),             # data runs past the end
    (NOOP, struct.pack(">H", 1) + b"ab"),               # trailing bytes
])
def test_malformed_bodies_get_result_5(service, opcode, body):
    serial = random.Random(len(body) + opcode).randrange(1, 1 << 31)
    data = HEADER.pack(28 + len(body), 0, 0, serial, opcode, 0, 16384, 0, 0) + body
    s = udp(service, service["plain"], data)
    reply = s.recv(65536)
    h = HEADER.unpack(reply[:28])
    assert (len(reply), h[0], h[2] & RESPONSE, h[3], h[4], h[5]) == (
        28, 28, RESPONSE, serial, opcode, FAILURE)


# ---- Answers equal the daemon's ----

@pytest.mark.parametrize("name", ["www.example.", "a.example.", "many.example.",
                                  "c0.example.", "v6only.example.", "ns.example."])
def test_addresses_equal_the_daemons(driver, service, name):
    final, aliases, v4, v6 = daemon_view(service, name)
    result, f = lookup(driver, service, service["plain"], "gabn", name, 3)
    assert result == 0
    assert text(f["realname"]) == final
    assert [a.decode() for a in items(f["aliases"])] == aliases[:16]
    got = addrs(f["addrs"])
    n4 = sum(1 for a in got if ":" not in a)
    # IPv4 first, then IPv6, each drawn from the daemon's own answer; only
    # the cap of 64 leaves any out.
    assert all(":" not in a for a in got[:n4])
    assert set(got[:n4]) <= set(v4) and set(got[n4:]) <= set(v6)
    assert len(got) == min(len(v4) + len(v6), 64)
    assert len(set(got)) == len(got)


def test_alias_chain_names_the_target_and_its_aliases_in_order(driver, service):
    result, f = lookup(driver, service, service["plain"], "gabn", "a.example.", 1)
    assert (result, text(f["realname"]), items(f["aliases"]), addrs(f["addrs"])) == (
        0, "c.example", [b"a.example", b"b.example"], ["192.0.2.3"])


def test_more_than_16_aliases_keeps_the_first_16(driver, service):
    result, f = lookup(driver, service, service["plain"], "gabn", "c0.example.", 1)
    assert result == 0
    assert text(f["realname"]) == f"c{CHAIN}.example"
    assert [a.decode() for a in items(f["aliases"])] == [f"c{i}.example" for i in range(16)]


@pytest.mark.parametrize("name,addrtypes,want", [
    ("nx.example.", 3, NOTFOUND),         # NXDOMAIN
    ("txtonly.example.", 3, NOTFOUND),    # NODATA
    ("v6only.example.", 1, NOTFOUND),     # only the other family
    ("nowhere.invalid.", 3, NOTFOUND),    # outside every zone of the view
])
def test_names_without_addresses(driver, service, name, addrtypes, want):
    dnsr = ask(service, name, "A")
    assert not [r for r in dnsr.answer if r.rdtype == dns.rdatatype.A]
    assert lookup(driver, service, service["plain"], "gabn", name, addrtypes)[0] == want


def test_sortlist_orders_the_addresses(driver, service):
    result, f = lookup(driver, service, service["plain"], "gabn", "sorted.example.", 1)
    assert (result, addrs(f["addrs"])) == (0, ["198.51.100.5", "192.0.2.5", "203.0.113.5"])


@pytest.mark.parametrize("name,rdtype,dnssec", [
    ("www.example.", "A", False), ("txtonly.example.", "TXT", False),
    ("a.example.", "A", False), ("b.signed.", "A", True), ("b.signed.", "TXT", True),
])
def test_rdata_equals_the_daemons(driver, service, name, rdtype, dnssec):
    r = ask(service, name, rdtype, want_dnssec=dnssec)
    t = dns.rdatatype.from_text(rdtype)
    answer = [s for s in r.answer if s.rdtype == t]
    sigs = [s for s in r.answer if s.rdtype == dns.rdatatype.RRSIG and s.covers == t]
    result, f = lookup(driver, service, service["plain"], "grbn", name, 1, int(t), 0)
    assert result == 0
    assert text(f["realname"]) == answer[0].name.to_text(omit_final_dot=True)
    assert (int(f["rdclass"]), int(f["rdtype"]), int(f["ttl"])) == (1, int(t), answer[0].ttl)
    assert sorted(items(f["rdatas"])) == sorted(rd.to_wire() for rd in answer[0])
    assert sorted(items(f["sigs"])) == sorted(rd.to_wire() for s in sigs for rd in s)
    if dnssec:
        assert sigs
    # The validated flag follows AD: never for the daemon's own zones.
    assert int(f["flags"]) & 1 == (1 if r.flags & dns.flags.AD else 0)


def test_rdata_negative_answers(driver, service):
    assert lookup(driver, service, service["plain"], "grbn", "nx.example.", 1, 1, 0)[0] == NOTFOUND
    assert lookup(driver, service, service["plain"], "grbn", "txtonly.example.", 1, 1, 0)[0] == \
        NOTYPE


def test_rrsig_question_gathers_every_signature_at_the_name(driver, service):
    r = ask(service, "b.signed.", "ANY", want_dnssec=True)
    want = sorted(rd.to_wire() for s in r.answer if s.rdtype == dns.rdatatype.RRSIG for rd in s)
    result, f = lookup(driver, service, service["plain"], "grbn", "b.signed.", 1, 46, 0)
    assert result == 0 and len(want) >= 2
    assert sorted(items(f["rdatas"])) == want


@pytest.mark.parametrize("family,address,want", [
    (1, "192.0.2.1", (0, ["www.example", "mail.example"])),
    (1, "192.0.2.20", (0, [f"t{i}.example" for i in range(1, 18)])),
    (2, "2001:db8::1", (0, ["old.example"])),   # from ip6.int after ip6.arpa has nothing
    (1, "192.0.2.99", (NOTFOUND, None)),
    (2, "2001:db8::99", (NOTFOUND, None)),
])
def test_names_by_address(driver, service, family, address, want):
    fam = socket.AF_INET if family == 1 else socket.AF_INET6
    data = socket.inet_pton(fam, address).hex()
    result, f = lookup(driver, service, service["plain"], "gnba", family, data)
    if want[0] != 0:
        assert result == want[0]
        return
    names = [text(f["realname"])] + [a.decode() for a in items(f["aliases"])]
    assert result == 0
    assert len(names) == len(want[1]) and len(set(names)) == len(names)
    assert set(names) <= set(want[1]) | {f"t{i}.example" for i in range(1, 21)}
    if family == 1:
        # The daemon's DNS port has the same targets for that name.
        rev = ".".join(reversed(address.split("."))) + ".in-addr.arpa."
        ptrs = {rd.target.to_text(omit_final_dot=True) for s in ask(service, rev, "PTR").answer
                for rd in s}
        assert set(names) <= ptrs and len(ptrs) == (2 if address.endswith(".1") else 20)


# ---- The search list ----

@pytest.mark.parametrize("name,want", [
    ("alpha", "alpha.s2.example"),            # one label: suffixes first
    ("alpha.beta", "alpha.beta"),             # more labels than ndots: as asked first
    ("alpha.beta.", "alpha.beta"),            # absolute: never searched
    ("gamma.beta", "gamma.beta.s1.example"),  # as asked first, then the suffixes
])
def test_relative_names_follow_the_search_list(driver, service, name, want):
    result, f = lookup(driver, service, service["search"], "gabn", name, 1)
    assert (result, text(f["realname"])) == (0, want)
    result, f = lookup(driver, service, service["search"], "grbn", name, 1, 1, 0)
    assert (result, text(f["realname"])) == (0, want)


def test_search_list_misses(driver, service):
    # Without a search list a relative name is only tried as absolute.
    assert lookup(driver, service, service["plain"], "gabn", "alpha", 1)[0] == NOTFOUND
    assert lookup(driver, service, service["search"], "gabn", "alpha.s1", 1)[0] == NOTFOUND
    assert "invalid name bad..name in searchlist" in service["daemon"].text()
    # A name that leaves no room for a suffix: its other candidates are
    # passed over, not fatal.
    long = ".".join(c * 60 for c in "abcd")
    assert lookup(driver, service, service["search"], "gabn", long, 1)[0] == NOTFOUND
    assert lookup(driver, service, service["search"], "grbn", long, 1, 1, 0)[0] == NOTFOUND
    assert noop_alive(service, service["search"]) == []


# ---- Access ----

def test_sources_the_view_refuses_get_nothing(service):
    req = write_packet(GABN, False, {"flags": 0, "addrtypes": 1, "name": b"www.example."},
                       serial=77)
    for source in ("127.0.0.2", "127.0.0.1"):
        s = udp(service, service["plain"], req, source)
        if source == "127.0.0.1":
            result, desc = read_packet(s.recv(65536))
            assert result == 0 and "result=0" in desc
    # Refused requests are dropped without a reply: once the no-ops sent
    # after them from an allowed source have all come back, nothing is
    # waiting on the refused source's socket.
    refused = udp(service, service["plain"], req, "127.0.0.2")
    refused.sendto(write_packet(NOOP, False, {"data": b"x"}, serial=78),
                   ("127.0.0.1", service["plain"]))
    allowed = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for serial in range(2000, 2008):
        assert noop_alive(service, service["plain"], allowed, serial) == []
    refused.setblocking(False)
    with pytest.raises(BlockingIOError):
        refused.recv(65536)
    # The daemon's own DNS port refuses that source the same way.
    q = dns.message.make_query("www.example.", "A")
    assert dns.query.udp(q, "127.0.0.1", port=service["dns"], source="127.0.0.2",
                         timeout=10).rcode() == dns.rcode.REFUSED


# ---- Reload ----

def test_reload_keeps_kept_sockets_and_closes_dropped_ones(tmp_path):
    from conftest import build_dir
    for name, text_ in (("root", ROOT), ("example", EXAMPLE), ("beta", BETA), ("rev4", REV4),
                        ("rev6", REV6), ("rev6int", REV6INT)):
        (tmp_path / f"{name}.zone").write_text(text_)
    sign(tmp_path)
    port, p = free_port(), free_port()
    both = f"skiff {{ listen-on port {p} {{ 127.0.0.1; 127.0.0.2; }}; }};\n"
    d = Daemon(build_dir() / "bin" / "tarnsrv" / "tarnsrv", tmp_path, conf(tmp_path, port, both),
               port)
    d.start()
    try:
        svc = {"plain": p}
        assert noop_alive(svc, p) == []
        kept_before = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        assert noop_alive(svc, p, kept_before, 5) == []

        # Drop 127.0.0.2.
        d.conf.write_text(conf(tmp_path, port, f"skiff {{ listen-on port {p} {{ 127.0.0.1; }}; }};\n"))
        d.proc.send_signal(signal.SIGHUP)
        assert until(lambda: f"skiff no longer listening on 127.0.0.2#{p}" in d.text(), 60), d.text()
        # The reload ends with its zones; a SIGHUP before that is dropped
        # (one reload at a time).
        assert until(lambda: "reloading zones succeeded" in d.text(), 60), d.text()
        assert d.text().count(f"skiff listening on 127.0.0.1#{p}") == 1
        assert noop_alive(svc, p, kept_before, 6) == []

        # A load without any skiff statement leaves the listener running.
        d.conf.write_text(conf(tmp_path, port, ""))
        d.proc.send_signal(signal.SIGHUP)
        assert until(lambda: d.text().count("reloading configuration succeeded") == 2, 60), d.text()
        assert noop_alive(svc, p, kept_before, 7) == []
        assert f"skiff no longer listening on 127.0.0.1#{p}" not in d.text()
    finally:
        assert d.stop() == 0


@pytest.mark.parametrize("statement,message", [
    ('skiff { view "nosuch"; };', "couldn't find view nosuch"),
    ('skiff { view "_default" bogus; };', "unknown class 'bogus'"),
])
def test_a_statement_naming_no_view_fails_the_load(tmp_path, statement, message):
    from conftest import build_dir
    port = free_port()
    d = Daemon(build_dir() / "bin" / "tarnsrv" / "tarnsrv", tmp_path,
               f'options {{ directory "{tmp_path}"; pid-file "{tmp_path}/p.pid"; '
               f'session-keyfile "{tmp_path}/s.key"; listen-on port {port} {{ 127.0.0.1; }}; '
               f'listen-on-v6 {{ none; }}; }};\n{statement}\n', port)
    d.start(wait=False)
    assert until(lambda: d.proc.poll() is not None, 60), d.text()
    assert d.proc.returncode != 0
    assert message in d.text()
    assert "binding lightweight resolver ports" in d.text()
