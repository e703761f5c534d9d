"""Secondary and stub zones refreshed from independent primaries on loopback.

knotd and nsd serve example.test. Our zones, driven by the PeersDriver case
of dns_zone_peers_test, ask them for the SOA: an equal serial is "up to
date" (expiry moved, the file touched, no transfer); after the primary's
serial is raised the zone waits for a transfer; with the primary's TSIG key
the answers verify, and a wrong secret is a failure of that primary; a stub
zone stores the NS set and its in-zone glue and writes its file; knotd's
NOTIFY to our listener starts the refresh at once.
"""
import base64
import os
import shutil
import signal
import socket
import subprocess
import time

import dns.message
import dns.query
import pytest
import waits

from conftest import build_dir
from peers import nsd_server, wait_serial
from daemon_harness import free_port

SECRET = bytes(range(1, 33))
WRONG = bytes(range(2, 34))
KEYNAME = "tkey.example."


def zone_text(serial):
    return f"""$ORIGIN example.test.
$TTL 3600
@       IN SOA  ns1.example.test. hostmaster.example.test. {serial} 7200 3600 1209600 300
        IN NS   ns1.example.test.
        IN NS   ns2.elsewhere.
ns1     IN A    192.0.2.53
ns1     IN AAAA 2001:db8::53
"""


class Nsd:
    name = "nsd"

    def __init__(self, path, tmp, port, notify_port):
        self.tmp, self.port = tmp, port
        self.log = tmp / "nsd.log"
        conf = tmp / "nsd.conf"
        conf.write_text(f"""{nsd_server(tmp, port)}key:
    name: {KEYNAME}
    algorithm: hmac-sha256
    secret: "{base64.b64encode(SECRET).decode()}"
zone:
    name: example.test
    zonefile: "{tmp}/example.test.zone"
    provide-xfr: 127.0.0.1 NOKEY
""")
        self.proc = subprocess.Popen([path, "-d", "-c", str(conf)], stdout=subprocess.DEVNULL,
                                     stderr=open(self.log, "a"))

    def reload(self):
        # nsd reloads changed zone files on SIGHUP.
        self.proc.send_signal(signal.SIGHUP)

    def notify(self):
        return False


class Knot:
    name = "knot"

    def __init__(self, path, tmp, port, notify_port):
        self.tmp, self.port = tmp, port
        self.log = tmp / "knot.log"
        self.sock = tmp / "knot.sock"
        (tmp / "db").mkdir()
        conf = tmp / "knot.conf"
        self.conf = conf
        conf.write_text(f"""server:
    rundir: "{tmp}"
    listen: 127.0.0.1@{port}
control:
    listen: "{self.sock}"
database:
    storage: "{tmp}/db"
log:
  - target: stderr
    any: info
key:
  - id: {KEYNAME}
    algorithm: hmac-sha256
    secret: {base64.b64encode(SECRET).decode()}
remote:
  - id: ours
    address: 127.0.0.1@{notify_port}
acl:
  - id: signed
    address: 127.0.0.1
    key: {KEYNAME}
    action: query
  - id: plain
    address: 127.0.0.1
    action: [query, transfer]
zone:
  - domain: example.test
    file: "{tmp}/example.test.zone"
    storage: "{tmp}"
    zonefile-sync: -1
    journal-content: none
    notify: ours
    acl: [signed, plain]
""")
        self.proc = subprocess.Popen([path, "-c", str(conf)], stdout=subprocess.DEVNULL,
                                     stderr=open(self.log, "a"))

    def knotc(self, *args):
        run = subprocess.run([shutil.which("knotc", path="/usr/sbin:/usr/bin"), "-s",
                              str(self.sock), *args], capture_output=True, text=True, timeout=30)
        assert run.returncode == 0, run.stdout + run.stderr

    def reload(self):
        self.knotc("zone-reload", "example.test")

    def notify(self):
        self.knotc("zone-notify", "example.test")
        return True


SERVERS = {"nsd": ("nsd", Nsd), "knot": ("knotd", Knot)}


class Driver:
    def __init__(self, tmp):
        binary = build_dir() / "lib" / "dns" / "dns_zone_peers_test"
        if not binary.is_file():
            pytest.fail(f"dns_zone_peers_test is not built in {build_dir()}")
        env = dict(os.environ, TARN_ZONE_PEERS_DRIVER="1")
        self.err = open(tmp / "driver.log", "w")
        self.proc = subprocess.Popen([str(binary), "--gtest_filter=PeersDriver.Driver"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.err, text=True, env=env)
        self.tmp = tmp

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def read(self, prefix):
        while True:
            line = self.proc.stdout.readline()
            assert line, "driver ended: " + (self.tmp / "driver.log").read_text()[-4000:]
            if line.startswith(prefix):
                return line

    def ask(self, line, prefix):
        self.send(line)
        return self.read(prefix)

    @staticmethod
    def fields(line):
        return dict(kv.split("=", 1) for kv in line.split()[1:] if "=" in kv)

    def close(self):
        self.send("quit")
        out, _ = self.proc.communicate(timeout=120)
        self.err.close()
        log = (self.tmp / "driver.log").read_text()
        assert self.proc.returncode == 0, out[-4000:] + log[-4000:]
        for bad in ("AddressSanitizer", "runtime error:", "REQUIRE(", "INSIST("):
            assert bad not in log, log[-4000:]


@pytest.fixture(params=sorted(SERVERS))
def setup(request, tmp_path):
    binary, cls = SERVERS[request.param]
    path = shutil.which(binary, path=os.environ.get("PATH", "") + ":/usr/sbin")
    if path is None:
        pytest.skip(f"{binary} is not installed")
    driver = Driver(tmp_path)
    listen = Driver.fields(driver.ask("listen", "LISTEN"))
    sdir = tmp_path / request.param
    sdir.mkdir()
    (sdir / "example.test.zone").write_text(zone_text(2024010101))
    port = free_port()
    server = cls(path, sdir, port, int(listen["port"]))
    try:
        wait_serial(server.proc, port, 2024010101, server.log)
        yield driver, server
        driver.close()
    finally:
        server.proc.terminate()
        server.proc.wait(timeout=30)


def test_refresh_from_independent_primaries(setup):
    driver, server = setup
    port = server.port
    key = f"key={KEYNAME}:hmac-sha256:{SECRET.hex()}"
    wrong = f"key={KEYNAME}:hmac-sha256:{WRONG.hex()}"

    driver.ask(f"zone slave {port} 2024010101", "OK")
    r = driver.fields(driver.ask("refresh", "REF"))
    assert r == {"transfer": "0", "moved": "1", "fail": "0", "touched": "1", "loaded": "1"}, r

    # Signed with the primary's key: verified, up to date.
    driver.ask(f"zone slave {port} 2024010101 {key}", "OK")
    r = driver.fields(driver.ask("refresh", "REF"))
    assert r["fail"] == "0" and r["moved"] == "1" and r["transfer"] == "0", r

    # A wrong secret: the answer does not verify, the primary failed.
    driver.ask(f"zone slave {port} 2024010101 {wrong}", "OK")
    r = driver.fields(driver.ask("refresh", "REF"))
    assert r["fail"] == "1" and r["moved"] == "0" and r["transfer"] == "0", r

    # Stub zone: NS and the in-zone glue stored and written out.
    line = driver.ask(f"zone stub {port} 0", "OK")
    stubfile = driver.fields(line)["file"]
    r = driver.fields(driver.ask("refresh", "REF"))
    assert r["loaded"] == "1" and r["moved"] == "1", r
    text = open(stubfile).read()
    assert "192.0.2.53" in text and "2001:db8::53" in text, text
    assert "ns2.elsewhere." in text, text

    # The primary's serial raised: the secondary waits for a transfer.
    (server.tmp / "example.test.zone").write_text(zone_text(2024010102))
    server.reload()
    wait_serial(server.proc, port, 2024010102, server.log)
    driver.ask(f"zone slave {port} 2024010101", "OK")
    r = driver.fields(driver.ask("refresh", "REF"))
    assert r["transfer"] == "1" and r["moved"] == "0", r


def test_notify_from_knot_starts_the_refresh(setup):
    driver, server = setup
    if server.name != "knot":
        pytest.skip("the NOTIFY is sent with knotc")
    # Our copy is one serial behind: the NOTIFY (with knot's SOA) starts a
    # refresh at once, which finds the newer serial and asks for a transfer.
    driver.ask(f"zone slave {server.port} 2024010100", "OK")
    driver.send("notified")
    assert server.notify()
    r = driver.fields(driver.read("NOTIFIED"))
    assert r["result"] == "success", r
    assert r["transfer"] == "1" and r["moved"] == "0", r


@pytest.mark.parametrize("signing,acl,result", [
    ("key", "key:tkey.example.", "success"),
    ("none", "key:tkey.example.", "REFUSED"),
    ("wrong", "key:tkey.example.", "REFUSED"),
    ("key", "!key:tkey.example. any", "REFUSED"),
    ("none", "!key:tkey.example. any", "success"),
])
def test_allow_notify_by_key_from_ldns_notify(tmp_path, signing, acl, result):
    """ldns-notify's NOTIFY, signed with the zone's key, unsigned or with a
    wrong secret, against allow-notify entries naming the key: only a
    verified signature names a signer."""
    tool = shutil.which("ldns-notify")
    if tool is None:
        pytest.skip("ldns-notify is not installed")
    driver = Driver(tmp_path)
    try:
        listen = Driver.fields(driver.ask("listen", "LISTEN"))
        key = f"key={KEYNAME}:hmac-sha256:{SECRET.hex()}"
        # The primary is 127.0.0.1 (nothing needs to answer there); the
        # NOTIFY comes from 127.0.0.2, so allow-notify decides.
        driver.ask(f"zone slave {free_port()} 2024010101 {key}", "OK")
        driver.ask(f"notifyacl {acl}", "OK")
        cmd = [tool, "-z", "example.test", "-p", listen["port"], "-s", "2024010101", "-r", "1",
               "-I", "127.0.0.2"]
        secret = {"key": SECRET, "wrong": WRONG}.get(signing)
        if secret is not None:
            cmd += ["-y", f"{KEYNAME}:{base64.b64encode(secret).decode()}:hmac-sha256"]
        subprocess.run(cmd + ["127.0.0.1"], capture_output=True, timeout=60)
        r = driver.fields(driver.ask("notified", "NOTIFIED"))
        assert r["result"] == result, r
        # An accepted NOTIFY at our own serial starts no transfer.
        assert r["transfer"] == "0", r
    finally:
        driver.close()


def start_secondary(name, path, tmp, port, master_port):
    """knotd or nsd as a secondary of example.test whose primary is
    127.0.0.1@master_port (nothing answers there) and that accepts NOTIFY
    from 127.0.0.1."""
    log = tmp / f"{name}.log"
    if name == "knot":
        (tmp / "db").mkdir()
        conf = tmp / "knot.conf"
        conf.write_text(f"""server:
    rundir: "{tmp}"
    listen: 127.0.0.1@{port}
database:
    storage: "{tmp}/db"
log:
  - target: stderr
    any: info
remote:
  - id: primary
    address: 127.0.0.1@{master_port}
acl:
  - id: notify
    address: 127.0.0.1
    action: notify
zone:
  - domain: example.test
    storage: "{tmp}"
    master: primary
    acl: [notify]
""")
        cmd = [path, "-c", str(conf)]
    else:
        conf = tmp / "nsd.conf"
        conf.write_text(f"""{nsd_server(tmp, port, verbosity=2)}zone:
    name: example.test
    zonefile: "{tmp}/example.test.zone"
    allow-notify: 127.0.0.1 NOKEY
    request-xfr: 127.0.0.1@{master_port} NOKEY
""")
        cmd = [path, "-d", "-c", str(conf)]
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=open(log, "a"))
    return proc, log


def wait_answering(proc, port, log):
    """A secondary without data answers SERVFAIL (or REFUSED): it is up."""
    q = dns.message.make_query("example.test.", "SOA")
    def answering():
        if proc.poll() is not None:
            pytest.fail(f"server exited: {log.read_text() if log.exists() else ''}")
        try:
            dns.query.udp(q, "127.0.0.1", port=port, timeout=0.5)
            return True
        except Exception:  # noqa: BLE001 - not up yet
            return False
    if not waits.until(answering, 30, 0.05):
        pytest.fail("secondary did not start")


def test_notify_to_independent_secondaries(tmp_path):
    servers = []
    for name, binary in (("knot", "knotd"), ("nsd", "nsd")):
        path = shutil.which(binary, path=os.environ.get("PATH", "") + ":/usr/sbin")
        if path is None:
            continue
        sdir = tmp_path / name
        sdir.mkdir()
        port = free_port()
        proc, log = start_secondary(name, path, sdir, port, free_port())
        servers.append((name, proc, log, port))
    if not servers:
        pytest.skip("neither knotd nor nsd is installed")
    driver = Driver(tmp_path)
    try:
        for _, proc, log, port in servers:
            wait_answering(proc, port, log)
        driver.ask("master " + " ".join(str(s[3]) for s in servers), "OK")
        r = driver.fields(driver.ask("notify", "NOTIFY"))
        assert r["answered"] == str(len(servers)), r
        driver.close()
        # Each logs the NOTIFY with our serial.
        seen = {"knot": "notify, incoming, remote 127.0.0.1@",
                "nsd": "notify for example.test. from 127.0.0.1 serial 2024010101"}
        for name, proc, log, port in servers:
            waits.until(lambda: seen[name] in log.read_text(), 10, 0.05)
            assert seen[name] in log.read_text(), f"{name}: {log.read_text()}"
    finally:
        for _, proc, _, _ in servers:
            proc.terminate()
            proc.wait(timeout=30)
