"""The same query bytes asked again and again while what they ask about
changes: after a dynamic update, a reload, a transfer to a secondary, a
reconfiguration, a switch of query logging, and from sources that views,
allow-query and blackhole tell apart. Each test first warms a query (the
very same bytes, but for the id, several times over UDP), then changes
something and checks that those bytes get the new right answer at once, or
within a bounded poll where the change travels (a transfer, a queued
reload). Nothing that a server answers may depend on what it answered
before to the same bytes, but for the cyclic order of a record set, which
must keep turning; the counters count every query once."""
import base64
import random
import socket
import subprocess
import urllib.request
import xml.etree.ElementTree as ET

import dns.edns
import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rdatatype
import dns.tsig
import dns.tsigkeyring
import dns.update
import pytest

from daemon_harness import Daemon, base_options, free_port
from waits import until

CTL_SECRET = base64.b64encode(bytes(range(32, 48))).decode()
CTL_KEY = f'key "ctl" {{ algorithm hmac-md5; secret "{CTL_SECRET}"; }};\n'
TSIG_SECRET = base64.b64encode(b"repeated-answers-tsig-key-012345").decode()
TSIG_KEY = f'key "rep-key" {{ algorithm hmac-sha256; secret "{TSIG_SECRET}"; }};\n'
KEYRING = dns.tsigkeyring.from_text({"rep-key": ("hmac-sha256", TSIG_SECRET)})

ROUNDS = 5  # how often a query is asked to warm it


def zone_text(origin, serial, body="", ttl=300):
    return (f"$ORIGIN {origin}.\n$TTL {ttl}\n"
            f"@ SOA ns.{origin}. hostmaster.{origin}. {serial} 3600 900 604800 300\n"
            f"@ NS ns.{origin}.\nns A 127.0.0.1\n{body}")


# ---- Asking ----

def query_wire(name, rdtype="A", rdclass="IN", rd=False, cd=False, edns=None, payload=1232,
               do=False, options=None):
    """The bytes of one query; edns=None leaves out the OPT record."""
    if edns is None:
        q = dns.message.make_query(name, rdtype, rdclass, use_edns=False)
    else:
        q = dns.message.make_query(name, rdtype, rdclass, use_edns=edns, payload=payload,
                                   want_dnssec=do, options=options)
    q.flags = dns.flags.RD if rd else 0
    if cd:
        q.flags |= dns.flags.CD
    return q.to_wire()


def exchange(port, wire, source="127.0.0.1", timeout=10):
    """Sends `wire` from `source` with a fresh id and returns the answer
    (None when none came within `timeout`). The answer must carry the id and
    echo the question as asked, byte for byte."""
    qid = random.getrandbits(16)
    sent = qid.to_bytes(2, "big") + wire[2:]
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((source, 0))
        s.settimeout(timeout)
        s.sendto(sent, ("127.0.0.1", port))
        try:
            reply = s.recv(65535)
        except socket.timeout:
            return None
    got = dns.message.from_wire(reply)
    assert got.id == qid
    if got.question:
        asked = dns.message.from_wire(sent, keyring=False)
        end = 12 + len(asked.question[0].name.to_wire()) + 4
        assert reply[4:6] == b"\0\1" and reply[12:end] == sent[12:end]
    return got


def ask(port, wire, source="127.0.0.1"):
    got = exchange(port, wire, source)
    assert got is not None, f"no answer to {dns.message.from_wire(wire).question} from {source}"
    return got


def warm(port, wire, source="127.0.0.1", rounds=ROUNDS):
    """Asks `wire` `rounds` times; returns the last answer, after checking
    that all of them said the same (order of records aside)."""
    answers = [ask(port, wire, source) for _ in range(rounds)]
    shapes = {shape(a) for a in answers}
    assert len(shapes) == 1, shapes
    return answers[-1]


def shape(r):
    """What an answer says, order of records and id aside."""
    def section(rrsets):
        return tuple(sorted((str(s.name), s.rdtype, s.ttl, tuple(sorted(rd.to_text() for rd in s)))
                            for s in rrsets))

    # Which records of a rotated set fit a truncated answer depends on
    # the rotation; how many does not.
    answer = (tuple((str(s.name), s.rdtype, len(s)) for s in r.answer)
              if r.flags & dns.flags.TC else section(r.answer))
    return (r.rcode(), r.flags, answer, section(r.authority),
            section(r.additional), r.edns, r.ednsflags if r.edns >= 0 else 0)


def addresses(r):
    return sorted(rd.address for s in r.answer if s.rdtype == dns.rdatatype.A for rd in s)


def serial(r):
    soa = [s for s in r.answer if s.rdtype == dns.rdatatype.SOA]
    return soa[0][0].serial if soa else None


# ---- The daemon, its control channel and its statistics ----

class Server:
    """tarnsrv in `workdir` with a control channel and a statistics
    channel on free loopback ports; `zones` and `options` go into its
    configuration, `files` (name -> text) into its directory."""

    def __init__(self, program, workdir, zones="", options="", files=None, port=None):
        workdir.mkdir(exist_ok=True)
        self.program, self.dir = program, workdir
        self.port = port or free_port()
        self.cport, self.hport = free_port(), free_port()
        self.keyfile = workdir / "ctl.key"
        self.keyfile.write_text(CTL_KEY)
        for name, text in (files or {}).items():
            (workdir / name).write_text(text)
        self.zones, self.options = zones, options
        self.daemon = Daemon(program("tarnsrv"), workdir, self.conf(), self.port)
        self.daemon.start()

    def conf(self):
        return (f"{CTL_KEY}{TSIG_KEY}"
                f"controls {{ inet 127.0.0.1 port {self.cport} allow {{ 127.0.0.1; }} "
                f'keys {{ "ctl"; }}; }};\n'
                f"statistics-channels {{ inet 127.0.0.1 port {self.hport} "
                f"allow {{ 127.0.0.1; }}; }};\n"
                f"options {{ {base_options(self.dir, self.port)} {self.options} }};\n"
                f"{self.zones}")

    def reconfigure(self, zones=None, options=None):
        """Writes the configuration anew (the daemon reads it on a reload)."""
        if zones is not None:
            self.zones = zones
        if options is not None:
            self.options = options
        self.daemon.conf.write_text(self.conf())

    def write(self, name, text):
        (self.dir / name).write_text(text)

    def ctl(self, *command):
        proc = subprocess.run(
            [str(self.program("tarnctl")), "-c", str(self.dir / "absent.conf"),
             "-k", str(self.keyfile), "-s", "127.0.0.1", "-p", str(self.cport), *command],
            capture_output=True, text=True, timeout=60)
        assert proc.returncode == 0, (command, proc.stdout, proc.stderr)
        return proc.stdout

    def log(self):
        return self.daemon.text()[self.daemon.started_at:]

    def stats(self):
        """The server's counters: {(section, name): value}."""
        with urllib.request.urlopen(f"http://127.0.0.1:{self.hport}/", timeout=20) as r:
            doc = ET.fromstring(r.read())
        server = doc.find("tarn/statistics/server")
        got = {}
        for item in server.findall("nsstat"):
            got[("nsstat", item.findtext("name"))] = int(item.findtext("counter"))
        for item in server.findall("requests/opcode"):
            got[("opcode", item.findtext("name"))] = int(item.findtext("counter"))
        for item in server.findall("queries-in/rdtype"):
            got[("qtype", item.findtext("name"))] = int(item.findtext("counter"))
        for zone in doc.iter("zone"):
            for counter in zone.findall("counters/*"):
                got[(zone.findtext("name"), counter.tag)] = int(counter.text)
        return got

    def stop(self):
        assert self.daemon.stop() == 0, self.daemon.text()


@pytest.fixture
def servers(program, tmp_path):
    """servers(name, ...) starts a Server in tmp_path/name; all are stopped
    (and checked for sanitizer reports) at the end."""
    started = []

    def start(name, **kw):
        srv = Server(program, tmp_path / name, **kw)
        started.append(srv)
        return srv

    yield start
    for srv in reversed(started):
        try:
            srv.stop()
        finally:
            srv.daemon.kill()


def master(origin, extra=""):
    return f'zone "{origin}" {{ type master; file "{origin}.db"; {extra} }};\n'


# ---- Dynamic updates ----

UPD_ZONE = zone_text("upd.test", 1, "www A 192.0.2.1\nkeep TXT \"kept\"\n")


def update(port, build, tcp, signed):
    u = dns.update.UpdateMessage("upd.test.")
    if signed:
        u.use_tsig(KEYRING, keyname="rep-key", algorithm=dns.tsig.HMAC_SHA256)
    build(u)
    send = dns.query.tcp if tcp else dns.query.udp
    r = send(u, "127.0.0.1", port=port, timeout=10)
    assert r.rcode() == dns.rcode.NOERROR, dns.rcode.to_text(r.rcode())


# (what the update does, then what each watched name answers: rcode and
# addresses). The watched queries are warmed before the first step and
# asked again, the same bytes, after each.
UPDATE_STEPS = [
    ("add an address to a name that did not exist",
     lambda u: u.add("new", 300, "A", "192.0.2.50"),
     {"new": (dns.rcode.NOERROR, ["192.0.2.50"]), "www": (dns.rcode.NOERROR, ["192.0.2.1"])}),
    ("add a second address",
     lambda u: u.add("new", 300, "A", "192.0.2.51"),
     {"new": (dns.rcode.NOERROR, ["192.0.2.50", "192.0.2.51"])}),
    ("change an address",
     lambda u: (u.delete("www", "A"), u.add("www", 300, "A", "192.0.2.2")),
     {"www": (dns.rcode.NOERROR, ["192.0.2.2"])}),
    ("delete one address of two",
     lambda u: u.delete("new", "A", "192.0.2.50"),
     {"new": (dns.rcode.NOERROR, ["192.0.2.51"])}),
    ("delete the set but keep the name",
     lambda u: (u.delete("www", "A"), u.add("www", 300, "TXT", "only text")),
     {"www": (dns.rcode.NOERROR, [])}),
    ("delete the name: NXDOMAIN again",
     lambda u: u.delete("new"),
     {"new": (dns.rcode.NXDOMAIN, []), "www": (dns.rcode.NOERROR, [])}),
    ("add it back",
     lambda u: u.add("new", 300, "A", "192.0.2.52"),
     {"new": (dns.rcode.NOERROR, ["192.0.2.52"])}),
]


@pytest.mark.parametrize("tcp,signed", [(False, False), (True, False), (False, True)],
                         ids=["udp-by-address", "tcp-by-address", "udp-by-key"])
def test_dynamic_updates_change_the_repeated_answer_at_once(servers, tcp, signed):
    allow = 'key "rep-key";' if signed else "127.0.0.1;"
    srv = servers("upd", zones=master("upd.test", f"allow-update {{ {allow} }};"),
                  files={"upd.test.db": UPD_ZONE})
    watched = {name: query_wire(f"{name}.upd.test", "A") for name in ("new", "www")}
    soa = query_wire("upd.test", "SOA")
    assert warm(srv.port, watched["new"]).rcode() == dns.rcode.NXDOMAIN
    assert addresses(warm(srv.port, watched["www"])) == ["192.0.2.1"]
    last = serial(warm(srv.port, soa))
    assert last == 1
    for what, build, expect in UPDATE_STEPS:
        update(srv.port, build, tcp, signed)
        for name, (rcode, addrs) in expect.items():
            for _ in range(3):
                r = ask(srv.port, watched[name])
                assert (r.rcode(), addresses(r)) == (rcode, addrs), (what, name)
        now = serial(ask(srv.port, soa))
        assert now > last, what
        last = now
    # The untouched name's answer never moved.
    assert ask(srv.port, query_wire("keep.upd.test", "TXT")).answer[0][0].strings == (b"kept",)


# ---- Reloads after the zone file changed ----

@pytest.mark.parametrize("command", [("reload", "rel.test"), ("reload",)],
                         ids=["zone-reload", "server-reload"])
def test_reload_of_a_changed_file_changes_the_repeated_answer(servers, command):
    srv = servers("rel", zones=master("rel.test"),
                  files={"rel.test.db": zone_text("rel.test", 1, "www A 192.0.2.1\n")})
    www, new = query_wire("www.rel.test"), query_wire("new.rel.test")
    soa = query_wire("rel.test", "SOA")
    assert addresses(warm(srv.port, www)) == ["192.0.2.1"]
    assert warm(srv.port, new).rcode() == dns.rcode.NXDOMAIN
    assert serial(warm(srv.port, soa)) == 1
    for version, address in ((2, "192.0.2.2"), (3, "192.0.2.3")):
        srv.write("rel.test.db", zone_text("rel.test", version,
                                           f"www A {address}\nnew A 192.0.2.{100 + version}\n"))
        srv.ctl(*command)
        # The load may be queued: the serial tells when it is in.
        assert until(lambda: serial(ask(srv.port, soa)) == version, 30), srv.log()
        for _ in range(3):
            assert addresses(ask(srv.port, www)) == [address]
            assert addresses(ask(srv.port, new)) == [f"192.0.2.{100 + version}"]
    # And the name goes away again.
    srv.write("rel.test.db", zone_text("rel.test", 4, "www A 192.0.2.4\n"))
    srv.ctl(*command)
    assert until(lambda: serial(ask(srv.port, soa)) == 4, 30), srv.log()
    assert ask(srv.port, new).rcode() == dns.rcode.NXDOMAIN


# ---- A secondary following its primary ----

def test_secondary_answer_follows_the_primary_notify(servers):
    sport = free_port()
    primary = servers("primary", zones=master(
        "sec.test", f"allow-update {{ 127.0.0.1; }}; notify explicit; "
                    f"also-notify {{ 127.0.0.1 port {sport}; }};"),
        files={"sec.test.db": zone_text("sec.test", 1, "www A 192.0.2.1\n")})
    secondary = servers("secondary", port=sport, zones=(
        f'zone "sec.test" {{ type slave; file "sec.test.bk"; '
        f"masters {{ 127.0.0.1 port {primary.port}; }}; }};\n"))
    www, new = query_wire("www.sec.test"), query_wire("new.sec.test")
    soa = query_wire("sec.test", "SOA")
    assert until(lambda: serial(ask(secondary.port, soa)) == 1, 30), secondary.log()
    assert addresses(warm(secondary.port, www)) == ["192.0.2.1"]
    assert warm(secondary.port, new).rcode() == dns.rcode.NXDOMAIN
    warm(secondary.port, soa)

    for version, build, expect_www, expect_new in (
            (2, lambda u: u.add("new", 300, "A", "192.0.2.7"), ["192.0.2.1"], ["192.0.2.7"]),
            (3, lambda u: (u.delete("www", "A"), u.add("www", 300, "A", "192.0.2.9")),
             ["192.0.2.9"], ["192.0.2.7"]),
            (4, lambda u: u.delete("new"), ["192.0.2.9"], None)):
        u = dns.update.UpdateMessage("sec.test.")
        build(u)
        assert dns.query.tcp(u, "127.0.0.1", port=primary.port,
                             timeout=10).rcode() == dns.rcode.NOERROR
        assert serial(ask(primary.port, soa)) == version
        # The notify brings the transfer; the repeated bytes follow it.
        assert until(lambda: serial(ask(secondary.port, soa)) == version, 30), secondary.log()
        for _ in range(3):
            assert addresses(ask(secondary.port, www)) == expect_www
            r = ask(secondary.port, new)
            if expect_new is None:
                assert r.rcode() == dns.rcode.NXDOMAIN
            else:
                assert addresses(r) == expect_new


# ---- Counters ----

COUNTED = zone_text("cnt.test", 1, "".join(f"h{i} A 192.0.2.{i + 1}\n" for i in range(8))
                    + "www A 192.0.2.100\nsub NS ns.sub\nns.sub A 192.0.2.53\n")
N = 6

# (kind, the name asked N times, the N different names, the counters each
# query moves by one: besides requests, responses, opcode QUERY and A
# queries, which all move).
COUNTER_KINDS = [
    ("answer", "www.cnt.test", [f"h{i}.cnt.test" for i in range(N)],
     {("nsstat", "QrySuccess"), ("nsstat", "QryAuthAns"),
      ("cnt.test/IN", "QrySuccess"), ("cnt.test/IN", "QryAuthAns")}),
    ("nxdomain", "nowhere.cnt.test", [f"nx{i}.cnt.test" for i in range(N)],
     {("nsstat", "QryNXDOMAIN"), ("nsstat", "QryAuthAns"),
      ("cnt.test/IN", "QryNXDOMAIN"), ("cnt.test/IN", "QryAuthAns")}),
    ("referral", "host.sub.cnt.test", [f"x{i}.sub.cnt.test" for i in range(N)],
     {("nsstat", "QryReferral"), ("nsstat", "QryNoauthAns"),
      ("cnt.test/IN", "QryReferral"), ("cnt.test/IN", "QryNoauthAns")}),
]
ALWAYS = {("nsstat", "Requestv4"), ("nsstat", "Response"), ("opcode", "QUERY"), ("qtype", "A")}


def moved(before, after):
    return {k: after.get(k, 0) - before.get(k, 0) for k in set(before) | set(after)
            if after.get(k, 0) != before.get(k, 0)}


@pytest.mark.parametrize("kind,same,different,counters", COUNTER_KINDS,
                         ids=[k[0] for k in COUNTER_KINDS])
def test_repeated_queries_move_the_counters_like_different_ones(servers, kind, same, different,
                                                                counters):
    srv = servers("cnt", zones=master("cnt.test", "zone-statistics yes;"),
                  files={"cnt.test.db": COUNTED})
    wire = query_wire(same)
    first = warm(srv.port, wire)
    assert first.rcode() == (dns.rcode.NXDOMAIN if kind == "nxdomain" else dns.rcode.NOERROR)
    if kind == "referral":
        assert not first.answer and first.authority
    before = srv.stats()
    for _ in range(N):
        assert shape(ask(srv.port, wire)) == shape(first)
    repeated = moved(before, srv.stats())
    before = srv.stats()
    for name in different:
        assert ask(srv.port, query_wire(name)).rcode() == first.rcode()
    spread = moved(before, srv.stats())
    assert repeated == spread
    assert repeated == {k: N for k in ALWAYS | counters}, repeated


# ---- The cyclic order of a set ----

ROTATING = ["192.0.2.1", "192.0.2.2", "192.0.2.3"]
ROTATIONS = {tuple(ROTATING[i:] + ROTATING[:i]) for i in range(3)}
TRIES = 300  # bound on the asks to see every rotation (each worker turns its own)


def orders_seen(port, wires):
    """Asks the wires in turn until every rotation was seen (or TRIES
    asks); returns the orders seen, each checked to be a rotation."""
    seen = set()
    for i in range(TRIES):
        r = ask(port, wires[i % len(wires)])
        order = tuple(rd.address for rd in r.answer[0])
        assert order in ROTATIONS, order
        seen.add(order)
        if seen == ROTATIONS:
            break
    return seen


def test_repeated_answers_keep_rotating_the_set(servers):
    srv = servers("rot", zones=master("rot.test"),
                  files={"rot.test.db": zone_text(
                      "rot.test", 1, "".join(f"www A {a}\n" for a in ROTATING))})
    # Different bytes each time (the name's case varies): every rotation
    # comes round.
    rng = random.Random(7)
    varied = ["".join(c.upper() if rng.random() < 0.5 else c for c in "www.rot.test")
              for _ in range(64)]
    assert orders_seen(srv.port, [query_wire(n) for n in varied]) == ROTATIONS
    # The very same bytes, warmed: every rotation still comes round.
    wire = query_wire("www.rot.test")
    for _ in range(ROUNDS):
        ask(srv.port, wire)
    assert orders_seen(srv.port, [wire]) == ROTATIONS
    # Other bytes for the same set, warmed in turn: the same.
    assert orders_seen(srv.port, [query_wire("www.rot.test", edns=0)]) == ROTATIONS


# ---- Views by source address ----

VIEWS = ('view "two" { match-clients { 127.0.0.2; }; '
         'zone "v.test" { type master; file "two.db"; }; };\n'
         'view "one" { match-clients { any; }; '
         'zone "v.test" { type master; file "one.db"; }; };\n')
VIEW_ADDRESS = {"127.0.0.1": "192.0.2.1", "127.0.0.2": "192.0.2.2"}


@pytest.mark.parametrize("first", ["127.0.0.1", "127.0.0.2"])
def test_views_answer_the_same_bytes_each_their_own_way(servers, first):
    srv = servers("views", zones=VIEWS, files={
        "one.db": zone_text("v.test", 1, "www A 192.0.2.1\n"),
        "two.db": zone_text("v.test", 2, "www A 192.0.2.2\nonly A 192.0.2.22\n")})
    wire, only = query_wire("www.v.test"), query_wire("only.v.test")
    second = "127.0.0.2" if first == "127.0.0.1" else "127.0.0.1"
    assert addresses(warm(srv.port, wire, first)) == [VIEW_ADDRESS[first]]
    rng = random.Random(first)
    sources = [first, second] * ROUNDS + [rng.choice((first, second)) for _ in range(20)]
    for source in sources:
        assert addresses(ask(srv.port, wire, source)) == [VIEW_ADDRESS[source]], source
        r = ask(srv.port, only, source)
        if source == "127.0.0.2":
            assert addresses(r) == ["192.0.2.22"]
        else:
            assert r.rcode() == dns.rcode.NXDOMAIN


# ---- allow-query for one source ----

@pytest.mark.parametrize("first", ["allowed", "refused"])
def test_allow_query_decides_for_each_source(servers, first):
    srv = servers("aq", zones=master("aq.test", "allow-query { 127.0.0.1; };"),
                  files={"aq.test.db": zone_text("aq.test", 1, "www A 192.0.2.1\n")})
    wire = query_wire("www.aq.test")
    allowed, refused = "127.0.0.1", "127.0.0.3"

    def check(source):
        r = ask(srv.port, wire, source)
        if source == allowed:
            assert (r.rcode(), addresses(r)) == (dns.rcode.NOERROR, ["192.0.2.1"])
        else:
            assert (r.rcode(), r.answer) == (dns.rcode.REFUSED, [])

    order = [allowed, refused] if first == "allowed" else [refused, allowed]
    warm(srv.port, wire, order[0])
    for source in order * ROUNDS + order[::-1] * ROUNDS:
        check(source)


# ---- blackhole ----

def test_blackholed_source_gets_no_answer_after_another_warmed(servers):
    srv = servers("bh", zones=master("bh.test"), options="blackhole { 127.0.0.4; };",
                  files={"bh.test.db": zone_text("bh.test", 1, "www A 192.0.2.1\n")})
    wire = query_wire("www.bh.test")
    assert addresses(warm(srv.port, wire)) == ["192.0.2.1"]
    for _ in range(3):
        assert exchange(srv.port, wire, "127.0.0.4", timeout=1) is None
        # The server is alive and still answers the others.
        assert addresses(ask(srv.port, wire)) == ["192.0.2.1"]
        assert addresses(ask(srv.port, wire, "127.0.0.5")) == ["192.0.2.1"]


# ---- Query logging switched on ----

def test_query_log_switched_on_shows_the_repeated_queries(servers):
    srv = servers("ql", zones=master("ql.test"),
                  files={"ql.test.db": zone_text("ql.test", 1, "www A 192.0.2.1\n")})
    wire = query_wire("Www.Ql.test", rd=True)
    warm(srv.port, wire)
    line = "query: Www.Ql.test IN A +"
    assert line not in srv.log()
    srv.ctl("querylog")
    assert until(lambda: "query logging is now on" in srv.log(), 30)
    for _ in range(ROUNDS):
        ask(srv.port, wire)
    assert until(lambda: srv.log().count(line) == ROUNDS, 30), srv.log()[-3000:]
    srv.ctl("querylog")
    assert until(lambda: "query logging is now off" in srv.log(), 30)
    # A query is logged before it is answered: once the answers are in,
    # any line for them would be too.
    for _ in range(ROUNDS):
        assert addresses(ask(srv.port, wire)) == ["192.0.2.1"]
    assert srv.log().count(line) == ROUNDS


# ---- The same question in other shapes ----

BIG = "".join(f'big TXT "{"t" * 180} {i}"\n' for i in range(8))  # about 1.6 kB

# (id, name as asked, type, query flags and EDNS, whether the answer is
# truncated).
SHAPES = [
    ("plain", "www.shape.test", "A", {}, False),
    ("upper", "WWW.SHAPE.TEST", "A", {}, False),
    ("mixed", "wWw.ShApE.tEsT", "A", {}, False),
    ("rd", "www.shape.test", "A", {"rd": True}, False),
    ("cd", "www.shape.test", "A", {"cd": True}, False),
    ("rd-cd", "www.shape.test", "A", {"rd": True, "cd": True}, False),
    ("edns", "www.shape.test", "A", {"edns": 0}, False),
    ("edns-do", "www.shape.test", "A", {"edns": 0, "do": True}, False),
    ("edns-do-mixed", "WWW.shape.test", "A", {"edns": 0, "do": True}, False),
    ("big-noedns", "big.shape.test", "TXT", {}, True),
    ("big-small", "big.shape.test", "TXT", {"edns": 0, "payload": 300}, True),
    ("big-512", "big.shape.test", "TXT", {"edns": 0, "payload": 512}, True),
    ("big-1232", "big.shape.test", "TXT", {"edns": 0, "payload": 1232}, True),
    ("big-4096", "big.shape.test", "TXT", {"edns": 0, "payload": 4096}, False),
    ("big-4096-do", "BIG.shape.test", "TXT", {"edns": 0, "payload": 4096, "do": True}, False),
    ("big-4096-upper", "BIG.SHAPE.TEST", "TXT", {"edns": 0, "payload": 4096}, False),
]


def check_shape(r, name, rdtype, kw, truncated):
    assert r.rcode() == dns.rcode.NOERROR
    assert str(r.question[0].name) == name + "."
    assert bool(r.flags & dns.flags.TC) == truncated
    assert bool(r.flags & dns.flags.AA)
    assert bool(r.flags & dns.flags.RD) == kw.get("rd", False)
    assert bool(r.flags & dns.flags.CD) == kw.get("cd", False)
    if "edns" in kw:
        assert r.edns == 0
        assert bool(r.ednsflags & dns.flags.DO) == kw.get("do", False)
    else:
        assert r.edns == -1
    got = r.answer[0] if r.answer else []
    if truncated:
        # Whatever records fit, never all.
        assert len(got) < 8
        return
    assert len(r.answer) == 1
    # The owner of the answer is the name as asked (compressed onto the
    # question).
    assert str(got.name) == name + "."
    if rdtype == "A":
        assert [rd.address for rd in got] == ["192.0.2.1"]
    else:
        assert len(got) == 8


def test_each_shape_of_the_question_gets_its_own_answer(servers):
    srv = servers("shape", zones=master("shape.test"),
                  files={"shape.test.db": zone_text("shape.test", 1, "www A 192.0.2.1\n" + BIG)})
    wires = {sid: query_wire(name, rdtype, **kw) for sid, name, rdtype, kw, _ in SHAPES}
    for sid, name, rdtype, kw, truncated in SHAPES:
        check_shape(warm(srv.port, wires[sid]), name, rdtype, kw, truncated)
    rng = random.Random(20261229)
    for order in (SHAPES[::-1], rng.sample(SHAPES, len(SHAPES)), rng.sample(SHAPES, len(SHAPES))):
        for sid, name, rdtype, kw, truncated in order:
            check_shape(ask(srv.port, wires[sid]), name, rdtype, kw, truncated)
    # Every truncated one is whole over TCP.
    for sid, name, rdtype, kw, truncated in SHAPES:
        if truncated:
            r = dns.query.tcp(dns.message.from_wire(wires[sid]), "127.0.0.1", port=srv.port,
                              timeout=10)
            check_shape(r, name, rdtype, kw, False)


# ---- TSIG after unsigned warming ----

def test_signed_query_after_unsigned_warming_gets_a_signed_answer(servers):
    srv = servers("tsig", zones=master("tsig.test"),
                  files={"tsig.test.db": zone_text("tsig.test", 1, "www A 192.0.2.1\n")})
    wire = query_wire("www.tsig.test", edns=0)
    unsigned = warm(srv.port, wire)
    assert not unsigned.had_tsig
    for _ in range(3):
        q = dns.message.from_wire(wire)
        q.id = random.getrandbits(16)
        q.use_tsig(KEYRING, keyname="rep-key", algorithm=dns.tsig.HMAC_SHA256)
        # dnspython checks the answer's signature against the query's.
        r = dns.query.udp(q, "127.0.0.1", port=srv.port, timeout=10)
        assert r.had_tsig and r.tsig_error == 0
        assert addresses(r) == ["192.0.2.1"]
        # And the unsigned bytes again: unsigned.
        r = ask(srv.port, wire)
        assert not r.had_tsig and addresses(r) == ["192.0.2.1"]
    # A key the server does not have: NOTAUTH with BADKEY, not the answer.
    q = dns.message.from_wire(wire)
    q.use_tsig(dns.tsigkeyring.from_text({"other-key": ("hmac-sha256", TSIG_SECRET)}),
               keyname="other-key", algorithm=dns.tsig.HMAC_SHA256)
    for _ in range(2):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(10)
            s.sendto(q.to_wire(), ("127.0.0.1", srv.port))
            reply = s.recv(65535)
        assert reply[3] & 0x0F == dns.rcode.NOTAUTH
        assert reply[6:8] == b"\0\0"  # no answer records
        with pytest.raises(dns.tsig.PeerBadKey):
            dns.message.from_wire(reply, keyring=False)


# ---- A cached answer's TTL going down ----

def test_cached_answer_ttl_goes_down_between_repeats(servers):
    upstream = servers("upstream", zones=master("far.test"),
                       files={"far.test.db": zone_text("far.test", 1, "www A 192.0.2.1\n",
                                                       ttl=3600)})
    resolver = servers("resolver", zones=(
        f'view "rec" {{ recursion yes; allow-recursion {{ 127.0.0.1; }}; '
        f"dnssec-validation no; forward only; "
        f"forwarders port {upstream.port} {{ 127.0.0.1; }}; }};\n"))
    wire = query_wire("www.far.test", rd=True)
    first = ask(resolver.port, wire)
    assert first.rcode() == dns.rcode.NOERROR and addresses(first) == ["192.0.2.1"]
    start = first.answer[0].ttl
    assert 3590 <= start <= 3600
    served = upstream.stats()[("nsstat", "Response")]
    # Within the first second the TTL may still hold; it goes down after.
    ttls = [start]
    assert until(lambda: ttls.append(ask(resolver.port, wire).answer[0].ttl) or ttls[-1] < start,
                 10), ttls
    assert ttls == sorted(ttls, reverse=True), ttls
    lower = ttls[-1]
    for _ in range(3):
        r = ask(resolver.port, wire)
        assert addresses(r) == ["192.0.2.1"] and r.answer[0].ttl <= lower
    # All of them came from the cache.
    assert upstream.stats()[("nsstat", "Response")] == served


# ---- Zones added and removed by reconfiguration ----

def test_zones_added_and_removed_by_reconfig(servers):
    base = master("stay.test")
    srv = servers("zones", zones=base, files={
        "stay.test.db": zone_text("stay.test", 1, "www A 192.0.2.1\n"),
        "added.test.db": zone_text("added.test", 5, "www A 192.0.2.5\n")})
    wire, stay = query_wire("www.added.test"), query_wire("www.stay.test")
    assert warm(srv.port, wire).rcode() == dns.rcode.REFUSED
    warm(srv.port, stay)
    for present in (True, False, True):
        srv.reconfigure(zones=base + (master("added.test") if present else ""))
        srv.ctl("reconfig")
        want = dns.rcode.NOERROR if present else dns.rcode.REFUSED
        assert until(lambda: ask(srv.port, wire).rcode() == want, 30), srv.log()
        for _ in range(3):
            r = ask(srv.port, wire)
            assert r.rcode() == want
            assert addresses(r) == (["192.0.2.5"] if present else [])
            assert addresses(ask(srv.port, stay)) == ["192.0.2.1"]


# ---- NSID and the built-in CHAOS zones ----

def nsid_of(r):
    found = [o for o in r.options if o.otype == dns.edns.NSID]
    return found[0].data if found else None


def test_nsid_and_version_follow_the_configuration(servers):
    srv = servers("chaos", zones=master("ch.test"), options='server-id "unit-1"; version "v1";',
                  files={"ch.test.db": zone_text("ch.test", 1, "www A 192.0.2.1\n")})
    with_nsid = query_wire("www.ch.test", edns=0,
                           options=[dns.edns.GenericOption(dns.edns.NSID, b"")])
    without = query_wire("www.ch.test", edns=0)
    version = query_wire("version.tarn", "TXT", "CH")
    ident = query_wire("id.server", "TXT", "CH")

    def text(r):
        return [b"".join(rd.strings).decode() for s in r.answer for rd in s]

    assert nsid_of(warm(srv.port, without)) is None
    assert nsid_of(warm(srv.port, with_nsid)) == b"unit-1"
    assert text(warm(srv.port, version)) == ["v1"]
    assert text(warm(srv.port, ident)) == ["unit-1"]
    for _ in range(3):
        assert nsid_of(ask(srv.port, without)) is None
        assert nsid_of(ask(srv.port, with_nsid)) == b"unit-1"
    srv.reconfigure(options='server-id "unit-2"; version "v2";')
    srv.ctl("reload")
    assert until(lambda: text(ask(srv.port, version)) == ["v2"], 30), srv.log()
    for _ in range(3):
        assert text(ask(srv.port, version)) == ["v2"]
        assert text(ask(srv.port, ident)) == ["unit-2"]
        assert nsid_of(ask(srv.port, with_nsid)) == b"unit-2"
        assert nsid_of(ask(srv.port, without)) is None
