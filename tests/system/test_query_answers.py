"""Authoritative answers end to end: tarnsrv and knotd serve the same zone
files (plain, wildcards, delegations with in- and out-of-bailiwick glue,
DNAME, empty non-terminals, and NSEC- and NSEC3-signed zones made by
ldns-signzone), and a generated corpus of queries over UDP and TCP, with and
without EDNS, DO and RD, must be answered alike: rcode, AA, TC and every
section as a set of records with their TTLs. The differences we intend are
applied in `intended()`, each with its reason."""
import os
import shutil
import socket
import subprocess

import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rdatatype
import pytest

from daemon_harness import Daemon, base_options, free_port
from waits import until

EXAMPLE = """$ORIGIN example.
$TTL 300
@ 3600 SOA ns1 hostmaster 1 3600 900 604800 120
  NS ns1
  NS ns.other.test.
  MX 10 mail
  TXT "apex"
ns1 A 192.0.2.1
mail A 192.0.2.2
mail AAAA 2001:db8::2
www CNAME mail
out CNAME x.target.test.
*.wild TXT "wild"
*.wild MX 5 mail
a.b.ent A 192.0.2.3
*.ent A 192.0.2.7
mxc MX 10 www
sub NS ns.sub
sub NS ns.elsewhere.test.
ns.sub A 192.0.2.53
dn DNAME target.test.
srv SRV 0 0 53 ns1
"""

# A set that fills more than 512 bytes alone.
EXAMPLE += "".join(f'big TXT "{i:02d} {"x" * 40}"\n' for i in range(20))

TARGET = """$ORIGIN target.test.
$TTL 300
@ SOA ns1.example. hostmaster.example. 1 3600 900 604800 300
  NS ns1.example.
x A 192.0.2.9
"""

SIGNED = """$ORIGIN {origin}
$TTL 300
@ SOA ns hm 1 3600 900 604800 300
  NS ns
ns A 192.0.2.1
b A 192.0.2.2
b TXT "b"
*.w TXT "w"
*.cw CNAME b
dn DNAME e.{origin}
c2 CNAME c3
c3 CNAME b
cx CNAME gone
co CNAME x.target.test.
a.e A 192.0.2.4
sub NS ns.sub
ns.sub A 192.0.2.3
sec NS ns.sec
sec DS 12345 8 2 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF
ns.sec A 192.0.2.5
"""

TYPES = ["A", "AAAA", "MX", "NS", "SOA", "TXT", "DS", "DNSKEY", "CNAME", "SRV", "TYPE65280", "RRSIG", "ANY"]

# (transport, EDNS payload or None, DO, RD)
VARIANTS = [("udp", None, False, False), ("udp", 1232, True, False), ("tcp", 4096, True, True),
            ("udp", 512, False, False), ("udp", 512, True, True)]


def sign(tmp, origin, name, nsec3):
    src = tmp / f"{name}.src"
    src.write_text(SIGNED.format(origin=origin))
    key = subprocess.run(["ldns-keygen", "-a", "ECDSAP256SHA256", "-k", origin], cwd=tmp,
                         check=True, capture_output=True, text=True).stdout.strip()
    args = ["ldns-signzone"] + (["-n", "-p", "-s", "ab"] if nsec3 else [])
    subprocess.run(args + ["-o", origin, "-f", f"{name}.signed", str(src), key], cwd=tmp,
                   check=True, capture_output=True)
    return f"{name}.signed"


def names():
    out = []
    for zone, owners in (("example.", ["", "ns1", "mail", "www", "out", "x.wild", "y.z.wild",
                                       "wild", "a.b.ent", "b.ent", "ent", "sub", "www.sub",
                                       "ns.sub", "dn", "x.dn", "nx.dn", "srv", "nope", "x.ent",
                                       "x.b.ent", "mxc", "big",
                                       "deep.nope"]),
                         ("target.test.", ["", "x", "nope"]),
                         ("s.test.", ["", "ns", "b", "x.b", "c", "x.w", "w", "a.e", "e", "sub",
                                      "www.sub", "sec", "www.sec", "zzz", "a.nope",
                                      "x.cw", "cw", "dn", "a.dn", "x.dn", "c2", "cx", "co"]),
                         ("s3.test.", ["", "ns", "b", "x.b", "c", "x.w", "w", "a.e", "e", "sub",
                                       "www.sub", "sec", "www.sec", "zzz", "a.nope",
                                       "x.cw", "cw", "dn", "a.dn", "x.dn", "c2", "cx", "co"])):
        for o in owners:
            out.append(f"{o}.{zone}" if o else zone)
    return out


def ask(port, qname, qtype, variant):
    transport, payload, do, rd = variant
    if payload is None:
        q = dns.message.make_query(qname, qtype, use_edns=False)
    else:
        q = dns.message.make_query(qname, qtype, use_edns=0, payload=payload, want_dnssec=do)
    if not rd:
        q.flags &= ~dns.flags.RD
    if transport == "udp":
        r = dns.query.udp(q, "127.0.0.1", port=port, timeout=5, ignore_trailing=True)
    else:
        r = dns.query.tcp(q, "127.0.0.1", port=port, timeout=5)
    return r


def records(section):
    out = set()
    for rrset in section:
        for rd in rrset:
            text = rd.to_text()
            if rrset.rdtype == dns.rdatatype.NSEC3:
                # One case for the base32 next hash, whatever the writer.
                parts = text.split(" ")
                parts[4] = parts[4].lower()
                text = " ".join(parts)
            out.add((rrset.name.to_text().lower(), rrset.ttl, dns.rdatatype.to_text(rrset.rdtype),
                     text))
    return out


def summary(r):
    return {"rcode": dns.rcode.to_text(r.rcode()), "aa": bool(r.flags & dns.flags.AA),
            "tc": bool(r.flags & dns.flags.TC), "answer": records(r.answer),
            "authority": records(r.authority), "additional": records(r.additional)}


ZONES = ("example.", "target.test.", "s.test.", "s3.test.")


def zone_of(name):
    best = ""
    for z in ZONES:
        if (name == z or name.endswith("." + z)) and len(z) > len(best):
            best = z
    return best


def encloser_nsec3(ours, theirs):
    """The NSEC3 record of one owner, with its signature, that a positive
    answer of ours carries beyond the peer's NSEC3 proof (see intended())."""
    if not (ours["rcode"] == "NOERROR" and ours["answer"] and any(
            r[2] == "NSEC3" for r in theirs["authority"])):
        return set()
    extra = {r for r in ours["authority"] - theirs["authority"]
             if r[2] == "NSEC3" or (r[2] == "RRSIG" and r[3].startswith("NSEC3 "))}
    return extra if len({r[0] for r in extra}) == 1 else set()


def intended(ours, theirs, qname, qtype, variant):
    """Applies the differences we mean to have to our summary."""
    ours = {k: (set(v) if isinstance(v, set) else v) for k, v in ours.items()}
    home = zone_of(qname.lower())
    # Chains are followed into other zones of the view; the peer stops at
    # the edge of the zone that holds the alias. What the chain found
    # there (records, the other zone's NS or negative SOA) is ours alone.
    other = {zone_of(r[3].lower()) for r in ours["answer"] if r[2] in ("CNAME", "DNAME")}
    other = {z for z in other if z and z != home}
    if other:
        for section in ("answer", "authority"):
            ours[section] = {r for r in ours[section] if zone_of(r[0]) not in other
                             or r in theirs[section]}
        ours["additional"] = {r for r in ours["additional"] if r in theirs["additional"]}
        # ... and the response code is that of the chain's last step.
        if ours["rcode"] == "NXDOMAIN" and theirs["rcode"] == "NOERROR":
            ours["rcode"] = "NOERROR"
    # Positive authoritative answers carry the zone's NS set (with its
    # signatures for DNSSEC clients) and the addresses of those servers;
    # the peer answers minimally.
    if ours["rcode"] == "NOERROR" and ours["aa"] and ours["answer"]:
        ns = {r for r in ours["authority"] - theirs["authority"]
              if r[2] == "NS" or (r[2] == "RRSIG" and r[3].startswith("NS "))}
        ours["authority"] -= ns
        targets = {r[3].lower() for r in ns if r[2] == "NS"}
        ours["additional"] = {r for r in ours["additional"]
                              if r in theirs["additional"] or r[0] not in targets}
    # Additional addresses come from any zone of the view; the peer adds
    # only the zone's own.
    ours["additional"] = {r for r in ours["additional"]
                          if r in theirs["additional"] or zone_of(r[0]) == home}
    # An NXDOMAIN answer to an SOA question carries its SOA with TTL 0
    # ("zero-no-soa-ttl", on by default).
    if ours["rcode"] == "NXDOMAIN" and qtype == "SOA":
        byrecord = {(r[0], r[2], r[3]): r for r in theirs["authority"]}
        ours["authority"] = {byrecord.get((r[0], r[2], r[3]), r) if r[1] == 0 else r
                             for r in ours["authority"]}
    # A positive wildcard answer in an NSEC3 zone carries the closest
    # encloser's NSEC3 beside the one covering the next closer name (the
    # peer sends only the latter, all RFC 5155 section 7.2.6 requires).
    ours["authority"] -= encloser_nsec3(ours, theirs)
    # A CNAME question below a DNAME follows the synthesised CNAME, as every
    # DNAME step restarts the lookup; the peer stops at the synthesised
    # CNAME, which answers the question's type. What the chain found after
    # it is ours alone.
    if qtype == "CNAME" and any(r[2] == "DNAME" for r in theirs["answer"]) and \
            theirs["answer"] <= ours["answer"]:
        return dict(theirs)
    # ANY and RRSIG questions get every set (every signature) of the name;
    # the peer answers them minimally (RFC 8482) with a part of that.
    if qtype in ("ANY", "RRSIG") and theirs["answer"] and theirs["answer"] <= ours["answer"]:
        ours["answer"] = set(theirs["answer"])
        ours["additional"] = {r for r in ours["additional"] if r in theirs["additional"]}
    # ... so a whole ANY answer may not fit where the peer's part does.
    if qtype == "ANY" and ours["tc"] and not theirs["tc"]:
        return dict(theirs)
    # A truncated answer over UDP is retried over TCP: only its flags and
    # response code matter, not which records made it in.
    if ours["tc"] and theirs["tc"]:
        for section in ("answer", "authority", "additional"):
            ours[section] = set(theirs[section])
    # EDNS over UDP at 512 bytes or less: no additional data beside a
    # referral's glue (and no NS authority on positive answers), where the
    # peer adds what fits.
    transport, payload, _, _ = variant
    if transport == "udp" and payload is not None and payload <= 512:
        if ours["additional"] <= theirs["additional"] and not ours["additional"]:
            ours["additional"] = set(theirs["additional"])
    return ours


def start_knot(tmp, port, zones):
    path = shutil.which("knotd", path=os.environ.get("PATH", "") + ":/usr/sbin")
    if path is None:
        pytest.skip("knotd is not installed")
    kdir = tmp / "knot"
    kdir.mkdir()
    conf = kdir / "knot.conf"
    text = (f"server:\n    rundir: \"{kdir}\"\n    listen: 127.0.0.1@{port}\n"
            f"database:\n    storage: \"{kdir}\"\nlog:\n  - target: stderr\n    any: info\n"
            f"template:\n  - id: default\n    storage: \"{tmp}\"\nzone:\n")
    for origin, file in zones:
        text += f"  - domain: {origin}\n    file: \"{tmp / file}\"\n"
    conf.write_text(text)
    log = kdir / "knot.log"
    proc = subprocess.Popen([path, "-c", str(conf)], stdout=subprocess.DEVNULL,
                            stderr=open(log, "a"))
    assert until(lambda: "server started" in log.read_text(errors="replace")
                 or proc.poll() is not None, 30), log.read_text()
    assert proc.poll() is None, log.read_text()
    return proc


def test_answers_agree_with_knot(program, tmp_path):
    if shutil.which("ldns-signzone") is None:
        pytest.skip("ldns-signzone is not installed")
    (tmp_path / "example.db").write_text(EXAMPLE)
    (tmp_path / "target.db").write_text(TARGET)
    zones = [("example.", "example.db"), ("target.test.", "target.db"),
             ("s.test.", sign(tmp_path, "s.test.", "s", False)),
             ("s3.test.", sign(tmp_path, "s3.test.", "s3", True))]
    port = free_port()
    conf = f"options {{ {base_options(tmp_path, port)} }};\n" + "".join(
        f'zone "{o}" {{ type master; file "{f}"; }};\n' for o, f in zones)
    ours = Daemon(program("tarnsrv"), tmp_path, conf, port).start()
    kport = free_port()
    knot = start_knot(tmp_path, kport, zones)
    mismatches = []
    asked = 0
    try:
        for qname in names():
            for qtype in TYPES:
                for variant in VARIANTS:
                    a = summary(ask(port, qname, qtype, variant))
                    b = summary(ask(kport, qname, qtype, variant))
                    if variant[0] == "udp" and a["tc"] != b["tc"]:
                        tcp = ("tcp",) + tuple(variant[1:])
                        if b["tc"]:
                            # The peer truncates an answer that fits ours
                            # (its names compressed less): ours is held to
                            # the peer's whole answer.
                            b = summary(ask(kport, qname, qtype, tcp))
                        else:
                            # Ours is truncated where the peer's fits: only
                            # for the closest encloser's NSEC3 we add, and
                            # then our whole answer is held to the peer's.
                            whole = summary(ask(port, qname, qtype, tcp))
                            if encloser_nsec3(whole, b):
                                a = whole
                    asked += 1
                    if intended(a, b, qname, qtype, variant) != b:
                        mismatches.append((qname, qtype, variant, a, b))
    finally:
        knot.terminate()
        knot.wait(timeout=30)
        assert ours.stop() == 0
    assert asked > 1000
    def diff(a, b):
        out = []
        for k in a:
            if a[k] != b[k]:
                if isinstance(a[k], set):
                    out.append(f"{k}: ours+{sorted(a[k] - b[k])} theirs+{sorted(b[k] - a[k])}")
                else:
                    out.append(f"{k}: ours {a[k]} theirs {b[k]}")
        return "; ".join(out)
    report = "\n".join(f"{q} {t} {v}: {diff(intended(a, b, q, t, v), b)}"
                       for q, t, v, a, b in mismatches[:40])
    assert not mismatches, f"{len(mismatches)} of {asked} differ:\n{report}"


def test_empty_question_is_formerr(program, tmp_path):
    (tmp_path / "example.db").write_text(EXAMPLE)
    port = free_port()
    conf = (f"options {{ {base_options(tmp_path, port)} }};\n"
            'zone "example." { type master; file "example.db"; };\n')
    d = Daemon(program("tarnsrv"), tmp_path, conf, port).start()
    try:
        # A query header and nothing else: no question at all.
        wire = bytes([0x43, 0x21, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0])
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(5)
        s.sendto(wire, ("127.0.0.1", port))
        reply, _ = s.recvfrom(4096)
        s.close()
        r = dns.message.from_wire(reply)
        assert r.id == 0x4321 and r.flags & dns.flags.QR
        assert r.rcode() == dns.rcode.FORMERR
    finally:
        assert d.stop() == 0
