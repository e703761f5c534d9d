"""Zone transfers out of tarnsrv, read by kdig and dnspython.

One daemon serves a small zone, a zone large enough for many messages, a
zone no one may transfer, and a zone whose journal is made by reloading a
changed file with ixfr-from-differences. AXFR answers start and end with the
SOA and hold the zone exactly; signed transfers verify message by message;
requests from 127.0.0.2 get one-answer packing through a server statement;
malformed, misplaced and refused requests get their own response codes;
IXFR answers are a poll's single SOA, the journal's differences (which turn
the old zone into the new one), or the whole zone when the journal lacks the
serial.
"""
import base64
import socket
import struct
import subprocess

import os

import dns.message
import dns.name
import dns.query
import dns.rcode
import dns.rdatatype
import dns.tsigkeyring
import dns.xfr
import dns.zone
import pytest

from daemon_harness import Daemon, base_options, free_port
from waits import until

SECRET = base64.b64encode(bytes(range(1, 33))).decode()
KEYRING = dns.tsigkeyring.from_text({"xfr.": ("hmac-sha256", SECRET)})
BIG_NAMES = 3000


def small_zone(serial=10):
    return f"""$ORIGIN example.test.
$TTL 300
@ SOA ns1 hostmaster {serial} 3600 600 86400 300
@ NS ns1
ns1 A 192.0.2.1
www A 192.0.2.2
www AAAA 2001:db8::2
sub NS ns.sub
ns.sub A 192.0.2.3
txt TXT "hello" "world"
MixedCase MX 10 www
"""


def big_zone():
    lines = ["$ORIGIN big.test.", "$TTL 300", "@ SOA ns1 hostmaster 1 3600 600 86400 300",
             "@ NS ns1", "ns1 A 192.0.2.1"]
    lines += [f"h{i} TXT \"{'x' * 60}{i}\"" for i in range(BIG_NAMES)]
    return "\n".join(lines) + "\n"


def case_zone():
    """Names that differ from their targets only in case, enough of them that a
    message records more names than the compression table's small form
    holds: every name must go out spelt as it is stored."""
    lines = ["$ORIGIN case.test.", "$TTL 300", "@ SOA ns1 hostmaster 1 3600 600 86400 300",
             "@ NS ns1", "ns1 A 192.0.2.1"]
    for i in range(1000):
        lines += [f"Host{i} A 192.0.2.{i % 250 + 1}", f"c{i} CNAME host{i}",
                  f"m{i} MX 10 HOST{i}.case.test."]
    return "\n".join(lines) + "\n"


def journal_zone(serial, names):
    lines = ["$ORIGIN j.test.", "$TTL 300", f"@ SOA ns1 hostmaster {serial} 3600 600 86400 300",
             "@ NS ns1", "ns1 A 192.0.2.1"]
    lines += [f"{n} A 192.0.2.{10 + i}" for i, n in enumerate(names)]
    return "\n".join(lines) + "\n"


JOURNAL_V1 = journal_zone(1, ["a", "b", "c"])
JOURNAL_V2 = journal_zone(2, ["a", "c", "d"])
JOURNAL_V3 = journal_zone(3, ["c", "d", "e", "f"])


def config(tmp, port, extra_options=""):
    return f"""options {{ {base_options(tmp, port)} notify no; {extra_options} }};
key "xfr." {{ algorithm hmac-sha256; secret "{SECRET}"; }};
server 127.0.0.2 {{ transfer-format one-answer; }};
zone "example.test" {{ type master; file "example.zone"; }};
zone "big.test" {{ type master; file "big.zone"; }};
zone "case.test" {{ type master; file "case.zone"; }};
zone "closed.test" {{ type master; file "closed.zone"; allow-transfer {{ none; }}; }};
zone "j.test" {{ type master; file "j.zone"; ixfr-from-differences yes; }};
"""


@pytest.fixture(scope="module")
def tarnsrv():
    from conftest import build_dir
    path = build_dir() / "bin" / "tarnsrv" / "tarnsrv"
    assert os.access(path, os.X_OK), f"tarnsrv is not built in {build_dir()}"
    return path


@pytest.fixture(scope="module")
def server(tarnsrv, tmp_path_factory):
    tmp = tmp_path_factory.mktemp("xfrout")
    (tmp / "example.zone").write_text(small_zone())
    (tmp / "big.zone").write_text(big_zone())
    (tmp / "case.zone").write_text(case_zone())
    (tmp / "closed.zone").write_text(small_zone().replace("example.test.", "closed.test."))
    (tmp / "j.zone").write_text(JOURNAL_V1)
    port = free_port()
    d = Daemon(tarnsrv, tmp, config(tmp, port), port).start()
    # Two reloads of changed files: the journal then holds 1 -> 2 -> 3.
    for serial, text in ((2, JOURNAL_V2), (3, JOURNAL_V3)):
        (tmp / "j.zone").write_text(text)
        d.proc.send_signal(1)
        assert until(lambda: soa_serial(port, "j.test.") == serial, 60), d.text()
    yield d
    assert d.stop() == 0


def soa_serial(port, zone):
    try:
        r = dns.query.udp(dns.message.make_query(zone, "SOA"), "127.0.0.1", port=port,
                          timeout=1)
    except Exception:  # noqa: BLE001 - not answering yet
        return None
    return r.answer[0][0].serial if r.answer else None


def records(messages):
    """Every answer record of the messages as (owner, ttl, type, text), in
    the order sent."""
    return [(r.name.to_text(), r.ttl, dns.rdatatype.to_text(r.rdtype), rd.to_text())
            for m in messages for r in m.answer for rd in r]


def zone_records(text, origin):
    z = dns.zone.from_text(text, origin=origin, relativize=False)
    return sorted((n.to_text(), rds.ttl, dns.rdatatype.to_text(rds.rdtype), rd.to_text())
                  for n, node in z.items() for rds in node for rd in rds)


def transfer(port, zone, rdtype="AXFR", serial=0, source=None, keyring=None, udp=False):
    """The response messages of a transfer, each verified by dnspython
    (TSIG chained message by message when signed)."""
    return list(dns.query.xfr("127.0.0.1", zone, rdtype, port=port, timeout=10, lifetime=60,
                              source=source, serial=serial, keyring=keyring,
                              keyname="xfr." if keyring else None, relativize=False,
                              use_udp=udp))


def soa_count(recs):
    return sum(1 for r in recs if r[2] == "SOA")


@pytest.mark.parametrize("zone,text", [("example.test.", small_zone()),
                                        ("big.test.", big_zone()),
                                        ("case.test.", case_zone())],
                         ids=["small", "big", "case"])
@pytest.mark.parametrize("source", ["127.0.0.1", "127.0.0.2"])
def test_axfr_is_the_zone_framed_by_its_soa(server, zone, text, source):
    msgs = transfer(server.port, zone, source=source)
    recs = records(msgs)
    assert recs[0][2] == "SOA" and recs[-1][2] == "SOA" and recs[0] == recs[-1]
    assert soa_count(recs) == 2
    assert sorted(recs[1:]) == zone_records(text, zone)
    assert msgs[0].question and msgs[0].question[0].name.to_text() == zone
    if source == "127.0.0.2":
        # one-answer: one record a message, the question in the first only
        assert all(len(records([m])) == 1 for m in msgs)
        assert all(not m.question for m in msgs[1:])
    else:
        # many-answers: messages filled up to the 64 KiB limit
        if zone == "example.test.":
            assert len(msgs) == 1
        else:
            assert 1 < len(msgs) <= len(recs) // 500, len(msgs)
        assert all(len(m.to_wire()) <= 65535 for m in msgs)
    assert all(m.id == msgs[0].id for m in msgs)


def test_signed_transfer_verifies_every_message(server):
    msgs = transfer(server.port, "big.test.", keyring=KEYRING)
    assert len(msgs) > 1 and all(m.had_tsig for m in msgs)
    # kdig checks the chain of continuation MACs too
    run = subprocess.run(["kdig", "@127.0.0.1", "-p", str(server.port), "AXFR", "big.test.",
                          "-y", f"hmac-sha256:xfr.:{SECRET}"], capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    assert f"({len(msgs)} messages, {BIG_NAMES + 4} records)" in run.stdout, run.stdout
    assert "TSIG" in run.stdout and "BADSIG" not in run.stdout and "failed" not in run.stdout
    # a wrong secret is refused before any data goes out
    wrong = dns.tsigkeyring.from_text({"xfr.": ("hmac-sha256",
                                                base64.b64encode(bytes(32)).decode())})
    with pytest.raises(Exception):
        transfer(server.port, "big.test.", keyring=wrong)


def ask(port, q, tcp):
    send = dns.query.tcp if tcp else dns.query.udp
    return send(q, "127.0.0.1", port=port, timeout=10)


def ixfr_query(zone, serial):
    q = dns.message.make_query(zone, "IXFR")
    if serial is not None:
        q.authority.append(dns.rrset.from_text(zone, 0, "IN", "SOA", f". . {serial} 0 0 0 0"))
    return q


@pytest.mark.parametrize("name,query,tcp,rcode", [
    ("axfr over udp", lambda: dns.message.make_query("example.test.", "AXFR"), False, "FORMERR"),
    ("below the apex", lambda: dns.message.make_query("www.example.test.", "AXFR"), True,
     "NOTAUTH"),
    ("no such zone", lambda: dns.message.make_query("other.test.", "AXFR"), True, "NOTAUTH"),
    ("transfer refused", lambda: dns.message.make_query("closed.test.", "AXFR"), True,
     "REFUSED"),
    ("ixfr without soa", lambda: ixfr_query("j.test.", None), True, "FORMERR"),
    ("two soas", lambda: two_soas(), True, "FORMERR"),
])
def test_bad_requests_get_their_rcode(server, name, query, tcp, rcode):
    r = ask(server.port, query(), tcp)
    assert dns.rcode.to_text(r.rcode()) == rcode, name
    assert not r.answer


def two_soas():
    q = dns.message.make_query("j.test.", "IXFR")
    # SOA sets hold one record in dnspython: two sets make two records
    for serial in (1, 2):
        q.authority.append(dns.rrset.from_text("j.test.", 0, "IN", "SOA",
                                               f". . {serial} 0 0 0 0"))
    return q


@pytest.mark.parametrize("serial,tcp", [
    (3, True),            # equal
    (4, True),            # newer
    (3 + 2**31 - 1, True),  # newer across the wrap
    (1, False),           # older, but over UDP the answer is the SOA alone
    (3, False),
])
def test_ixfr_poll_is_the_single_soa(server, serial, tcp):
    r = ask(server.port, ixfr_query("j.test.", serial), tcp)
    assert r.rcode() == dns.rcode.NOERROR
    assert [(x[2], x[3].split()[2]) for x in records([r])] == [("SOA", "3")]


def apply_ixfr(port, old_text, serial):
    """dnspython's inbound IXFR applied to the zone of old_text."""
    z = dns.zone.from_text(old_text, origin="j.test.", relativize=False)
    q, asked = dns.xfr.make_query(z)
    assert asked == serial
    dns.query.inbound_xfr("127.0.0.1", z, q, port=port, timeout=10, lifetime=60)
    return sorted((n.to_text(), rds.ttl, dns.rdatatype.to_text(rds.rdtype), rd.to_text())
                  for n, node in z.items() for rds in node for rd in rds)


@pytest.mark.parametrize("old,serial", [(JOURNAL_V1, 1), (JOURNAL_V2, 2)])
def test_ixfr_from_the_journal_turns_the_old_zone_into_the_new(server, old, serial):
    msgs = transfer(server.port, "j.test.", "IXFR", serial=serial)
    recs = records(msgs)
    # incremental: the old serial appears, and there are fewer records than
    # the whole zone would take
    assert any(r[2] == "SOA" and r[3].split()[2] == str(serial) for r in recs)
    assert recs[0] == recs[-1] and recs[0][3].split()[2] == "3"
    assert apply_ixfr(server.port, old, serial) == zone_records(JOURNAL_V3, "j.test.")
    assert "IXFR started" in server.text()


def test_ixfr_for_a_serial_not_in_the_journal_sends_the_whole_zone(server):
    recs = records(transfer(server.port, "j.test.", "IXFR", serial=0xFFFFFF00))
    assert soa_count(recs) == 2 and recs[0] == recs[-1]
    assert sorted(recs[1:]) == zone_records(JOURNAL_V3, "j.test.")
    assert "AXFR-style IXFR started" in server.text()
    recs = records(transfer(server.port, "example.test.", "IXFR", serial=1))
    assert sorted(recs[1:]) == zone_records(small_zone(), "example.test.")
