"""What the update tests share: a daemon serving one dynamic zone, TSIG
keys, and the observations that tell whether an update changed anything
(the serial, the journal's bytes and the answers to a fixed set of
queries)."""
import base64
import hashlib

import dns.message
import dns.query
import dns.rcode
import dns.rdatatype
import dns.tsigkeyring
import dns.update

from daemon_harness import Daemon, base_options, free_port

ZONE = """$ORIGIN example.
$TTL 300
@ SOA ns1 hostmaster 10 3600 900 604800 120
  NS ns1
  NS ns2
ns1 A 192.0.2.1
ns2 A 192.0.2.2
www A 192.0.2.10
www A 192.0.2.11
alias CNAME www
a.ent A 192.0.2.20
txt TXT "one"
"""

KEYS = {name: base64.b64encode(hashlib.sha256(name.encode()).digest()).decode()
        for name in ("alpha", "beta", "gamma")}

# The names the comparisons look at, with the types asked for.
PROBES = [("example.", t) for t in ("SOA", "NS", "A", "TXT", "MX", "NSEC3PARAM", "TYPE65534")] + \
         [(n, t) for n in ("www.example.", "alias.example.", "new.example.", "txt.example.",
                           "ent.example.", "a.ent.example.", "sub.example.", "x.sub.example.")
          for t in ("A", "CNAME", "TXT", "NS", "MX", "DS", "AAAA")]


def keyring(*names):
    return dns.tsigkeyring.from_text({n: ("hmac-sha256", KEYS[n]) for n in names})


def key_statements():
    return "".join(f'key "{n}" {{ algorithm hmac-sha256; secret "{s}"; }};\n'
                   for n, s in KEYS.items())


def start(program, tmp_path, zone_options, zone_text=ZONE, origin="example",
          extra="", options="", args=("-g",)):
    port = free_port()
    (tmp_path / f"{origin}.db").write_text(zone_text)
    conf = (f"options {{ {base_options(tmp_path, port)} {options} }};\n"
            f"{key_statements()}{extra}"
            f'zone "{origin}" {{ type master; file "{origin}.db"; {zone_options} }};\n')
    return Daemon(program("tarnsrv"), tmp_path, conf, port, args=args).start()


def query(d, name, rdtype, tcp=False):
    q = dns.message.make_query(name, rdtype)
    send = dns.query.tcp if tcp else dns.query.udp
    return send(q, "127.0.0.1", port=d.port, timeout=10)


def rrset(d, name, rdtype):
    """The answer's records as a set of (ttl, text) pairs."""
    r = query(d, name, rdtype)
    out = set()
    for rs in r.answer:
        if rs.rdtype == dns.rdatatype.from_text(rdtype):
            out |= {(rs.ttl, rd.to_text()) for rd in rs}
    return out


def serial(d, origin="example."):
    r = query(d, origin, "SOA")
    return r.answer[0][0].serial


def snapshot(d, tmp_path, origin="example"):
    """Everything a refused update must leave alone: the serial, the
    journal's bytes, the answers to the probes, and the AXFR."""
    jnl = tmp_path / f"{origin}.db.jnl"
    answers = {}
    for name, t in PROBES:
        r = query(d, name, t)
        answers[(name, t)] = (r.rcode(), sorted((rs.name.to_text(), rs.ttl, rs.rdtype, rd.to_text())
                                                for rs in r.answer for rd in rs))
    return (serial(d, origin + "."), jnl.read_bytes() if jnl.exists() else None, answers,
            axfr(d, origin + "."))


def axfr(d, origin="example."):
    """The zone by AXFR as a sorted list of record texts."""
    import dns.query
    records = []
    for m in dns.query.xfr("127.0.0.1", origin, port=d.port, lifetime=30, relativize=False):
        for rs in m.answer:
            records += [f"{rs.name} {rs.ttl} {dns.rdatatype.to_text(rs.rdtype)} {rd}" for rd in rs]
    # The closing SOA repeats the opening one.
    return sorted(records[:-1])


def send(d, msg, tcp=True):
    send = dns.query.tcp if tcp else dns.query.udp
    return send(msg, "127.0.0.1", port=d.port, timeout=20)


def update(zone="example.", key=None):
    if key is None:
        return dns.update.UpdateMessage(zone)
    return dns.update.UpdateMessage(zone, keyring=keyring(key), keyname=key,
                                    keyalgorithm="hmac-sha256")


def raw_update(zone, prereqs=(), updates=(), qid=4242):
    """An unsigned UPDATE built byte by byte, for forms dnspython will not
    render (TTLs on empty records). Each record is (name, type, class,
    ttl, rdata text or None); names are absolute."""
    import struct
    import dns.name
    import dns.rdata
    import dns.rdataclass

    def rr(name, rdtype, rdclass, ttl, text):
        t = dns.rdatatype.from_text(rdtype)
        c = dns.rdataclass.from_text(rdclass)
        data = b""
        if text is not None:
            data = dns.rdata.from_text(dns.rdataclass.IN, t, text).to_digestable()
        return dns.name.from_text(name).to_wire() + struct.pack("!HHIH", t, c, ttl, len(data)) \
            + data

    wire = struct.pack("!HHHHHH", qid, 5 << 11, 1, len(prereqs), len(updates), 0)
    wire += dns.name.from_text(zone).to_wire() + struct.pack("!HH", 6, 1)
    for r in list(prereqs) + list(updates):
        wire += rr(*r)
    return wire


def send_wire(d, wire):
    import dns.message
    import socket
    import struct
    with socket.create_connection(("127.0.0.1", d.port), timeout=20) as s:
        s.sendall(struct.pack("!H", len(wire)) + wire)
        head = b""
        while len(head) < 2:
            head += s.recv(2 - len(head))
        n = struct.unpack("!H", head)[0]
        body = b""
        while len(body) < n:
            chunk = s.recv(n - len(body))
            assert chunk, "connection closed"
            body += chunk
    return dns.message.from_wire(body)


def journal_transactions(path):
    """The journal's transactions as lists of ("del"|"add", name, ttl,
    rdtype, rdata) tuples, read from the file format: a 64-byte header
    (format, first and last position, index size), the index, then per
    transaction a 12-byte header (size, old and new serial) and records
    (length, name, type, class, TTL, data length, data); each transaction
    holds the old SOA and the deletions, then the new SOA and the
    additions."""
    import struct
    import dns.name
    import dns.rdata
    import dns.rdataclass
    raw = path.read_bytes()
    begin = struct.unpack("!I", raw[20:24])[0]
    end = struct.unpack("!I", raw[28:32])[0]
    out = []
    pos = begin
    while pos < end:
        size, _, _ = struct.unpack("!III", raw[pos:pos + 12])
        p, stop = pos + 12, pos + 12 + size
        changes, soas = [], 0
        while p < stop:
            n = struct.unpack("!I", raw[p:p + 4])[0]
            rec = raw[p + 4:p + 4 + n]
            name, used = dns.name.from_wire(rec, 0)
            rdtype, rdclass, ttl, rdlen = struct.unpack("!HHIH", rec[used:used + 10])
            rd = dns.rdata.from_wire(dns.rdataclass.IN, rdtype, rec, used + 10, rdlen)
            if rdtype == dns.rdatatype.SOA:
                soas += 1
            changes.append(("del" if soas == 1 else "add", name, ttl, rdtype, rd))
            p += 4 + n
        out.append(changes)
        pos = stop
    return out


def zone_after_journal(zone_file, journal, origin):
    """The zone file's data with every journal transaction applied."""
    import dns.zone
    z = dns.zone.from_file(str(zone_file), origin, relativize=False)
    if journal.exists():
        for changes in journal_transactions(journal):
            with z.writer() as txn:
                for op, name, ttl, _, rd in changes:
                    if op == "del":
                        txn.delete_exact(name, rd)
                    else:
                        txn.add(name, ttl, rd)
    return z
