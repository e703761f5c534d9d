"""quarry's texts: the whole output of one lookup (id and times masked), the
short and multi-line forms, the help layout, the options' error texts,
~/.quarryrc, batch files with their greetings, and -y secrets kept out of
every output; asker's one-shot output and an interactive session on a pty."""
import base64
import os
import pty
import re
import select
import subprocess

import dns.flags
import dns.message
import dns.rcode
import dns.rrset
import pytest

from lookup_peers import Scripted, free_port, run, tool

SECRET = base64.b64encode(b"0123456789abcdef0123456789abcdef").decode()


def reply(q, _w, _i):
    r = dns.message.make_response(q)
    r.flags |= dns.flags.AA
    name = q.question[0].name
    if name.to_text().startswith("nx."):
        r.set_rcode(dns.rcode.NXDOMAIN)
        return [r]
    if q.question[0].rdtype == dns.rdatatype.MX:
        r.answer.append(dns.rrset.from_text(name, 300, "IN", "MX", "10 mx1.example.", "20 mx2.example."))
    elif q.question[0].rdtype == dns.rdatatype.SOA:
        r.answer.append(dns.rrset.from_text(name, 300, "IN", "SOA",
                                            "ns.example. host.example. 2024 7200 3600 1209600 300"))
    else:
        r.answer.append(dns.rrset.from_text(name, 300, "IN", "A", "192.0.2.1"))
    r.authority.append(dns.rrset.from_text("example.", 600, "IN", "NS", "ns.example."))
    r.additional.append(dns.rrset.from_text("ns.example.", 600, "IN", "A", "192.0.2.53"))
    return [r]


@pytest.fixture
def srv():
    port = free_port()
    s = Scripted(("127.0.0.1",), port, udp=reply, tcp=reply)
    yield s
    s.close()


def mask(text):
    text = re.sub(r"id: \d+", "id: ID", text)
    text = re.sub(r"Query time: \d+ msec", "Query time: T msec", text)
    text = re.sub(r";; WHEN: .*", ";; WHEN: W", text)
    return text


GOLDEN = """
; <<>> Quarry 1.0 <<>> @127.0.0.1 -p PORT www.example.
; (1 server found)
;; global options: +cmd
;; Got answer:
;; ->>HEADER<<- opcode: QUERY, status: NOERROR, id: ID
;; flags: qr aa rd; QUERY: 1, ANSWER: 1, AUTHORITY: 1, ADDITIONAL: 1
;; WARNING: recursion requested but not available

;; QUESTION SECTION:
;www.example.			IN	A

;; ANSWER SECTION:
www.example.		300	IN	A	192.0.2.1

;; AUTHORITY SECTION:
example.		600	IN	NS	ns.example.

;; ADDITIONAL SECTION:
ns.example.		600	IN	A	192.0.2.53

;; Query time: T msec
;; SERVER: 127.0.0.1#PORT(127.0.0.1)
;; WHEN: W
;; MSG SIZE  rcvd: 78

"""


def test_whole_output(srv):
    p = run([tool("quarry"), "@127.0.0.1", "-p", str(srv.port), "www.example."])
    assert mask(p.stdout).replace(str(srv.port), "PORT") == GOLDEN
    # WHEN is the local time in the 24-character form, here UTC.
    assert re.search(r"^;; WHEN: \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}$", p.stdout, re.M)


def test_short_nottl_noclass_multiline(srv):
    base = [tool("quarry"), "@127.0.0.1", "-p", str(srv.port)]
    p = run(base + ["example.", "MX", "+short"])
    assert sorted(p.stdout.splitlines()) == ["10 mx1.example.", "20 mx2.example."]
    p = run(base + ["+nottlid", "+nocl", "+noall", "+answer", "example.", "MX"])
    assert sorted(p.stdout.splitlines()) == ["example.\t\tMX\t10 mx1.example.",
                                             "example.\t\tMX\t20 mx2.example."]
    p = run(base + ["+multiline", "+noall", "+answer", "example.", "SOA"])
    assert p.stdout.startswith("example.\t\t300 IN SOA ns.example. host.example. (\n"), p.stdout
    assert "\t\t\t\t2024       ; serial\n" in p.stdout
    p = run(base + ["nx.example.", "+short"])
    assert p.stdout == "" and p.returncode == 0


def test_help_layout():
    p = run([tool("quarry"), "-h"])
    assert p.returncode == 0
    lines = p.stdout.splitlines()
    assert lines[0] == "Usage:  quarry [@global-server] [domain] [q-type] [q-class] {q-opt}"
    assert lines[1] == "            {global-d-opt} host [@local-server] {local-d-opt}"
    described = [ln for ln in lines if ln.startswith(" " * 17) and "(" in ln
                  and not ln.strip().startswith("(")]
    assert len(described) > 40
    for ln in described:
        assert ln.index("(") == 37, ln
    short = lines.index(" " * 17 + "+[no]short".ljust(20) + "(Disable everything except short")
    assert lines[short + 1] == " " * 38 + "form of answer)"
    assert lines[-1] == "        -v                           (print version and exit)"
    assert " " * 17 + "+time=###".ljust(20) + "(Set query timeout) [5]" in lines


@pytest.mark.parametrize("args,rc,stream,text", [
    (["+nosuch"], 1, "stderr", "Invalid option: +nosuch\n"),
    (["+edns"], 1, "stderr", "Invalid option: +edns\n"),
    (["+adx"], 1, "stderr", "Invalid option: +adx\n"),
    (["+nossearch"], 1, "stderr", "Invalid option: +nossearch\n"),
    (["-y", "onlyname"], 1, "stderr", "Usage:  quarry"),
    (["-z"], 1, "stderr", "Invalid option: -z\n"),
    (["+retry=4294967295"], 10, "stdout", "invalid retries '4294967295': out of range\n"),
    (["+bufsize=70000"], 10, "stdout", "invalid buffer size '70000': out of range\n"),
    (["-y", "hmac-md5-129:k:" + SECRET], 10, "stdout",
     "invalid digest-bits [0..128] '129': out of range\n"),
])
def test_option_errors(args, rc, stream, text):
    p = run([tool("quarry"), "-p", "9", *args, "x.example."])
    assert p.returncode == rc, p.stdout + p.stderr
    assert text in getattr(p, stream)
    if rc == 10:
        assert p.stderr.lower().startswith(tool("quarry").lower() + ": couldn't parse")


def test_option_forms(srv):
    base = [tool("quarry"), "@127.0.0.1", "-p", str(srv.port), "+qr", "+noall", "+comments"]
    # "+ad" sets the AD flag, "+add" shows the additional section.
    p = run(base + ["www.example.", "+ad"])
    sent = p.stdout.split(";; Got answer:")[0]
    assert re.search(r";; flags: rd ad;", sent), sent
    p = run(base + ["www.example.", "+"])
    assert ";; Invalid option \n" in p.stdout or ";; Invalid option" in p.stdout
    assert p.returncode == 0
    # A type word after -t is a name.
    p = run([tool("quarry"), "@127.0.0.1", "-p", str(srv.port), "-t", "MX", "NS", "+short"])
    assert srv.log[-1][2:] == ("NS.", "MX")
    p = run([tool("quarry"), "@127.0.0.1", "-p", str(srv.port), "www.example.", "ixfr", "+short"])
    assert ";; Warning, ixfr requires a serial number" in p.stderr
    assert srv.log[-1][3] == "A"


def test_secret_never_shown(srv, tmp_path):
    batch = tmp_path / "batch"
    batch.write_text(f"# a comment\n\nwww.example. -y hmac-sha256:k.example.:{SECRET}\n"
                     "; another comment\nexample. MX\n")
    p = run([tool("quarry"), "@127.0.0.1", "-p", str(srv.port), "-y",
             f"hmac-sha256:k.example.:{SECRET}", "-f", str(batch)])
    assert SECRET not in p.stdout + p.stderr
    greetings = re.findall(r"^; <<>> Quarry 1\.0 <<>>.*$", p.stdout, re.M)
    # The command line has no name: the greetings are the batch lines'.
    assert greetings == [
        "; <<>> Quarry 1.0 <<>> www.example. -y hmac-sha256:k.example.:<secret>",
        "; <<>> Quarry 1.0 <<>> example. MX",
    ]


def test_batch_file_greetings(srv, tmp_path):
    batch = tmp_path / "batch"
    batch.write_text("# comment\n\nwww.example.\nexample. MX\n")
    p = run([tool("quarry"), "@127.0.0.1", "-p", str(srv.port), "+nostats", "-f", str(batch)])
    assert [e[2:] for e in srv.log] == [("www.example.", "A"), ("example.", "MX")]
    greetings = re.findall(r"^; <<>> Quarry.*$", p.stdout, re.M)
    assert greetings == [f"; <<>> Quarry 1.0 <<>> www.example.", "; <<>> Quarry 1.0 <<>> example. MX"]
    assert p.stdout.count(";; global options:") == 1
    assert p.stdout.startswith("\n; <<>> Quarry 1.0 <<>> www.example.\n; (1 server found)\n"
                               ";; global options: +cmd\n")


def test_quarryrc(srv, tmp_path):
    (tmp_path / ".quarryrc").write_text(f"+short -p {srv.port} +tcp\n")
    p = run([tool("quarry"), "@127.0.0.1", "example.", "MX"], env={"HOME": str(tmp_path)})
    assert sorted(p.stdout.splitlines()) == ["10 mx1.example.", "20 mx2.example."]
    assert srv.log[-1][0] == "udp"  # +tcp is ignored in the rc file


def test_asker_one_shot(srv):
    p = run([tool("asker"), f"-port={srv.port}", "-type=mx", "example.", "127.0.0.1"])
    assert p.returncode == 0
    head = "Server:\t\t127.0.0.1\nAddress:\t127.0.0.1#%d\n\n" % srv.port
    assert p.stdout.startswith(head) and p.stdout.endswith("\n\n")
    assert sorted(p.stdout[len(head):].splitlines()[:2]) == [
        "example\tmail exchanger = 10 mx1.example.", "example\tmail exchanger = 20 mx2.example."]
    p = run([tool("asker"), f"-port={srv.port}", "nx.example.", "127.0.0.1"])
    assert "** server can't find nx.example.: NXDOMAIN\n" in p.stdout and p.returncode == 0
    p = run([tool("asker"), f"-port={srv.port}", "192.0.2.1", "127.0.0.1"])
    assert srv.log[-1][2:] == ("1.2.0.192.in-addr.arpa.", "PTR")


def test_asker_interactive_on_a_pty(srv):
    master, slave = pty.openpty()
    proc = subprocess.Popen([tool("asker"), f"-port={srv.port}", "-", "127.0.0.1"],
                            stdin=slave, stdout=slave, stderr=slave,
                            env=dict(os.environ, HOME="/nonexistent"))
    os.close(slave)
    seen = b""

    def until(text, limit=60):
        nonlocal seen
        while text.encode() not in seen:
            r, _, _ = select.select([master], [], [], limit)
            assert r, seen.decode()
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
        assert text.encode() in seen, seen.decode()

    until("> ")
    os.write(master, b"set type=mx\n")
    until("> ")
    os.write(master, b"example.\n")
    until("mail exchanger = 20 mx2.example.")
    os.write(master, b"server 127.0.0.1\n")
    until("Default server: 127.0.0.1")
    os.write(master, b"set bogus\n")
    until("*** Invalid option: bogus")
    os.write(master, b"ls\n")
    until("The 'ls' command is not implemented.")
    os.write(master, b"exit\n")
    assert proc.wait(timeout=60) == 0
    try:
        while True:
            chunk = os.read(master, 4096)
            if not chunk:
                break
            seen += chunk
    except OSError:
        pass
    os.close(master)
    assert [e[2:] for e in srv.log] == [("example.", "MX")]
    # End of input at the prompt ends the tool too.
    p = run([tool("asker"), f"-port={srv.port}", "-", "127.0.0.1"], stdin="")
    assert p.returncode == 0 and p.stdout == "\n"
