"""DNS messages against dnspython: what dnspython renders we parse, and what we
render again dnspython reads to the same header, sections and EDNS record;
malformed messages get the same FORMERR verdict from both where both check
the rule, and the verdicts where only one side checks are pinned too.

The C++ side is the MessageRoundTrip.Driver case of dns_message_test: it
parses every <name>.wire of a directory, writes <name>.verdict and, for a
message that parsed, <name>.render."""
import os
import struct
import subprocess

import dns.edns
import dns.exception
import dns.flags
import dns.message
import dns.name
import dns.opcode
import dns.rcode
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset
import dns.tsig
import dns.tsigkeyring
import dns.update
import pytest

KEYRING = dns.tsigkeyring.from_text({"key.example.": ("hmac-sha256", "c2VjcmV0c2VjcmV0c2VjcmV0")})


# ---------------------------------------------------------------------------
# Messages dnspython builds.

def good_messages():
    msgs = {}
    msgs["query"] = dns.message.make_query("www.example.com.", "A")
    msgs["query-edns-do"] = dns.message.make_query("example.", "DNSKEY", use_edns=0,
                                                   want_dnssec=True, payload=1232)
    msgs["query-edns-options"] = dns.message.make_query(
        "example.", "SOA", use_edns=0,
        options=[dns.edns.GenericOption(10, b"\x01\x02\x03\x04\x05\x06\x07\x08"),
                 dns.edns.ECSOption("192.0.2.0", 24),
                 dns.edns.GenericOption(65001, b"")])

    r = dns.message.make_response(dns.message.make_query("www.example.com.", "A", use_edns=0))
    r.flags |= dns.flags.AA
    r.answer.append(dns.rrset.from_text("www.example.com.", 300, "IN", "CNAME", "web.example.com."))
    r.answer.append(dns.rrset.from_text("web.example.com.", 300, "IN", "A",
                                        "192.0.2.1", "192.0.2.2", "192.0.2.3"))
    r.authority.append(dns.rrset.from_text("example.com.", 3600, "IN", "NS",
                                           "ns1.example.com.", "ns2.example.com."))
    r.additional.append(dns.rrset.from_text("ns1.example.com.", 3600, "IN", "A", "192.0.2.53"))
    r.additional.append(dns.rrset.from_text("ns2.example.com.", 3600, "IN", "AAAA", "2001:db8::53"))
    msgs["response-compressed"] = r

    mx = dns.message.make_response(dns.message.make_query("example.org.", "MX"))
    mx.answer.append(dns.rrset.from_text("example.org.", 60, "IN", "MX",
                                         "10 mail.example.org.", "20 MAIL2.Example.ORG."))
    mx.answer.append(dns.rrset.from_text("example.org.", 60, "IN", "TXT",
                                         '"v=spf1 -all"', '"second string" "two parts"'))
    mx.authority.append(dns.rrset.from_text(
        "example.org.", 60, "IN", "SOA",
        "ns.example.org. hostmaster.example.org. 2024010101 7200 3600 1209600 300"))
    msgs["response-mx-txt-soa"] = mx

    nx = dns.message.make_response(dns.message.make_query("nope.example.", "A", use_edns=0))
    nx.set_rcode(dns.rcode.NXDOMAIN)
    nx.authority.append(dns.rrset.from_text(
        "example.", 300, "IN", "SOA", "ns.example. root.example. 1 2 3 4 5"))
    msgs["nxdomain"] = nx

    ref = dns.message.make_response(dns.message.make_query("www.sub.example.", "A"))
    ref.flags &= ~dns.flags.AA
    ref.authority.append(dns.rrset.from_text("sub.example.", 86400, "IN", "NS",
                                             "ns1.sub.example.", "ns2.sub.example.", "ns.other.net."))
    ref.additional.append(dns.rrset.from_text("ns1.sub.example.", 86400, "IN", "A", "198.51.100.1"))
    ref.additional.append(dns.rrset.from_text("ns1.sub.example.", 86400, "IN", "AAAA",
                                              "2001:db8:1::1"))
    ref.additional.append(dns.rrset.from_text("ns2.sub.example.", 86400, "IN", "A", "198.51.100.2"))
    msgs["referral-glue"] = ref

    many = dns.message.make_response(dns.message.make_query("big.example.", "A"))
    for i in range(60):
        many.answer.append(dns.rrset.from_text(f"h{i}.big.example.", 30, "IN", "A", f"10.0.0.{i}"))
    msgs["many-owners"] = many

    u = dns.update.UpdateMessage("example.")
    u.present("a.example.")                        # name is in use
    u.present("b.example.", "A")                    # rrset exists (value independent)
    u.present("c.example.", dns.rdata.from_text("IN", "A", "192.0.2.9"))  # value dependent
    u.absent("d.example.")                          # name is not in use
    u.absent("e.example.", "TXT")                   # rrset does not exist
    u.add("f.example.", 60, "A", "192.0.2.10")
    u.delete("g.example.")
    u.delete("h.example.", "MX")
    u.delete("i.example.", "A", "192.0.2.11")
    msgs["update-prerequisites"] = u

    n = dns.message.make_query("example.", "SOA")
    n.set_opcode(dns.opcode.NOTIFY)
    n.flags |= dns.flags.AA
    msgs["notify"] = n

    t = dns.message.make_query("example.", "SOA", use_edns=0)
    t.use_tsig(KEYRING, keyname="key.example.")
    msgs["tsig-signed"] = t

    ch = dns.message.make_query("id.server.", "TXT", rdclass="CH")
    msgs["query-chaos"] = ch
    return msgs


# ---------------------------------------------------------------------------
# Malformed messages, as bytes.

def hdr(id_, flags, qd, an, ns, ar):
    return struct.pack("!HHHHHH", id_, flags, qd, an, ns, ar)


def name(text):
    if text == ".":
        return b"\0"
    return b"".join(bytes([len(l)]) + l.encode() for l in text.rstrip(".").split(".")) + b"\0"


def rr(owner, rtype, rclass, ttl, rdata):
    return name(owner) + struct.pack("!HHIH", rtype, rclass, ttl, len(rdata)) + rdata


def question(owner, rtype, rclass):
    return name(owner) + struct.pack("!HH", rtype, rclass)


# TSIG data: algorithm, time signed, fudge, MAC, original id, error, other.
TSIG = (name("hmac-sha256.") + struct.pack("!HIH", 0, 1000, 300) + struct.pack("!H", 4)
        + b"\1\2\3\4" + struct.pack("!HHH", 7, 0, 0))
SIG0 = struct.pack("!HBBIIIH", 0, 8, 0, 0, 2000, 1000, 4242) + name("signer.example.") + b"\x09\x09"
SOA = name("ns.example.") + name("host.example.") + struct.pack("!IIIII", 1, 2, 3, 4, 5)
A1 = b"\xc0\x00\x02\x01"

# (name, wire, our verdict, whether dnspython refuses it)
BAD = [
    # Both sides check these.
    ("tsig-not-last", hdr(1, 0, 0, 0, 0, 2) + rr("key.", 250, 255, 0, TSIG) + rr("a.example.", 1, 1, 1, A1),
     "FORMERR", True),
    ("tsig-in-answer", hdr(1, 0, 0, 1, 0, 0) + rr("key.", 250, 255, 0, TSIG), "FORMERR", True),
    ("tsig-class-in", hdr(1, 0, 0, 0, 0, 1) + rr("key.", 250, 1, 0, TSIG), "FORMERR", True),
    ("two-opt", hdr(1, 0, 0, 0, 0, 2) + rr(".", 41, 1232, 0, b"") + rr(".", 41, 1232, 0, b""),
     "FORMERR", True),
    ("opt-not-root", hdr(1, 0, 0, 0, 0, 1) + rr("example.", 41, 1232, 0, b""), "FORMERR", True),
    ("update-prerequisite-with-data",
     hdr(1, 0x2800, 1, 1, 0, 0) + question("example.", 6, 1) + rr("a.example.", 1, 255, 0, A1),
     "FORMERR", True),
    ("short-header", b"\0" * 11, "unexpected end of input", True),
    ("bad-pointer", hdr(1, 0x8000, 0, 1, 0, 0) + b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 1, 4) + A1,
     "bad compression pointer", True),
    # Only we check these: a SIG(0) must end the message (RFC 2931 section
    # 3), SOA and CNAME are singletons (RFC 1035, RFC 2181 section 10.1),
    # one message asks about one owner and one class, zone-transfer and
    # ANY types are question-only.
    ("sig0-not-last", hdr(1, 0, 0, 0, 0, 2) + rr(".", 24, 255, 0, SIG0) + rr("a.example.", 1, 1, 1, A1),
     "FORMERR", False),
    ("two-soa", hdr(1, 0x8000, 0, 2, 0, 0) + rr("example.", 6, 1, 1, SOA) + rr("example.", 6, 1, 1, SOA),
     "FORMERR", False),
    ("two-cname", hdr(1, 0x8000, 0, 2, 0, 0) + rr("a.example.", 5, 1, 1, name("b.example."))
     + rr("a.example.", 5, 1, 1, name("c.example.")), "FORMERR", False),
    ("two-qnames", hdr(1, 0, 2, 0, 0, 0) + question("a.example.", 1, 1) + question("b.example.", 1, 1),
     "FORMERR", False),
    ("class-mismatch", hdr(1, 0x8000, 1, 1, 0, 0) + question("a.example.", 1, 1)
     + rr("a.example.", 1, 3, 1, A1), "FORMERR", False),
    ("axfr-as-record", hdr(1, 0x8000, 0, 1, 0, 0) + rr("a.example.", 252, 1, 1, b""), "FORMERR", False),
    # Only dnspython refuses this: an OPT record is taken out of whatever
    # section it stands in.
    ("opt-in-answer", hdr(1, 0, 0, 1, 0, 0) + rr(".", 41, 1232, 0, b""), "ok", True),
]


def dnspython_singletons():
    """Duplicate singletons as dnspython renders them when handed two sets
    of one owner and type (one set of a singleton type keeps one record)."""
    out = {}
    m = dns.message.make_response(dns.message.make_query("example.", "SOA"))
    m.answer.append(dns.rrset.from_text("example.", 60, "IN", "SOA", "ns.example. a.example. 1 2 3 4 5"))
    m.answer.append(dns.rrset.from_text("example.", 60, "IN", "SOA", "ns.example. b.example. 2 2 3 4 5"))
    out["dnspython-two-soa"] = m.to_wire()
    m = dns.message.make_response(dns.message.make_query("a.example.", "CNAME"))
    m.answer.append(dns.rrset.from_text("a.example.", 60, "IN", "CNAME", "b.example."))
    m.answer.append(dns.rrset.from_text("A.example.", 60, "IN", "CNAME", "c.example."))
    out["dnspython-two-cname"] = m.to_wire()
    m = dns.message.make_response(dns.message.make_query("a.example.", "A"))
    m.answer.append(dns.rrset.from_text("a.example.", 60, "IN", "A", "192.0.2.1"))
    m.answer.append(dns.rrset.from_text("a.example.", 60, "IN", "A", "192.0.2.2"))
    out["dnspython-two-a-sets"] = m.to_wire()  # not a singleton: gathered
    return out


# ---------------------------------------------------------------------------
# The driver.

def run_driver(program, directory, wires, options=None):
    names = sorted(wires)
    for n in names:
        (directory / f"{n}.wire").write_bytes(wires[n])
        if options and n in options:
            (directory / f"{n}.options").write_text(f"{options[n]}\n")
    (directory / "list").write_text("\n".join(names) + "\n")
    env = dict(os.environ, MESSAGE_ROUNDTRIP_DIR=str(directory))
    r = subprocess.run([str(program("dns_message_test")), "--gtest_filter=MessageRoundTrip.Driver"],
                       env=env, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "[  PASSED  ] 1 test" in r.stdout, r.stdout
    out = {}
    for n in names:
        verdict = (directory / f"{n}.verdict").read_text().strip()
        render = directory / f"{n}.render"
        out[n] = (verdict, render.read_bytes() if render.exists() else None)
    return out


def rrsets(section):
    return sorted(((str(s.name).lower(), s.rdclass, s.rdtype, s.covers, s.ttl,
                    sorted(r.to_text().lower() for r in s)) for s in section), key=repr)


def assert_same(original, ours):
    assert ours.id == original.id
    assert ours.flags == original.flags
    assert ours.opcode() == original.opcode()
    assert ours.rcode() == original.rcode()
    assert len(ours.sections) == len(original.sections)
    for a, b in zip(original.sections, ours.sections):
        assert rrsets(b) == rrsets(a)
    assert ours.edns == original.edns
    if original.edns >= 0:
        assert ours.payload == original.payload
        assert ours.ednsflags == original.ednsflags
        assert [o.to_wire() for o in ours.options] == [o.to_wire() for o in original.options]
        assert [o.otype for o in ours.options] == [o.otype for o in original.options]


def test_dnspython_messages_round_trip(program, tmp_path):
    msgs = good_messages()
    wires = {n: m.to_wire() for n, m in msgs.items()}
    res = run_driver(program, tmp_path, wires)
    for n, m in msgs.items():
        verdict, render = res[n]
        assert verdict == "ok", n
        assert render is not None, n
        original = dns.message.from_wire(wires[n], keyring=KEYRING if m.had_tsig else None)
        ours = dns.message.from_wire(render)
        assert not ours.had_tsig
        assert_same(original, ours)
        # Names are compressed at least as well as dnspython does it (the
        # TSIG record is not rendered again).
        if not m.had_tsig:
            assert len(render) <= len(wires[n]), n


@pytest.mark.parametrize("case", BAD, ids=[c[0] for c in BAD])
def test_malformed_verdicts(program, tmp_path, case):
    label, wire, ours_expected, dnspython_refuses = case
    res = run_driver(program, tmp_path, {label: wire})
    verdict, _ = res[label]
    assert verdict == ours_expected
    try:
        dns.message.from_wire(wire)
        refused = False
    except (dns.exception.FormError, dns.exception.TooBig, dns.name.BadPointer, ValueError):
        refused = True
    assert refused == dnspython_refuses


def test_duplicate_singletons_dnspython_renders_are_refused(program, tmp_path):
    wires = dnspython_singletons()
    res = run_driver(program, tmp_path, wires)
    assert res["dnspython-two-soa"][0] == "FORMERR"
    assert res["dnspython-two-cname"][0] == "FORMERR"
    verdict, render = res["dnspython-two-a-sets"]
    assert verdict == "ok"
    ours = dns.message.from_wire(render)
    assert len(ours.answer) == 1 and len(ours.answer[0]) == 2
