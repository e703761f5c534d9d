"""The statistics file written by "tarnctl stats": each command appends one
framed dump with one time, every section header and the default view's
header, holding the same counts as the statistics channel's document; a
file-size limit put on the running daemon makes the command fail."""
import base64
import re
import subprocess

import dns.message
import dns.query
import dns.rcode

from daemon_harness import Daemon, base_options, free_port
from test_statschannel import fetch, free_tcp_port, xpath
from waits import until

SECRET = base64.b64encode(bytes(range(16))).decode()
KEYTEXT = f'key "tarnctl-key" {{\n\talgorithm hmac-md5;\n\tsecret "{SECRET}";\n}};\n'

ZONE = """$TTL 300
@ IN SOA ns.example. host.example. 3 3600 600 86400 300
@ IN NS ns.example.
ns IN A 192.0.2.1
"""

SECTIONS = ["++ Incoming Requests ++", "++ Incoming Queries ++", "++ Outgoing Queries ++",
            "++ Name Server Statistics ++", "++ Zone Maintenance Statistics ++",
            "++ Resolver Statistics ++", "++ Cache DB RRsets ++",
            "++ Socket I/O Statistics ++", "++ Per Zone Query Statistics ++"]


def start(program, tmp_path):
    port, cport, hport = free_port(), free_tcp_port(), free_tcp_port()
    (tmp_path / "example.db").write_text(ZONE)
    (tmp_path / "tarnctl.key").write_text(KEYTEXT)
    conf = (f"options {{ {base_options(tmp_path, port)} statistics-file \"stats.out\"; }};\n"
            + KEYTEXT
            + f'controls {{ inet 127.0.0.1 port {cport} allow {{ 127.0.0.1; }} '
              'keys { "tarnctl-key"; }; };\n'
            + f"statistics-channels {{ inet 127.0.0.1 port {hport} allow {{ 127.0.0.1; }}; }};\n"
            + 'zone "example" { type master; file "example.db"; zone-statistics yes; };\n')
    d = Daemon(program("tarnsrv"), tmp_path, conf, port).start()
    return d, cport, hport


def tarnctl(program, tmp_path, cport, *command):
    return subprocess.run(
        [str(program("tarnctl")), "-c", str(tmp_path / "absent.conf"), "-k",
         str(tmp_path / "tarnctl.key"), "-s", "127.0.0.1", "-p", str(cport), *command],
        capture_output=True, text=True, timeout=60)


def test_two_stats_commands_append_two_framed_dumps_matching_the_document(program, tmp_path):
    d, cport, hport = start(program, tmp_path)
    try:
        for name in ("ns.example", "ns.example", "nothing.example"):
            q = dns.message.make_query(name, "A")
            dns.query.udp(q, "127.0.0.1", port=d.port, timeout=10)
        for _ in range(2):
            r = tarnctl(program, tmp_path, cport, "stats")
            assert r.returncode == 0, (r.stdout, r.stderr)
        assert d.text().count("dumpstats complete") == 2
        doc = fetch(tmp_path, hport)

        text = (tmp_path / "stats.out").read_text()
        dumps = re.findall(r"\+\+\+ Statistics Dump \+\+\+ \((\d+)\)\n(.*?)"
                           r"--- Statistics Dump --- \((\d+)\)\n", text, re.S)
        assert len(dumps) == 2, text
        assert text.count("+++ Statistics Dump +++") == 2
        for opened, body, closed in dumps:
            assert opened == closed
            positions = [body.find(s + "\n") for s in SECTIONS]
            assert -1 not in positions and positions == sorted(positions), body
            assert "[View: default]\n" in body
            assert "++ Resolver Statistics ++\n[Common]\n" in body

        # The same counts as the document (no traffic between the two).
        last = dumps[1][1]
        lines = dict((label, int(value)) for value, label in
                     re.findall(r"^ {0,19}(\d+) (.+)$", last, re.M))
        for text_name, xml_name in (("IPv4 requests received", "Requestv4"),
                                    ("responses sent", "Response"),
                                    ("queries resulted in successful answer", "QrySuccess"),
                                    ("queries resulted in NXDOMAIN", "QryNXDOMAIN")):
            want = xpath(doc, f'string(//server/nsstat[name="{xml_name}"]/counter)')
            assert str(lines[text_name]) == want, text_name
        assert lines["queries resulted in successful answer"] == 2
        assert xpath(doc, 'string(//server/requests/opcode[name="QUERY"]/counter)') == "3"
        assert "                   3 QUERY\n" in last
        assert "[example]\n" in last
        zone_part = last[last.find("[example]\n"):]
        assert "                   2 queries resulted in successful answer\n" in zone_part
    finally:
        assert d.stop() == 0
        d.kill()


def test_file_size_limit_makes_stats_fail(program, tmp_path):
    d, cport, _ = start(program, tmp_path)
    try:
        # The limit binds every file the daemon writes, its log too: an
        # earlier content larger than the log keeps the log below it.
        stats = tmp_path / "stats.out"
        stats.write_text("# earlier dumps\n" * 16384)
        assert tarnctl(program, tmp_path, cport, "stats").returncode == 0
        size = stats.stat().st_size
        assert size > 16 * 16384 and len(d.text()) < size
        # Room for a few bytes more only: the next dump cannot be written.
        limit = size + 64
        subprocess.run(["prlimit", "--pid", str(d.proc.pid), f"--fsize={limit}:{limit}"],
                       check=True)
        r = tarnctl(program, tmp_path, cport, "stats")
        assert r.returncode != 0, (r.stdout, r.stderr)
        assert until(lambda: "dumpstats failed: ran out of space" in d.text(), 30), d.text()
        assert stats.stat().st_size <= limit
    finally:
        assert d.stop() == 0
        d.kill()
