"""Dynamic updates forwarded by a secondary zone to its primaries.

knsupdate sends an update over TCP to a listener of the dns_zone_forward_test
driver, which hands it to the secondary zone's update forwarding; the zone's
masters are knotd (which applies the update, seen with kdig) and fake
primaries made with dnspython that answer every update with one rcode.
REFUSED is the primary's verdict and ends the walk; SERVFAIL moves on to the
next master; when every master fails, the client gets the failure.
"""
import os
import socket
import struct
import subprocess
import threading

import dns.message
import dns.rcode
import pytest
import waits

from conftest import build_dir
from daemon_harness import free_port

ZONE = """$ORIGIN example.test.
$TTL 3600
@       IN SOA  ns1.example.test. hostmaster.example.test. 1 7200 3600 1209600 300
        IN NS   ns1.example.test.
ns1     IN A    192.0.2.53
"""


def kdig(port, name, rtype="A"):
    run = subprocess.run(["kdig", "@127.0.0.1", "-p", str(port), "+short", "+timeout=2",
                          name, rtype], capture_output=True, text=True, timeout=30)
    return run.stdout.split()


class Knot:
    def __init__(self, tmp):
        self.port = free_port()
        self.log = tmp / "knot.log"
        (tmp / "db").mkdir()
        (tmp / "example.test.zone").write_text(ZONE)
        conf = tmp / "knot.conf"
        conf.write_text(f"""server:
    rundir: "{tmp}"
    listen: 127.0.0.1@{self.port}
database:
    storage: "{tmp}/db"
log:
  - target: stderr
    any: info
acl:
  - id: forwarder
    address: 127.0.0.1
    action: update
zone:
  - domain: example.test
    file: "{tmp}/example.test.zone"
    storage: "{tmp}"
    zonefile-sync: -1
    acl: forwarder
""")
        self.proc = subprocess.Popen(["/usr/sbin/knotd", "-c", str(conf)],
                                     stdout=subprocess.DEVNULL, stderr=open(self.log, "a"))
        if not waits.until(lambda: self.proc.poll() is None and
                           kdig(self.port, "example.test.", "SOA"), 30, 0.05):
            self.stop()
            pytest.fail("knotd never served: " + self.log.read_text())

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class FakePrimary:
    """Answers every message over TCP with one rcode and counts them."""

    def __init__(self, rcode):
        self.rcode = rcode
        self.count = 0
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            with conn:
                conn.settimeout(10)
                try:
                    head = conn.recv(2, socket.MSG_WAITALL)
                    (length,) = struct.unpack("!H", head)
                    wire = conn.recv(length, socket.MSG_WAITALL)
                except (OSError, struct.error):
                    continue
                self.count += 1
                q = dns.message.from_wire(wire)
                r = dns.message.make_response(q)
                r.set_rcode(self.rcode)
                out = r.to_wire()
                conn.sendall(struct.pack("!H", len(out)) + out)

    def stop(self):
        self.stopping.set()
        self.thread.join()
        self.sock.close()


class Driver:
    def __init__(self, tmp):
        binary = build_dir() / "lib" / "dns" / "dns_zone_forward_test"
        if not binary.is_file():
            pytest.fail(f"dns_zone_forward_test is not built in {build_dir()}")
        env = dict(os.environ, TARN_ZONE_FORWARD_DRIVER="1")
        self.errpath = tmp / "driver.log"
        self.err = open(self.errpath, "w")
        self.proc = subprocess.Popen([str(binary), "--gtest_filter=ForwardDriver.Driver"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.err, text=True, env=env)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def read(self, prefix):
        while True:
            line = self.proc.stdout.readline()
            assert line, "driver ended: " + self.errpath.read_text()[-4000:]
            if line.startswith(prefix):
                return line.strip()

    def stop(self):
        try:
            self.send("quit")
            self.proc.wait(30)
        except (BrokenPipeError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()
        self.err.close()
        log = self.errpath.read_text()
        assert "ERROR: AddressSanitizer" not in log and "runtime error" not in log, log


def nsupdate(port, name, address):
    script = f"""server 127.0.0.1 {port}
zone example.test.
update add {name} 300 A {address}
send
"""
    return subprocess.run(["knsupdate", "-v", "-t", "20"], input=script, capture_output=True,
                          text=True, timeout=60)


@pytest.fixture
def peers(tmp_path):
    started = []

    def start(kind, *args):
        obj = kind(*args)
        started.append(obj)
        return obj

    yield start
    for obj in reversed(started):
        obj.stop()


# Masters in order: "knot" or an rcode the fake primary answers with.
# Then: whether knot gets the record, the client's verdict, what the driver
# reports, and how many updates each fake primary received.
CASES = [
    (["knot"], True, 0, "result=success rcode=0", []),
    ([dns.rcode.SERVFAIL, "knot"], True, 0, "result=success rcode=0", [1]),
    ([dns.rcode.REFUSED, "knot"], False, dns.rcode.REFUSED, "result=success rcode=5", [1]),
    ([dns.rcode.SERVFAIL, dns.rcode.NOTIMP], False, dns.rcode.SERVFAIL, "result=no_more rcode=-1",
     [1, 1]),
]


@pytest.mark.parametrize("masters,applied,rcode,report,fakecounts", CASES,
                         ids=["knot", "servfail-then-knot", "refused-ends", "all-fail"])
def test_forwarded_update(tmp_path, peers, masters, applied, rcode, report, fakecounts):
    knot = peers(Knot, tmp_path) if "knot" in masters else None
    fakes = []
    ports = []
    for m in masters:
        if m == "knot":
            ports.append(knot.port)
        else:
            fake = peers(FakePrimary, m)
            fakes.append(fake)
            ports.append(fake.port)
    driver = peers(Driver, tmp_path)
    driver.send("zone " + " ".join(str(p) for p in ports))
    driver.read("OK")
    driver.send("listen")
    listen = int(driver.read("LISTEN").split("=")[1])

    run = nsupdate(listen, "new.example.test.", "192.0.2.7")
    assert driver.read("FORWARDED").endswith(report)
    if rcode == 0:
        assert run.returncode == 0, run.stdout + run.stderr
    else:
        assert run.returncode != 0
        assert dns.rcode.to_text(rcode) in (run.stdout + run.stderr), run.stdout + run.stderr
    if knot is not None:
        served = waits.until(lambda: kdig(knot.port, "new.example.test.") == ["192.0.2.7"],
                             10 if applied else 0.5)
        assert served == applied
    assert [f.count for f in fakes] == fakecounts
