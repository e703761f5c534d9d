"""The HTTP statistics channel of tarnsrv, read with curl, xmllint and
xsltproc: the document's root, versions and stylesheet instruction, the
served stylesheet turning it into well-formed XHTML, 404 elsewhere; every
counter equal to a known traffic mix sent with dnspython; the lists that
omit zeros and those that do not; who may connect; and listeners across
reloads. Each test runs the daemon on free loopback ports in its own
directory."""
import base64
import os
import pathlib
import re
import shutil
import tempfile
import signal
import socket
import subprocess

import dns.edns
import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.tsig
import dns.tsigkeyring
import pytest

from daemon_harness import Daemon, base_options, free_port
from waits import until

SECRET = base64.b64encode(b"statistics-channel-test-key-0123").decode()

EXAMPLE = """$TTL 300
@ IN SOA ns.example. host.example. 2026122701 3600 600 86400 300
@ IN NS ns.example.
ns IN A 192.0.2.1
www IN A 192.0.2.2
sub IN NS ns.sub.example.
ns.sub IN A 192.0.2.53
""" + "".join(f'big IN TXT "{"x" * 200} {i}"\n' for i in range(8))

PLAIN = """$TTL 300
@ IN SOA ns.plain. host.plain. 5 3600 600 86400 300
@ IN NS ns.plain.
ns IN A 192.0.2.7
"""


def conf(workdir, port, channels, extra_zones=""):
    return (f"options {{ {base_options(workdir, port)} }};\n"
            f'key "stats-key" {{ algorithm hmac-sha256; secret "{SECRET}"; }};\n'
            f"{channels}"
            'zone "example" { type master; file "example.db"; zone-statistics yes; };\n'
            'zone "plain" { type master; file "plain.db"; };\n'
            'zone "absent" { type master; file "absent.db"; };\n'
            f"{extra_zones}")


def channel(port, allow="allow { 127.0.0.1; }"):
    return f"statistics-channels {{ inet 127.0.0.1 port {port} {allow}; }};\n"


def free_tcp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def daemon(program, tmp_path):
    started = []

    def start(channels, extra_zones=""):
        (tmp_path / "example.db").write_text(EXAMPLE)
        (tmp_path / "plain.db").write_text(PLAIN)
        port = free_port()
        d = Daemon(program("tarnsrv"), tmp_path, conf(tmp_path, port, channels, extra_zones),
                   port)
        started.append(d)
        return d.start()

    yield start
    for d in started:
        try:
            assert d.stop() == 0, d.text()
        finally:
            d.kill()


def curl(url, *args):
    return subprocess.run(["curl", "-sS", "--max-time", "20", *args, url],
                          capture_output=True, text=True)


def fetch(tmp_path, hport, name="doc.xml", path="/", source=None):
    """The body at `path` into a file, checked well-formed by xmllint."""
    out = tmp_path / name
    extra = ["--interface", source] if source else []
    r = curl(f"http://127.0.0.1:{hport}{path}", "-o", str(out), "-w", "%{http_code}", *extra)
    assert r.returncode == 0 and r.stdout == "200", (r.stdout, r.stderr)
    check = subprocess.run(["xmllint", "--noout", str(out)], capture_output=True, text=True)
    assert check.returncode == 0, check.stderr
    return out


def xpath(doc, expr):
    r = subprocess.run(["xmllint", "--xpath", expr, str(doc)], capture_output=True, text=True)
    assert r.returncode == 0, (expr, r.stderr)
    return r.stdout.strip()


def count(doc, expr):
    return int(float(xpath(doc, f"count({expr})")))


def reload(d, times):
    d.proc.send_signal(signal.SIGHUP)
    assert until(lambda: d.text().count("reloading zones succeeded") >= times, 60), d.text()


# ---- The document and the stylesheet ----

def test_document_root_stylesheet_and_other_paths(daemon, tmp_path):
    hport = free_tcp_port()
    d = daemon(channel(hport))
    doc = fetch(tmp_path, hport)
    text = doc.read_text()
    assert '<?xml-stylesheet type="text/xsl" href="/tarnlib.xsl"?>' in text
    assert xpath(doc, "string(/omu/@version)") == "1.0"
    assert xpath(doc, "string(/omu/tarn/statistics/@version)") == "2.2"
    for part in ("views", "socketmgr", "taskmgr", "server", "memory"):
        assert count(doc, f"/omu/tarn/statistics/{part}") == 1, part
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ",
                        xpath(doc, "string(//server/boot-time)"))
    # The listener's own socket shows in the network status.
    assert count(doc, '//socketmgr/sockets/socket[name="statchannel"]') >= 1

    head = curl(f"http://127.0.0.1:{hport}/", "-o", "/dev/null", "-w", "%{content_type}")
    assert head.stdout.startswith("text/xml"), head.stdout
    head = curl(f"http://127.0.0.1:{hport}/tarnlib.xsl", "-o", "/dev/null", "-w",
                "%{content_type}")
    assert head.stdout.startswith("text/xslt+xml"), head.stdout

    xsl = fetch(tmp_path, hport, "tarnlib.xsl", "/tarnlib.xsl")
    html = tmp_path / "page.xhtml"
    r = subprocess.run(["xsltproc", "-o", str(html), str(xsl), str(doc)], capture_output=True,
                       text=True)
    assert r.returncode == 0, r.stderr
    assert subprocess.run(["xmllint", "--noout", str(html)]).returncode == 0
    page = html.read_text()
    assert 'xmlns="http://www.w3.org/1999/xhtml"' in page
    # The stylesheet's paths reach the document: headings and values of each part.
    for heading in ("Times", "Incoming Requests", "Server Statistics", "Socket I/O Statistics",
                    "Zones for View _default", "Network Status", "Tasks", "Memory Contexts"):
        assert f">{heading}<" in page, heading
    assert "example/IN" in page and "2026122701" in page
    assert xpath(doc, "string(//server/boot-time)") in page
    assert ">statchannel<" in page

    for path in ("/nothing", "/tarnlib.xsl/x", "/index.html", "//"):
        r = curl(f"http://127.0.0.1:{hport}{path}", "-o", "/dev/null", "-w", "%{http_code}")
        assert r.stdout == "404", (path, r.stdout)
    assert "statistics channel listening on 127.0.0.1#%d" % hport in d.text()


# ---- Counters against traffic ----

def udp(d, q, **kw):
    return dns.query.udp(q, "127.0.0.1", port=d.port, timeout=10, **kw)


def test_counters_equal_the_traffic_sent(daemon, tmp_path):
    hport = free_tcp_port()
    d = daemon(channel(hport))
    keyring = dns.tsigkeyring.from_text({"stats-key": SECRET})

    def query(name, rdtype="A", **kw):
        return dns.message.make_query(name, rdtype, **kw)

    # Plain IPv4 UDP answers: two in the counted zone, one elsewhere.
    assert udp(d, query("ns.example")).rcode() == dns.rcode.NOERROR
    assert udp(d, query("www.example")).rcode() == dns.rcode.NOERROR
    assert udp(d, query("ns.plain")).rcode() == dns.rcode.NOERROR
    # TCP.
    r = dns.query.tcp(query("www.example"), "127.0.0.1", port=d.port, timeout=10)
    assert r.rcode() == dns.rcode.NOERROR
    # EDNS.
    r = udp(d, query("www.example", use_edns=0, payload=1232))
    assert r.edns == 0
    # TSIG.
    q = query("ns.example")
    q.use_tsig(keyring, keyname="stats-key", algorithm=dns.tsig.HMAC_SHA256)
    r = udp(d, q)
    assert r.had_tsig
    # NXDOMAIN.
    assert udp(d, query("nowhere.example")).rcode() == dns.rcode.NXDOMAIN
    # Referral.
    r = udp(d, query("host.sub.example"))
    assert r.rcode() == dns.rcode.NOERROR and not r.answer and r.authority
    # Refused: a name outside every zone, recursion off; counted apart with
    # and without recursion desired.
    assert udp(d, query("elsewhere.test")).rcode() == dns.rcode.REFUSED
    q = query("elsewhere.test")
    q.flags &= ~dns.flags.RD
    assert udp(d, q).rcode() == dns.rcode.REFUSED
    # Truncated: the TXT set does not fit 512 bytes.
    r = udp(d, query("big.example", "TXT"))
    assert r.flags & dns.flags.TC

    doc = fetch(tmp_path, hport)

    def ns(name):
        return int(xpath(doc, f'string(//server/nsstat[name="{name}"]/counter)'))

    sent = 11
    expected = {
        "Requestv4": sent, "Requestv6": 0, "ReqEdns0": 1, "ReqTSIG": 1, "ReqTCP": 1,
        "ReqBadSIG": 0, "Response": sent, "TruncatedResp": 1, "RespEDNS0": 1, "RespTSIG": 1,
        "QrySuccess": 7, "QryAuthAns": 8, "QryNoauthAns": 1, "QryReferral": 1,
        "QryNXDOMAIN": 1, "QryNxrrset": 0, "QrySERVFAIL": 0, "AuthQryRej": 1,
        "RecQryRej": 1, "QryRecursion": 0,
    }
    got = {name: ns(name) for name in expected}
    assert got == expected

    assert xpath(doc, 'string(//server/requests/opcode[name="QUERY"]/counter)') == str(sent)
    assert count(doc, "//server/requests/opcode") == 1
    assert xpath(doc, 'string(//server/queries-in/rdtype[name="A"]/counter)') == str(sent - 1)
    assert xpath(doc, 'string(//server/queries-in/rdtype[name="TXT"]/counter)') == "1"
    assert count(doc, "//server/queries-in/rdtype") == 2

    # The counted zone saw what was asked of it; the other zone keeps none.
    zone = '//view[name="_default"]/zones/zone[name="example/IN"]'
    assert xpath(doc, f"string({zone}/serial)") == "2026122701"

    def zc(name):
        return int(xpath(doc, f"string({zone}/counters/{name})"))

    # Query outcomes count in the zone too; requests and responses only in
    # the server's counters (the zone is not known when they are counted).
    assert {n: zc(n) for n in ("QrySuccess", "QryReferral", "QryNXDOMAIN", "QryAuthAns",
                              "Requestv4")} == {
        "QrySuccess": 6, "QryReferral": 1, "QryNXDOMAIN": 1, "QryAuthAns": 7, "Requestv4": 0}
    assert count(doc, f"{zone}/counters/*") == 36
    assert count(doc, '//zone[name="plain/IN"]/counters') == 0


def test_request_counts_on_every_way_through_the_handler(daemon, tmp_path):
    # Each request is counted once by family and transport whichever way it
    # leaves the handler: answered with or without EDNS, refused for its
    # EDNS version, or unparsable; EDNS is counted only for a version taken.
    hport = free_tcp_port()
    d = daemon(channel(hport))

    def query(edns=None):
        q = dns.message.make_query("www.example", "A")
        if edns is not None:
            q.use_edns(edns=edns)
        return q

    # A header that parses, then a question cut short.
    cut = bytes.fromhex("abcd0000000100000000000003777777")
    cases = [  # (transport, message, expected rcode)
        ("udp", query(), dns.rcode.NOERROR),
        ("udp", query(edns=0), dns.rcode.NOERROR),
        ("tcp", query(), dns.rcode.NOERROR),
        ("tcp", query(edns=0), dns.rcode.NOERROR),
        ("udp", query(edns=1), dns.rcode.BADVERS),
        ("tcp", query(edns=1), dns.rcode.BADVERS),
        ("udp", cut, dns.rcode.FORMERR),
        ("tcp", cut, dns.rcode.FORMERR),
    ]
    for transport, msg, rcode in cases:
        wire = msg if isinstance(msg, bytes) else msg.to_wire()
        if transport == "udp":
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.settimeout(10)
                s.sendto(wire, ("127.0.0.1", d.port))
                reply = s.recv(65535)
        else:
            with socket.create_connection(("127.0.0.1", d.port), timeout=10) as s:
                s.sendall(len(wire).to_bytes(2, "big") + wire)
                reply = b""
                while len(reply) < 2 or len(reply) < 2 + int.from_bytes(reply[:2], "big"):
                    chunk = s.recv(65535)
                    assert chunk, (transport, msg)
                    reply += chunk
                reply = reply[2:]
        got = dns.message.from_wire(reply)
        assert got.rcode() == rcode, (transport, msg)

    doc = fetch(tmp_path, hport)

    def ns(name):
        return int(xpath(doc, f'string(//server/nsstat[name="{name}"]/counter)'))

    expected = {"Requestv4": 8, "Requestv6": 0, "ReqTCP": 4, "ReqEdns0": 2,
                "ReqBadEDNSVer": 2, "Response": 8, "RespEDNS0": 4}
    assert {name: ns(name) for name in expected} == expected


def test_unloaded_zone_and_which_lists_omit_zeros(daemon, tmp_path):
    hport = free_tcp_port()
    daemon(channel(hport))
    doc = fetch(tmp_path, hport)
    assert xpath(doc, 'string(//zone[name="absent/IN"]/serial)') == "-"
    assert xpath(doc, 'string(//zone[name="plain/IN"]/serial)') == "5"
    # Zeros are listed everywhere but in the server's resolver list: an
    # authoritative server has sent no resolver query.
    assert count(doc, "//server/nsstat") == 36
    assert count(doc, "//server/zonestat") == 13
    assert count(doc, "//server/sockstat") == 52
    assert count(doc, '//server/nsstat[counter="0"]') > 0
    assert count(doc, "//server/resstat") == 0
    nviews = count(doc, "//views/view")
    assert nviews >= 1
    assert count(doc, "//views/view/resstat") == 30 * nviews
    assert count(doc, '//views/view[name="_default"]/resstat[name="QryRTT1600+"]') == 1
    # Resolver order: the quota, socket and timeout counters follow Retry.
    names = xpath(doc, '//views/view[name="_default"]/resstat/name').replace("<name>", " ") \
        .replace("</name>", " ").split()
    assert names[12:17] == ["Retry", "QueryAbort", "QuerySockFail", "QueryTimeout", "GlueFetchv4"]
    socknames = xpath(doc, "//server/sockstat/name").replace("<name>", " ") \
        .replace("</name>", " ").split()
    assert "FDWatchClose" in socknames and "FdwatchBindFail" in socknames
    assert socknames.index("UDP4ConnFail") < socknames.index("UDP4Conn")


# ---- Who may connect ----

@pytest.mark.parametrize("allow", ["allow { 10.0.0.0/8; }", "allow { !127.0.0.1; any; }"])
def test_client_outside_allow_is_refused_and_logged(daemon, tmp_path, allow):
    hport = free_tcp_port()
    d = daemon(channel(hport, allow))
    r = curl(f"http://127.0.0.1:{hport}/", "-o", str(tmp_path / "x"))
    assert r.returncode != 0, r.stdout
    assert until(lambda: "rejected statistics connection from 127.0.0.1#" in d.text(), 30)


def test_clause_without_allow_serves_localhost_only(daemon, tmp_path):
    hport = free_tcp_port()
    d = daemon(channel(hport, allow=""))
    assert "has no 'allow' list: serving localhost only" in d.text()
    fetch(tmp_path, hport)
    # 127.0.0.2 reaches the loopback listener but is none of the host's
    # interface addresses.
    r = curl(f"http://127.0.0.1:{hport}/", "--interface", "127.0.0.2", "-o", "/dev/null")
    assert r.returncode != 0
    assert until(lambda: "rejected statistics connection from 127.0.0.2#" in d.text(), 30)


# ---- Across reloads ----

def listen_inode(port):
    """The inode of the socket listening on 127.0.0.1:port."""
    want = "0100007F:%04X" % port
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1] == want and fields[3] == "0A":
                return fields[9]
    return None


def test_reload_keeps_listener_replaces_its_list_and_dropping_stops_it(daemon, tmp_path):
    hport = free_tcp_port()
    d = daemon(channel(hport))
    fetch(tmp_path, hport)
    inode = listen_inode(hport)
    assert inode is not None

    # Same address, new list: the same socket, now refusing us.
    d.conf.write_text(conf(tmp_path, d.port, channel(hport, "allow { 10.0.0.0/8; }")))
    reload(d, 1)
    assert listen_inode(hport) == inode
    text = d.text()
    assert text.count("statistics channel listening on") == 1
    assert "stopping statistics channel" not in text
    assert curl(f"http://127.0.0.1:{hport}/", "-o", "/dev/null").returncode != 0
    assert until(lambda: "rejected statistics connection from 127.0.0.1#" in d.text(), 30)

    # Allowed again, still the same socket.
    d.conf.write_text(conf(tmp_path, d.port, channel(hport)))
    reload(d, 2)
    assert listen_inode(hport) == inode
    fetch(tmp_path, hport)

    # Without the statement the listener stops.
    d.conf.write_text(conf(tmp_path, d.port, ""))
    reload(d, 3)
    assert f"stopping statistics channel on 127.0.0.1#{hport}" in d.text()
    assert until(lambda: listen_inode(hport) is None, 30)
    assert curl(f"http://127.0.0.1:{hport}/", "-o", "/dev/null").returncode != 0


def port80_free():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("127.0.0.1", 80))
            return True
        except OSError:
            return False


PORT80 = "statistics-channels { inet 127.0.0.1 allow { 127.0.0.1; }; };\n"


def test_clause_without_port_listens_on_80(daemon, tmp_path):
    if not port80_free():
        pytest.skip("port 80 is taken or not ours to bind")
    d = daemon(PORT80)
    assert "statistics channel listening on 127.0.0.1#80" in d.text()
    fetch(tmp_path, 80)


def test_port_80_binds_on_a_reload_after_the_user_switch(program):
    """Run as nobody, a reload that adds the channel on port 80 still binds
    it: the daemon keeps the right to bind low ports."""
    if not port80_free():
        pytest.skip("port 80 is taken or not ours to bind")
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="tarnsrv-stats-", dir="/tmp"))
    os.chmod(workdir, 0o777)
    try:
        (workdir / "example.db").write_text(EXAMPLE)
        (workdir / "plain.db").write_text(PLAIN)
        port = free_port()
        d = Daemon(program("tarnsrv"), workdir, conf(workdir, port, ""), port,
                   ["-g", "-u", "nobody"]).start()
        try:
            d.conf.write_text(conf(workdir, port, PORT80))
            reload(d, 1)
            assert "statistics channel listening on 127.0.0.1#80" in d.text(), d.text()
            fetch(workdir, 80)
        finally:
            assert d.stop() == 0
            d.kill()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def test_ipv6_listener_serves_its_own_family_only(daemon, tmp_path):
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.bind(("::1", 0))
        hport = s.getsockname()[1]
    d = daemon(f"statistics-channels {{ inet ::1 port {hport} allow {{ ::1; }}; }};\n")
    out = tmp_path / "v6.xml"
    r = curl(f"http://[::1]:{hport}/", "-o", str(out), "-w", "%{http_code}")
    assert r.stdout == "200", r.stderr
    assert xpath(out, "string(/omu/tarn/statistics/@version)") == "2.2"
    assert f"statistics channel listening on ::1#{hport}" in d.text()
    # Nothing answers on the IPv4 side of that port.
    assert curl(f"http://127.0.0.1:{hport}/", "-o", "/dev/null").returncode != 0
