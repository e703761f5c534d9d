"""The lightweight-resolver personality (tarnsrv -l, or skiffd) run from a
resolver file alone: the configuration text it makes, byte for byte;
search entries that are not plain domain names are skipped and logged, so
that a resolver file written from outside data cannot add statements; and
get-addresses answered by forwarding to the file's name server, a loopback
knotd."""
import os
import shutil
import signal
import subprocess

import pytest

from conftest import build_dir
from daemon_harness import REPORTS, free_port
from lookup_peers import start_knot, wait_serving
from skiff_model import driver, run_driver
from waits import until

# A resolver file naming one name server becomes a forwarders list and an
# empty skiff statement.
EXAMPLE = ("options {\n"
           "\tforwarders {\n"
           "\t\t192.0.2.1;\n"
           "\t};\n"
           "};\n"
           "\n"
           "skiff {\n"
           "};\n")

EVERYTHING_FILE = """nameserver 127.0.0.1
nameserver ::1
search ok.example two.example.
sortlist 192.0.2.0/255.255.255.0 198.51.100.7
options ndots:3
skiffserver 127.0.0.1
"""
EVERYTHING = ("options {\n"
              "\tforwarders {\n\t\t127.0.0.1;\n\t\t::1;\n\t};\n"
              "\tsortlist {\n\t\t{\n\t\t\tany;\n\t\t\t{\n"
              "\t\t\t\t192.0.2.0/24;\n\t\t\t\t198.51.100.7/32;\n"
              "\t\t\t};\n\t\t};\n\t};\n"
              "};\n\n"
              "skiff {\n"
              '\tsearch {\n\t\t"ok.example";\n\t\t"two.example.";\n\t};\n'
              "\tndots 3;\n"
              "\tlisten-on {\n\t\t127.0.0.1;\n\t};\n"
              "};\n")

# Each hostile entry would close the quoted string and add its own
# statements; only the plain ones may reach the text.
HOSTILE_FILE = ('nameserver 127.0.0.1\n'
                'search ok.example x";};controls{inet*allow{any;};};skiff{search{"y '
                'semi;colon br}ace back\\slash two.example\n')
HOSTILE = ("options {\n"
           "\tforwarders {\n\t\t127.0.0.1;\n\t};\n"
           "};\n\n"
           "skiff {\n"
           '\tsearch {\n\t\t"ok.example";\n\t\t"two.example";\n\t};\n'
           "};\n")


class Skiffd:
    """tarnsrv -l -C FILE -P P -p Q in the foreground, logging at debug
    level 1 (which shows the configuration text) to its output file."""

    def __init__(self, tmp, resolv, lport, dport, netns=False, setup=""):
        self.tmp, self.out = tmp, tmp / "skiffd.out"
        binary = build_dir() / "bin" / "tarnsrv" / "tarnsrv"
        args = [str(binary), "-l", "-C", str(resolv), "-P", str(lport), "-p", str(dport), "-g",
                "-d", "1", "-i", str(tmp / "skiffd.pid")]
        if netns:
            # A network of its own with only loopback up: the name servers
            # the file names cannot be reached from there.
            args = ["unshare", "--net", "sh", "-c", f'ip link set lo up && {setup} exec "$@"',
                    "sh"] + args
        with open(self.out, "ab") as out:
            self.proc = subprocess.Popen(args, cwd=tmp, stdout=out, stderr=subprocess.STDOUT)
        assert until(lambda: "running" in self.text() or self.proc.poll() is not None, 60)
        assert self.proc.poll() is None, self.text()

    def text(self):
        return self.out.read_text(errors="replace") if self.out.exists() else ""

    def configuration(self):
        t = self.text()
        start = t.index("configuration from the resolver file:\n") + len(
            "configuration from the resolver file:\n")
        end = t.index("\n};\n", t.index("skiff {", start)) + 4
        return t[start:end]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        assert self.proc.wait(timeout=60) == 0, self.text()
        for report in REPORTS:
            assert report not in self.text(), self.text()


netns = pytest.mark.skipif(os.geteuid() != 0 or shutil.which("unshare") is None
                           or shutil.which("ip") is None, reason="needs root, unshare and ip")


@netns
@pytest.mark.parametrize("text,want", [("nameserver 192.0.2.1\n", EXAMPLE),
                                       (EVERYTHING_FILE, EVERYTHING),
                                       ("", "options {\n};\n\nskiff {\n};\n"),
                                       ("options ndots:0\n", "options {\n};\n\nskiff {\n"
                                                             "\tndots 0;\n};\n")])
def test_resolver_file_becomes_configuration_text(tmp_path, text, want):
    resolv = tmp_path / "resolv.conf"
    resolv.write_text(text)
    lport = free_port()
    d = Skiffd(tmp_path, resolv, lport, free_port(), netns=True)
    try:
        assert d.configuration() == want
        assert f"skiff listening on 127.0.0.1#{lport}" in d.text()
        assert "outside loopback" not in d.text()
    finally:
        d.stop()


@netns
def test_hostile_search_entries_are_skipped_and_logged(tmp_path):
    resolv = tmp_path / "resolv.conf"
    resolv.write_text(HOSTILE_FILE)
    d = Skiffd(tmp_path, resolv, free_port(), free_port(), netns=True)
    try:
        assert d.configuration() == HOSTILE
        for entry in ('x";};controls{inet*allow{any;};};skiff{search{"y', "semi;colon", "br}ace",
                      "back\\x5cslash"):
            assert f"search entry '{entry}' is not a plain domain name, skipped" in d.text(), entry
        # Nothing but the one lightweight-resolver listener came of it.
        assert d.text().count("skiff listening on") == 1
        assert "command channel listening" not in d.text()
    finally:
        d.stop()


@netns
def test_a_listener_outside_loopback_is_warned_of(tmp_path):
    resolv = tmp_path / "resolv.conf"
    resolv.write_text("skiffserver 10.255.0.1\n")
    lport = free_port()
    d = Skiffd(tmp_path, resolv, lport, free_port(), netns=True,
               setup="ip addr add 10.255.0.1/32 dev lo &&")
    try:
        assert d.configuration() == "options {\n};\n\nskiff {\n\tlisten-on {\n\t\t10.255.0.1;\n\t};\n};\n"
        assert (f"skiff listening on 10.255.0.1#{lport}, outside loopback: only the view's "
                "access lists keep other hosts out") in d.text()
    finally:
        d.stop()


ZONE = """$ORIGIN example.
$TTL 300
@ SOA ns hm 1 3600 600 86400 300
@ NS ns
ns A 127.0.0.1
www A 192.0.2.1
www A 192.0.2.2
www AAAA 2001:db8::1
"""


# Run inside a network namespace of the test's own, so that nothing the
# daemon might ask beyond its forwarder can leave the machine.
INSIDE = r"""
import subprocess, sys
sys.path.insert(0, sys.argv[1])
import pathlib
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
import test_skiffd_resolvconf as t
t.forward_inside(pathlib.Path(sys.argv[2]), pathlib.Path(sys.argv[3]))
"""


def forward_inside(tmp, drv):
    dport, lport = free_port(), free_port()
    knot_dir = tmp / "knot"
    knot_dir.mkdir()
    knot, log = start_knot(knot_dir, dport, {"example.": ZONE})
    try:
        wait_serving(knot, dport, "example.", log)
        resolv = tmp / "resolv.conf"
        resolv.write_text("nameserver 127.0.0.1\n")
        d = Skiffd(tmp, resolv, lport, dport)
        try:
            out = run_driver(drv, "lookup", resolv, lport, 20, "gabn", "www.example.", 3)
            kd = subprocess.run(["kdig", "@127.0.0.1", "-p", str(dport), "www.example.", "A",
                                 "+short"], capture_output=True, text=True, timeout=60)
            (tmp / "result").write_text(out + "\n--\n" + kd.stdout)
        finally:
            d.stop()
    finally:
        knot.terminate()
        knot.wait(timeout=30)


@netns
def test_get_addresses_are_forwarded_to_the_name_server(tmp_path, driver):
    script = tmp_path / "inside.py"
    script.write_text(INSIDE)
    env = dict(os.environ, TARN_BINARY_DIR=str(build_dir()))
    r = subprocess.run(["unshare", "--net", "/usr/bin/python3", str(script),
                        os.path.dirname(os.path.abspath(__file__)), str(tmp_path), str(driver)],
                       capture_output=True, text=True, timeout=240, env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    out, kd = (tmp_path / "result").read_text().split("\n--\n")
    result = int(out.splitlines()[0].split("=")[1])
    assert result == 0, out
    want = sorted(bytes(int(x) for x in a.split(".")).hex() for a in kd.split())
    got = [a.split("/")[2] for a in out.split("addrs=")[1].split()[0].split(",")]
    assert want and sorted(a for a in got if len(a) == 8) == want
    assert "20010db8000000000000000000000001" in got
