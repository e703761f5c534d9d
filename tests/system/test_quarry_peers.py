"""quarry against knotd and nsd on loopback: the sections it prints hold the
records dnspython receives for the same question, +short equals kdig
+short, over UDP and TCP, with EDNS, DNSSEC, NSID, transfers and TSIG."""
import base64
import re
import shutil
import subprocess

import dns.message
import dns.query
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.reversename
import pytest

from lookup_peers import free_port, run, start_knot, start_nsd, stop, tool, wait_serving

SECRET = base64.b64encode(bytes(range(1, 33))).decode()
WRONG = base64.b64encode(bytes(range(2, 34))).decode()
KEYNAME = "qkey.example."

ZONE = """$ORIGIN example.test.
$TTL 3600
@       IN SOA  ns1.example.test. hostmaster.example.test. 0 7200 3600 1209600 300
        IN NS   ns1.example.test.
        IN MX   10 mail.example.test.
        IN MX   20 mail2.example.test.
ns1     IN A    127.0.0.1
www     IN A    192.0.2.80
        IN A    192.0.2.81
        IN AAAA 2001:db8::80
mail    IN A    192.0.2.25
alias   IN CNAME alias2
alias2  IN CNAME www
txt     IN TXT  "hello world" "two"
        IN TXT  "second"
"""
for i in range(30):
    ZONE += f'big IN TXT "record {i:02d} {"x" * 60}"\n'

QUERIES = [
    ("www.example.test", "A"),
    ("www.example.test", "AAAA"),
    ("example.test", "MX"),
    ("txt.example.test", "TXT"),
    ("alias.example.test", "A"),
    ("nope.example.test", "A"),       # NXDOMAIN
    ("www.example.test", "MX"),       # NODATA
    ("www.example.test", "ANY"),
    ("example.test", "SOA"),
]

KEYS = f"""key:
  - id: {KEYNAME}
    algorithm: hmac-sha256
    secret: {SECRET}
"""


@pytest.fixture(params=["knot", "nsd"])
def peer(request, tmp_path):
    port = free_port()
    d = tmp_path / request.param
    d.mkdir()
    if request.param == "knot":
        proc, log = start_knot(d, port, {"example.test": ZONE}, keys=KEYS, keyname=KEYNAME)
    else:
        proc, log = start_nsd(d, port, {"example.test": ZONE})
    try:
        wait_serving(proc, port, "example.test.", log)
        yield request.param, port
    finally:
        stop(proc)


def quarry(port, *args, **kw):
    return run([tool("quarry"), "@127.0.0.1", "-p", str(port), *args], **kw)


def section(out, name):
    """The record lines of one section of quarry's output."""
    lines, inside = [], False
    for line in out.splitlines():
        if line.startswith(f";; {name} SECTION:"):
            inside = True
            continue
        if inside:
            if not line.strip():
                break
            lines.append(line)
    return lines


def records(lines):
    """(owner, type, rdata) of zone-file lines, rdata normalised by dnspython."""
    out = set()
    for line in lines:
        owner, ttl, rdclass, rdtype, rest = re.split(r"\s+", line, maxsplit=4)
        rd = dns.rdata.from_text(rdclass, rdtype, rest)
        out.add((owner.lower(), dns.rdatatype.from_text(rdtype), rd.to_text()))
    return out


def rrsets(msg_section):
    out = set()
    for rrset in msg_section:
        for rd in rrset:
            out.add((rrset.name.to_text().lower(), rrset.rdtype, rd.to_text()))
    return out


def kdig_short(port, name, rdtype, *opts):
    if shutil.which("kdig") is None:
        pytest.skip("kdig is not installed")
    p = subprocess.run(["kdig", "@127.0.0.1", "-p", str(port), "+short", *opts, name, rdtype],
                       capture_output=True, text=True, timeout=60)
    return p.stdout.splitlines()


@pytest.mark.parametrize("transport", ["udp", "tcp"])
def test_answers_equal_the_peers_data(peer, transport):
    _, port = peer
    extra = ["+tcp"] if transport == "tcp" else []
    for name, rdtype in QUERIES:
        p = quarry(port, name, rdtype, *extra)
        assert p.returncode == 0, p.stdout + p.stderr
        q = dns.message.make_query(name, rdtype)
        q.flags |= dns.flags.RD
        r = (dns.query.tcp if transport == "tcp" else dns.query.udp)(q, "127.0.0.1", port=port,
                                                                     timeout=10)
        assert f"status: {dns.rcode.to_text(r.rcode())}," in p.stdout
        assert records(section(p.stdout, "ANSWER")) == rrsets(r.answer), (name, rdtype)
        assert records(section(p.stdout, "AUTHORITY")) == rrsets(r.authority), (name, rdtype)
        m = re.search(r"ANSWER: (\d+), AUTHORITY: (\d+), ADDITIONAL: (\d+)", p.stdout)
        assert int(m.group(1)) == sum(len(x) for x in r.answer)
        assert f";; SERVER: 127.0.0.1#{port}(127.0.0.1)" in p.stdout
        short = quarry(port, name, rdtype, "+short", *extra)
        assert short.stdout.splitlines() == kdig_short(port, name, rdtype, *extra), (name, rdtype)


def test_big_answer_truncated_then_tcp(peer):
    _, port = peer
    p = quarry(port, "big.example.test", "TXT", "+bufsize=512")
    assert ";; Truncated, retrying in TCP mode." in p.stdout
    assert len(section(p.stdout, "ANSWER")) == 30
    p = quarry(port, "big.example.test", "TXT", "+bufsize=512", "+ignore")
    assert ";; Truncated" not in p.stdout and " tc " in p.stdout.split(";; flags:")[1]


def test_edns_dnssec_nsid_norec(peer):
    name, port = peer
    p = quarry(port, "www.example.test", "+dnssec", "+nsid", "+bufsize=1232", "+norec")
    assert p.returncode == 0, p.stdout
    assert ";; OPT PSEUDOSECTION:" in p.stdout
    opt = p.stdout.split(";; OPT PSEUDOSECTION:")[1].splitlines()[1]
    assert "flags: do" in opt, opt
    assert "udp: " in opt
    ident = "knot-nsid-test" if name == "knot" else "nsd-nsid-test"
    spaced = " ".join(f"{b:02x}" for b in ident.encode())
    assert f"; NSID: {spaced} " in p.stdout, p.stdout
    flags = p.stdout.split(";; flags:")[1].splitlines()[0]
    assert " rd" not in flags.split(";")[0]


def test_axfr_serial_zero_runs_to_the_closing_soa(peer):
    _, port = peer
    p = quarry(port, "example.test", "AXFR")
    assert p.returncode == 0, p.stdout
    lines = [ln for ln in p.stdout.splitlines() if ln and not ln.startswith(";")]
    got = records(lines)
    xfr = dns.query.xfr("127.0.0.1", "example.test", port=port, relativize=False)
    want = set()
    count = 0
    for m in xfr:
        for rrset in m.answer:
            count += len(rrset)
            for rd in rrset:
                want.add((rrset.name.to_text().lower(), rrset.rdtype, rd.to_text()))
    assert got == want
    assert lines[0].split()[3] == "SOA" and lines[-1].split()[3] == "SOA"
    m = re.search(r";; XFR size: (\d+) records \(messages (\d+), bytes (\d+)\)", p.stdout)
    assert m and int(m.group(1)) == count == len(lines)


def test_ixfr_up_to_date_and_axfr_style(peer):
    _, port = peer
    # The zone's serial is 0: a client at serial 0 is up to date.
    p = quarry(port, "example.test", "ixfr=0")
    lines = [ln for ln in p.stdout.splitlines() if ln and not ln.startswith(";")]
    assert len(lines) == 1 and lines[0].split()[3] == "SOA", p.stdout
    # RFC 1982: 4294967295 is before 0, so the client is behind and gets
    # the zone (no journal: an AXFR-style answer), ended at its closing SOA.
    p = quarry(port, "example.test", "ixfr=4294967295")
    lines = [ln for ln in p.stdout.splitlines() if ln and not ln.startswith(";")]
    assert len(lines) > 2 and lines[-1].split()[3] == "SOA", p.stdout
    assert "XFR size" in p.stdout


def test_tsig(tmp_path):
    port = free_port()
    proc, log = start_knot(tmp_path, port, {"example.test": ZONE}, keys=KEYS, keyname=KEYNAME)
    try:
        wait_serving(proc, port, "example.test.", log)
        for extra in ([], ["+tcp"]):
            p = quarry(port, "-y", f"hmac-sha256:{KEYNAME}:{SECRET}", "example.test", "SOA", *extra)
            assert p.returncode == 0
            assert ";; TSIG PSEUDOSECTION:" in p.stdout, p.stdout
            assert "Some TSIG could not be validated" not in p.stdout
            assert "Couldn't verify" not in p.stdout
            assert SECRET not in p.stdout + p.stderr
            assert f"-y hmac-sha256:{KEYNAME}:<secret>" in p.stdout
        keyfile = tmp_path / "k.conf"
        keyfile.write_text(f'key "{KEYNAME}" {{\n\talgorithm hmac-sha256;\n\tsecret "{SECRET}";\n}};\n')
        p = quarry(port, "-k", str(keyfile), "example.test", "AXFR")
        assert p.returncode == 0
        assert "Some TSIG could not be validated" not in p.stdout
        assert p.stdout.count("\tSOA\t") == 2, p.stdout
        p = quarry(port, "-y", f"hmac-sha256:{KEYNAME}:{WRONG}", "example.test", "SOA")
        assert "Couldn't verify signature" in p.stdout or "BADSIG" in p.stdout, p.stdout
        assert WRONG not in p.stdout + p.stderr
    finally:
        stop(proc)


def test_ch_txt_from_nsd(tmp_path):
    port = free_port()
    proc, log = start_nsd(tmp_path, port, {"example.test": ZONE})
    try:
        wait_serving(proc, port, "example.test.", log)
        p = quarry(port, "id.server", "CH", "TXT", "+short")
        assert p.stdout.splitlines() == ['"nsd-identity-test"']
        assert p.stdout.splitlines() == kdig_short(port, "id.server", "TXT", "-c", "CH")
    finally:
        stop(proc)


def test_reverse_names_equal_dnspython():
    for addr in ["192.0.2.1", "2001:db8::1", "::1", "10.0.0.255"]:
        p = run([tool("quarry"), "-x", addr, "+qr", "@127.0.0.1", "-p", "9", "+tries=1",
                 "+timeout=1"])
        q = section(p.stdout, "QUESTION")
        assert q, p.stdout
        assert q[0].split()[0].lstrip(";") == dns.reversename.from_address(addr).to_text()


def test_ixfr_incremental_from_knot_journal(tmp_path):
    import signal
    import time
    import dns.query as dq
    port = free_port()
    extra = "    zonefile-load: difference\n    journal-content: changes\n"
    proc, log = start_knot(tmp_path, port, {"example.test": ZONE.replace(" 0 7200", " 1 7200")},
                           extra_zone=extra)
    try:
        wait_serving(proc, port, "example.test.", log)
        (tmp_path / "example.test.zone").write_text(
            ZONE.replace(" 0 7200", " 2 7200") + "added IN A 192.0.2.99\n")
        proc.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 60
        q = dns.message.make_query("example.test.", "SOA")
        while time.monotonic() < deadline:  # poll until the new serial is served
            r = dq.udp(q, "127.0.0.1", port=port, timeout=2)
            if r.answer and r.answer[0][0].serial == 2:
                break
        else:
            pytest.skip("knotd did not load the changed zone")
        p = quarry(port, "example.test", "ixfr=1")
        lines = [ln for ln in p.stdout.splitlines() if ln and not ln.startswith(";")]
        serials = [ln.split()[6] for ln in lines if ln.split()[3] == "SOA"]
        assert serials == ["2", "1", "2", "2"], p.stdout
        assert any("added.example.test." in ln and "192.0.2.99" in ln for ln in lines)
        m = re.search(r";; XFR size: (\d+) records", p.stdout)
        assert int(m.group(1)) == len(lines)
    finally:
        stop(proc)
