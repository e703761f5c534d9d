"""The daemon's control channel: tarnctl against tarnsrv over TCP on a free
loopback port and over a unix socket, every command with its result, its
answer text and its effect (seen with dnspython, the zone files, the dump
files and the log); and forged, stale and replayed requests, written with
the independent message model (ccmodel), which must never run."""
import base64
import os
import pathlib
import random
import re
import shutil
import socket
import stat
import struct
import subprocess
import time

import dns.message
import dns.query
import dns.rcode
import dns.rdatatype
import dns.update
import dns.zone
import pytest

import ccmodel
from daemon_harness import Daemon, base_options, free_port, pid_running
from peers import nsd_server
from waits import until

SECRET = bytes(range(32, 48))
OTHER_SECRET = bytes(range(48, 64))
B64 = base64.b64encode(SECRET).decode()
KEYTEXT = f'key "ctl" {{ algorithm hmac-md5; secret "{B64}"; }};\n'


def soa_zone(origin, serial, extra=""):
    return (f"$ORIGIN {origin}.\n$TTL 300\n"
            f"@ SOA ns.{origin}. hostmaster.{origin}. {serial} 3600 900 604800 300\n"
            f"@ NS ns.{origin}.\nns A 127.0.0.1\n{extra}")


def serial_of(port, zone):
    q = dns.message.make_query(zone + ".", "SOA")
    try:
        r = dns.query.udp(q, "127.0.0.1", port=port, timeout=1)
    except Exception:  # noqa: BLE001 - not answering yet
        return None
    for rrset in r.answer:
        if rrset.rdtype == dns.rdatatype.SOA:
            return rrset[0].serial
    return None


def lookup(port, name, rdtype="A"):
    q = dns.message.make_query(name, rdtype)
    return dns.query.udp(q, "127.0.0.1", port=port, timeout=2)


class Nsd:
    """nsd as the primary of sec.test, the zone our daemon is secondary for."""

    def __init__(self, tmp):
        path = shutil.which("nsd", path=os.environ.get("PATH", "") + ":/usr/sbin")
        if path is None:
            pytest.skip("nsd is not installed")
        self.dir = tmp / "nsd"
        self.dir.mkdir()
        self.port = free_port()
        self.zonefile = self.dir / "sec.test.zone"
        self.zonefile.write_text(soa_zone("sec.test", 1, "www A 192.0.2.10\n"))
        self.log = self.dir / "nsd.log"
        conf = self.dir / "nsd.conf"
        conf.write_text(f"""{nsd_server(self.dir, self.port)}zone:
    name: sec.test
    zonefile: "{self.zonefile}"
    provide-xfr: 127.0.0.1 NOKEY
""")
        self.proc = subprocess.Popen([path, "-d", "-c", str(conf)], stdout=subprocess.DEVNULL,
                                     stderr=open(self.log, "a"))
        assert until(lambda: serial_of(self.port, "sec.test") == 1, 30), self.log.read_text()

    def set_serial(self, serial, extra):
        self.zonefile.write_text(soa_zone("sec.test", serial, extra))
        self.proc.send_signal(1)  # nsd rereads changed zone files on SIGHUP
        assert until(lambda: serial_of(self.port, "sec.test") == serial, 30)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


class Server:
    """tarnsrv with a primary (example.test), a zone whose file changes
    become a journal (dyn.test, ixfr-from-differences), a zone taking
    updates (upd.test) and a secondary of nsd (sec.test), its control
    channel on TCP and on a unix socket."""

    def __init__(self, program, tmp, nsd_port, extra_conf="", args=("-g",), options=""):
        self.program, self.tmp = program, tmp
        self.port = free_port()
        self.cport = free_port()
        self.sockdir = tmp / "ctl"
        self.sockdir.mkdir(exist_ok=True)
        self.sockdir.chmod(0o755)
        self.sock = self.sockdir / "tarnsrv.sock"
        (tmp / "example.test.zone").write_text(soa_zone("example.test", 1, "www A 192.0.2.1\n"))
        (tmp / "dyn.test.zone").write_text(soa_zone("dyn.test", 1, "www A 192.0.2.2\n"))
        (tmp / "upd.test.zone").write_text(soa_zone("upd.test", 1))
        self.keyfile = tmp / "ctl.key"
        self.keyfile.write_text(KEYTEXT)
        self.nsd_port = nsd_port
        self.extra_conf = extra_conf
        self.options = options
        self.daemon = Daemon(program("tarnsrv"), tmp, self.conf(), self.port, args=args)
        self.daemon.start()
        assert until(lambda: "command channel listening on " + str(self.sock)
                     in self.daemon.text()[self.daemon.started_at:], 30)

    def conf(self, zones=""):
        secondary = (f'zone "sec.test" {{ type slave; file "{self.tmp}/sec.test.bk"; '
                     f'masters {{ 127.0.0.1 port {self.nsd_port}; }}; }};'
                     if self.nsd_port else "")
        return f"""{KEYTEXT}
controls {{
    inet 127.0.0.1 port {self.cport} allow {{ 127.0.0.1; }} keys {{ "ctl"; }};
    unix "{self.sock}" perm 0640 owner {os.getuid()} group {os.getgid()} keys {{ "ctl"; }};
}};
options {{ {base_options(self.tmp, self.port)} notify no; {self.options} }};
zone "example.test" {{ type master; file "{self.tmp}/example.test.zone"; }};
zone "dyn.test" {{ type master; file "{self.tmp}/dyn.test.zone"; ixfr-from-differences yes; }};
zone "upd.test" {{ type master; file "{self.tmp}/upd.test.zone"; allow-update {{ 127.0.0.1; }}; }};
{secondary}
{zones}
{self.extra_conf}
"""

    def ctl(self, *command, unix=False, key=None):
        keyfile = self.keyfile if key is None else key
        server = str(self.sock) if unix else "127.0.0.1"
        return subprocess.run(
            [str(self.program("tarnctl")), "-c", str(self.tmp / "absent.conf"), "-k", str(keyfile),
             "-s", server, "-p", str(self.cport), *command],
            capture_output=True, text=True, timeout=60)

    def log(self):
        return self.daemon.text()[self.daemon.started_at:]

    def wait_log(self, text, timeout=30):
        return until(lambda: text in self.log(), timeout)

    def stop(self):
        if self.daemon.proc.poll() is None:
            assert self.daemon.stop() == 0, self.daemon.text()
        else:
            self.daemon.stop()


@pytest.fixture
def nsd(tmp_path):
    peer = Nsd(tmp_path)
    yield peer
    peer.stop()


@pytest.fixture
def server(program, tmp_path, nsd):
    srv = Server(program, tmp_path, nsd.port)
    assert until(lambda: serial_of(srv.port, "sec.test") == 1, 30), srv.log()
    yield srv
    srv.stop()


def ok(proc, text=None):
    assert proc.returncode == 0, proc.stdout + proc.stderr
    if text is not None:
        assert proc.stdout == text, proc.stdout
    for marker in ("AddressSanitizer", "runtime error:", "LeakSanitizer"):
        assert marker not in proc.stderr


def reloaded(proc):
    # Loading runs in steps on the zone's task: either answer is a success.
    ok(proc)
    assert proc.stdout in ("zone reload successful\n", "zone reload queued\n"), proc.stdout


def fails(proc, command, error, text=""):
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert proc.stderr.endswith(f"tarnctl: '{command}' failed: {error}\n"), proc.stderr
    assert proc.stdout == text, proc.stdout


# (command, exit status, answer text, error text). Argument and lookup
# failures; the commands' effects are checked in the tests below.
FAILURES = [
    ("reload nosuch.test", "not found"),
    ("reload example.test IN nosuchview", "not found"),
    ("reload example.test CH", "not found"),
    ("reload example.test BOGUSCLASS", "unknown class/type"),
    ("reload upd.test", "dynamic zone"),
    ("retransfer example.test", "not found"),
    ("retransfer", "unexpected end of input"),
    ("refresh", "unexpected end of input"),
    ("notify", "unexpected end of input"),
    ("sign", "unexpected end of input"),
    ("sign example.test", "permission denied"),
    ("sign sec.test", "not master"),
    ("freeze sec.test", "not master"),
    ("trace 100", "out of range"),
    ("trace -1", "out of range"),
    ("trace 5x", "out of range"),
    ("validation", "unexpected end of input"),
    ("validation maybe", "syntax error"),
    ("validation on nosuchview", "failure"),
    ("flush nosuchview", "not found"),
    ("flushname", "unexpected end of input"),
    ("flushname www.example.test nosuchview", "failure"),
    ("tsig-delete", "unexpected end of input"),
    ("status2", "unknown command"),
    ("reloadzone", "unknown command"),
    ("bogus words here", "unknown command"),
]


def test_command_failures_table(server):
    for command, error in FAILURES:
        proc = server.ctl(*command.split())
        word = command.split()[0]
        fails(proc, word, error)
    assert "unknown control channel command 'bogus words here'" in server.log()
    # "refresh" of a primary explains itself.
    fails(server.ctl("refresh", "example.test"), "refresh", "failure",
          "not a slave or stub zone\n")


def test_status_querylog_trace(server):
    proc = server.ctl("status")
    ok(proc)
    lines = proc.stdout.rstrip("\n").split("\n")
    assert len(lines) == 12, lines
    assert lines[0].startswith("version: ")
    assert re.fullmatch(r"CPUs found: \d+", lines[1])
    # Our four zones and the managed-keys zone; the built-in view's zones
    # are not counted.
    assert lines[3] == "number of zones: 5", lines
    assert lines[4] == "debug level: 0"
    assert lines[8] == "query logging is OFF"
    assert lines[-1] == "server is up and running"
    # Word matching ignores case; the unix socket carries the same commands.
    ok(server.ctl("STATUS", unix=True))
    ok(server.ctl("querylog"), "")
    assert "query logging is now on" in server.log()
    assert "query logging is ON" in server.ctl("status").stdout
    for command, level in (("trace 98", 98), ("trace", 99), ("trace", 99), ("trace 0", 0),
                           ("trace", 1), ("notrace", 0)):
        ok(server.ctl(*command.split()), "")
        assert f"debug level: {level}\n" in server.ctl("status").stdout, command
    assert "debug level is now 99" in server.log()
    for command in ("null", "timerpoke"):
        ok(server.ctl(command), "")


def test_reload_reconfig_and_zone_files(server, tmp_path):
    ok(server.ctl("reload"), "server reload successful\n")
    ok(server.ctl("reload", "example.test"), "zone reload up-to-date\n")
    (tmp_path / "example.test.zone").write_text(
        soa_zone("example.test", 2, "www A 192.0.2.1\nnew A 192.0.2.99\n"))
    reloaded(server.ctl("reload", "example.test", "IN", "_default"))
    assert until(lambda: serial_of(server.port, "example.test") == 2, 30)
    assert lookup(server.port, "new.example.test.").answer[0][0].address == "192.0.2.99"
    # A secondary is refreshed instead of loaded.
    ok(server.ctl("reload", "sec.test"), "zone refresh queued\n")

    # reconfig loads a newly configured zone ...
    (tmp_path / "added.test.zone").write_text(soa_zone("added.test", 7))
    server.daemon.conf.write_text(server.conf(
        f'zone "added.test" {{ type master; file "{tmp_path}/added.test.zone"; }};'))
    ok(server.ctl("reconfig"), "")
    assert until(lambda: serial_of(server.port, "added.test") == 7, 30)
    # ... and reports a configuration that does not load; the old one stays.
    server.daemon.conf.write_text(server.conf() + "\nthis is not a statement;\n")
    proc = server.ctl("reconfig")
    assert proc.returncode == 1 and "'reconfig' failed:" in proc.stderr, proc.stderr
    assert serial_of(server.port, "added.test") == 7
    proc = server.ctl("reload")
    assert proc.returncode == 1 and proc.stdout == "", proc.stdout + proc.stderr


def test_secondary_refresh_retransfer_and_notify(server, nsd):
    nsd.set_serial(2, "www A 192.0.2.20\n")
    ok(server.ctl("refresh", "sec.test"), "zone refresh queued\n")
    assert until(lambda: serial_of(server.port, "sec.test") == 2, 30), server.log()
    assert lookup(server.port, "www.sec.test.").answer[0][0].address == "192.0.2.20"
    ok(server.ctl("retransfer", "sec.test"), "")
    assert until(lambda: len(re.findall(r"transfer of 'sec.test/IN' from 127\.0\.0\.1#\d+: "
                                        r"Transfer completed", server.log())) >= 2, 30), \
        server.log()
    ok(server.ctl("notify", "example.test"), "zone notify queued\n")


def test_freeze_and_thaw(server, tmp_path):
    zonefile = tmp_path / "dyn.test.zone"
    journal = tmp_path / "dyn.test.zone.jnl"
    # A changed file loaded with ixfr-from-differences leaves a journal.
    zonefile.write_text(soa_zone("dyn.test", 2, "www A 192.0.2.2\nmid A 192.0.2.3\n"))
    reloaded(server.ctl("reload", "dyn.test"))
    assert until(journal.exists, 30), server.log()
    ok(server.ctl("freeze", "dyn.test"), "")
    assert not journal.exists()
    assert "freezing zone 'dyn.test/IN': success" in server.log()
    fails(server.ctl("freeze", "dyn.test"), "freeze", "already frozen",
          "WARNING: The zone was already frozen.\n"
          "Someone else may be editing it or it may still be re-loading.\n")
    # A hand edit while frozen is served after the thaw.
    zonefile.write_text(soa_zone("dyn.test", 3, "www A 192.0.2.2\nhand A 192.0.2.4\n"))
    proc = server.ctl("thaw", "dyn.test")
    ok(proc)
    assert proc.stdout in ("The zone reload and thaw was successful.\n",
                           "A zone reload and thaw was started.\n"
                           "Check the logs to see the result.\n"), proc.stdout
    assert until(lambda: serial_of(server.port, "dyn.test") == 3, 30)
    assert lookup(server.port, "hand.dyn.test.").answer[0][0].address == "192.0.2.4"
    # Thawing a zone that is not frozen does nothing and says nothing.
    ok(server.ctl("unfreeze", "dyn.test"), "")
    # Every zone at once.
    ok(server.ctl("freeze"), "")
    assert "freezing all zones: success" in server.log()
    ok(server.ctl("thaw"), "")
    assert "thawing all zones: success" in server.log()


def test_caches_validation_and_keys(server):
    ok(server.ctl("flush"), "")
    assert "flushing caches in all views succeeded" in server.log()
    ok(server.ctl("flush", "_DEFAULT"), "")
    assert "flushing cache in view '_DEFAULT' succeeded" in server.log()
    ok(server.ctl("flushname", "www.example.test"), "")
    assert "flushing name 'www.example.test' in all cache views succeeded" in server.log()
    ok(server.ctl("flushname", "www.example.test", "_Default"), "")
    ok(server.ctl("validation", "OFF", "_default"), "")
    ok(server.ctl("validation", "yes"), "")
    proc = server.ctl("tsig-list")
    ok(proc)
    assert 'view "_default"; type "static"; key "ctl";\n' in proc.stdout, proc.stdout
    # Static keys are never deleted.
    ok(server.ctl("tsig-delete", "ctl"), "0 tsig keys deleted.\n\n")
    assert 'key "ctl"' in server.ctl("tsig-list").stdout


def test_dumps(server, tmp_path):
    dump = tmp_path / "tarnsrv_dump.db"

    def dumped(*args):
        before = server.log().count("dumpdb complete")
        ok(server.ctl("dumpdb", *args), "")
        assert until(lambda: server.log().count("dumpdb complete") > before, 30), server.log()
        assert stat.S_IMODE(dump.stat().st_mode) == 0o600
        return dump.read_text()

    text = dumped("-zones")
    assert "; Zone dump of 'example.test/IN'" in text
    assert re.search(r"^www\.example\.test\.\s+300\s+IN\s+A\s+192\.0\.2\.1$", text, re.M)
    assert "; Cache dump of view" not in text
    assert text.endswith("; Dump complete\n")
    text = dumped()
    assert ";\n; Start view _default\n;\n" in text
    assert "; Cache dump of view '_default' (cache _default)" in text
    assert "; Zone dump of" not in text
    text = dumped("-all", "_default", "_default")
    assert text.count("; Start view _default") == 1
    assert "; Cache dump of view '_default'" in text and "; Zone dump of 'dyn.test/IN'" in text
    text = dumped("-zones", "_tarn")
    assert "; Zone dump of 'version.tarn/CH'\n;\n; not implemented\n" in text
    assert dumped("nosuchview") == "; Dump complete\n"
    assert dumped("-ALL") == "; Dump complete\n"  # a view name, with case
    assert "dumpdb started: -ALL" in server.log()
    # No temporary file is left beside the dump.
    assert not [p for p in tmp_path.iterdir() if p.name.startswith("tmp-")]

    ok(server.ctl("recursing"), "")
    assert (tmp_path / "tarnsrv.recursing").read_text() == \
        ";\n; Recursing Queries\n;\n; Dump complete\n"
    assert "dumprecursing complete" in server.log()


def test_stats_appends(server, tmp_path):
    statsfile = tmp_path / "tarnsrv.stats"
    ok(server.ctl("stats"), "")
    first = statsfile.read_bytes()
    ok(server.ctl("stats"), "")
    second = statsfile.read_bytes()
    assert second.startswith(first) and len(second) > len(first)
    # A link planted at the name is not followed.
    statsfile.unlink()
    target = tmp_path / "elsewhere"
    target.write_text("keep\n")
    statsfile.symlink_to(target)
    proc = server.ctl("stats")
    assert proc.returncode == 1
    assert target.read_text() == "keep\n"
    assert "could not open statistics dump file" in server.log()


def test_dumpdb_into_unwritable_directory_keeps_old_file(program, tmp_path, nsd):
    # As root every directory is writable: run the daemon as nobody, with
    # a dump directory it cannot write to.
    workdir = tmp_path / "work"
    workdir.mkdir()
    dumpdir = tmp_path / "dumps"
    dumpdir.mkdir()
    old = dumpdir / "dump.db"
    old.write_text("old dump\n")
    args = ("-g",)
    if os.getuid() == 0:
        import pwd
        nobody = pwd.getpwnam("nobody")
        os.chown(workdir, nobody.pw_uid, nobody.pw_gid)
        tmp_path.chmod(0o755)
        args = ("-g", "-u", "nobody")
    dumpdir.chmod(0o555)
    srv = Server(program, workdir, 0, args=args, options=f'dump-file "{old}";')
    try:
        proc = srv.ctl("dumpdb", "-all")
        fails(proc, "dumpdb", "permission denied")
        assert old.read_text() == "old dump\n"
        assert f"could not open dump file '{old}': permission denied" in srv.log()
    finally:
        srv.stop()
        dumpdir.chmod(0o755)


def test_stop_prints_pid_and_exits(server):
    pid = server.daemon.proc.pid
    ok(server.ctl("stop", "-p", unix=True), f"pid: {pid}\n")
    assert server.daemon.proc.wait(timeout=60) == 0
    assert not pid_running(pid)
    assert "stopping command channel on 127.0.0.1#" in server.daemon.text()


def test_halt_exits(server):
    ok(server.ctl("halt"), "")
    assert server.daemon.proc.wait(timeout=60) == 0


def test_unix_socket_file_carries_the_mode(server):
    st = os.lstat(server.sock)
    assert stat.S_ISSOCK(st.st_mode)
    assert stat.S_IMODE(st.st_mode) == 0o640
    assert (st.st_uid, st.st_gid) == (os.getuid(), os.getgid())
    # The directory that holds it keeps its own mode.
    assert stat.S_IMODE(os.stat(server.sockdir).st_mode) == 0o755


def test_link_at_socket_path_is_not_followed(program, tmp_path):
    target = tmp_path / "victim"
    target.write_text("data\n")
    target.chmod(0o644)
    (tmp_path / "ctl").mkdir()
    (tmp_path / "ctl" / "tarnsrv.sock").symlink_to(target)
    port, cport = free_port(), free_port()
    conf = f"""{KEYTEXT}
controls {{ inet 127.0.0.1 port {cport} allow {{ 127.0.0.1; }} keys {{ "ctl"; }};
    unix "{tmp_path}/ctl/tarnsrv.sock" perm 0600 owner 0 group 0 keys {{ "ctl"; }}; }};
options {{ {base_options(tmp_path, port)} }};
"""
    daemon = Daemon(program("tarnsrv"), tmp_path, conf, port).start()
    try:
        assert until(lambda: "couldn't add command channel" in daemon.text(), 30), daemon.text()
        assert target.read_text() == "data\n"
        assert stat.S_IMODE(target.stat().st_mode) == 0o644
        assert (tmp_path / "ctl" / "tarnsrv.sock").is_symlink()
    finally:
        daemon.stop()


# ---- Forgeries, written with the message model ----

def request(command, ser, tim=None, exp=None, nonce=None):
    now = int(time.time())
    tim = now if tim is None else tim
    ctrl = {"_ser": str(ser), "_tim": str(tim), "_exp": str(now + 60 if exp is None else exp)}
    if nonce is not None:
        ctrl["_nonce"] = str(nonce)
    return {"_ctrl": ctrl, "_data": {"type": command}}


def recv_exact(conn, n):
    out = b""
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            return None
        out += chunk
    return out


class Channel:
    """One raw connection to the daemon's TCP control listener."""

    def __init__(self, srv):
        self.conn = socket.create_connection(("127.0.0.1", srv.cport), timeout=30)

    def send(self, wire):
        self.conn.sendall(ccmodel.frame(wire))

    def reply(self):
        """The verified reply, or None when the daemon closed the connection."""
        try:
            head = recv_exact(self.conn, 4)
            if head is None:
                return None
            body = recv_exact(self.conn, struct.unpack(">I", head)[0])
        except ConnectionResetError:  # closed with our request still unread
            return None
        return ccmodel.decode(body, SECRET)

    def close(self):
        self.conn.close()


def nonce_of(srv):
    """A fresh connection after an accepted "null": (channel, nonce)."""
    ch = Channel(srv)
    ch.send(ccmodel.encode(request("null", random.getrandbits(31)), SECRET))
    r = ch.reply()
    assert r is not None and r["_ctrl"]["_rpl"] == b"1"
    return ch, int(r["_ctrl"]["_nonce"])


def refused(srv, wire, reason, first=True):
    """Sends wire (after a "null" unless first) and expects the connection
    closed unanswered with the reason logged."""
    before = srv.log().count(reason)
    if first:
        ch = Channel(srv)
    else:
        ch, _ = nonce_of(srv)
    ch.send(wire)
    assert ch.reply() is None
    ch.close()
    assert until(lambda: srv.log().count(reason) > before, 30), (reason, srv.log()[-2000:])


def flip(wire, pos):
    b = bytearray(wire)
    b[pos] ^= 0x10
    return bytes(b)


def with_mac(wire, mac):
    """wire with its 22-byte signature replaced (lengths adjusted for
    short or long values)."""
    auth = ccmodel._table({"_auth": {"hmd5": mac}})
    return wire[:4] + auth + wire[47:]


def test_forgeries_never_run(server):
    rng = random.Random(20261227)
    bad_auth = "invalid command from 127.0.0.1#"
    ser = 1000

    def wire(command, secret=SECRET, **kw):
        nonlocal ser
        ser += 1
        return ccmodel.encode(request(command, ser, **kw), secret)

    alphabet = (b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
    # Many random signatures and flipped bits after the signature: each
    # closes its connection unanswered; the log lines are counted at the
    # end.
    batch = []
    for i in range(8000):
        w = wire(f"reload forged{i}")
        batch.append(with_mac(w, bytes(rng.choice(alphabet) for _ in range(22))))
    for i in range(2000):
        w = wire(f"reload forged-bit{i}")
        batch.append(flip(w, rng.randrange(47, len(w))))
    before = server.log().count(bad_auth)
    for w in batch:
        ch = Channel(server)
        ch.send(w)
        assert ch.reply() is None
        ch.close()
    assert until(lambda: server.log().count(bad_auth) >= before + len(batch), 60)

    cases = []
    other = wire("null")
    cases += [
        (wire("reload forged-key", secret=OTHER_SECRET), "bad auth"),
        (with_mac(wire("reload forged-other"), other[25:47]), "bad auth"),
        (with_mac(wire("reload forged-short"), wire("x")[25:46]), "bad auth"),
        (with_mac(wire("reload forged-long"), wire("x")[25:47] + b"=="), "bad auth"),
        (ccmodel.encode(request("reload forged-unsigned", 77), None), "bad auth"),
        # Stale or early requests.
        (wire("reload forged-old", tim=int(time.time()) - 301), "clock skew"),
        (wire("reload forged-ahead", tim=int(time.time()) + 400), "clock skew"),
        (wire("reload forged-expired", exp=int(time.time()) - 5), "expired"),
        # A first request that is not "null": it could be a capture.
        (wire("reload forged-nonceless"), "bad auth"),
        (wire("stop"), "bad auth"),
    ]
    for w, reason in cases:
        refused(server, w, reason)
    # A second request without the connection's nonce, or with another.
    refused(server, wire("reload forged-nononce"), "bad auth", first=False)
    refused(server, wire("reload forged-wrongnonce", nonce=12345), "bad auth", first=False)
    # More than 2048 bytes.
    refused(server, wire("reload " + "x" * 2100), "out of range")
    assert server.daemon.proc.poll() is None
    log = server.log()
    assert "received control channel command 'reload forged" not in log
    assert log.count(bad_auth) >= len(batch) + len(cases) + 3


def test_replays_and_skew_edges(server):
    # A request 300 s ahead is still fresh (the daemon's clock never lags
    # ours on one machine).
    ch, nonce = nonce_of(server)
    ch.send(ccmodel.encode(request("querylog", 1, tim=int(time.time()) + 300, nonce=nonce),
                           SECRET))
    r = ch.reply()
    assert r is not None and "err" not in r["_data"], r
    ch.close()
    assert "query logging is now on" in server.log()

    # An accepted request replayed on a new connection is a duplicate.
    ch, nonce = nonce_of(server)
    accepted = ccmodel.encode(request("querylog", 2, nonce=nonce), SECRET)
    ch.send(accepted)
    assert ch.reply() is not None
    ch.close()
    refused(server, accepted, "duplicate", first=False)
    assert server.log().count("query logging is now") == 2

    # An accepted "stop", replayed with its "null" after a restart emptied
    # the replay table: the new connection's nonce differs.
    ch = Channel(server)
    null = ccmodel.encode(request("null", 3), SECRET)
    ch.send(null)
    r = ch.reply()
    nonce = int(r["_ctrl"]["_nonce"])
    stop = ccmodel.encode(request("stop", 4, nonce=nonce), SECRET)
    ch.send(stop)
    assert ch.reply() is not None
    ch.close()
    assert server.daemon.proc.wait(timeout=60) == 0
    server.daemon.start()
    assert server.wait_log("command channel listening on 127.0.0.1#")
    ch = Channel(server)
    ch.send(null)
    # The old "null" is fresh again for the emptied table, and harmless;
    # the "stop" after it carries the old connection's nonce.
    r = ch.reply()
    assert r is not None
    assert int(r["_ctrl"]["_nonce"]) != nonce
    ch.send(stop)
    assert ch.reply() is None
    ch.close()
    assert until(lambda: "invalid command from 127.0.0.1#" in server.log(), 30)
    assert server.daemon.proc.poll() is None
    ok(server.ctl("status"))


def test_views_sharing_a_cache(program, tmp_path):
    """A view attached to another view's cache shares it: the dump shows
    it once, and flushing either view empties it once for both."""
    port, cport = free_port(), free_port()
    (tmp_path / "a.zone").write_text(soa_zone("a.test", 1))
    conf = f"""{KEYTEXT}
controls {{ inet 127.0.0.1 port {cport} allow {{ 127.0.0.1; }} keys {{ "ctl"; }}; }};
options {{ {base_options(tmp_path, port)} }};
view "inner" {{ match-clients {{ 10.0.0.0/8; }};
    zone "a.test" {{ type master; file "{tmp_path}/a.zone"; }}; }};
view "outer" {{ attach-cache "inner";
    zone "a.test" {{ type master; file "{tmp_path}/a.zone"; }}; }};
"""
    (tmp_path / "ctl.key").write_text(KEYTEXT)
    daemon = Daemon(program("tarnsrv"), tmp_path, conf, port).start()

    def ctl(*command):
        return subprocess.run(
            [str(program("tarnctl")), "-c", str(tmp_path / "absent.conf"), "-k",
             str(tmp_path / "ctl.key"), "-s", "127.0.0.1", "-p", str(cport), *command],
            capture_output=True, text=True, timeout=60)

    try:
        before = daemon.text().count("dumpdb complete")
        ok(ctl("dumpdb", "-all"), "")
        assert until(lambda: daemon.text().count("dumpdb complete") > before, 30)
        text = (tmp_path / "tarnsrv_dump.db").read_text()
        assert "; Cache dump of view 'inner' (cache inner)" in text, text
        assert ";\n; Cache of view 'outer' is shared as 'inner'\n" in text, text
        assert "; Cache dump of view 'outer'" not in text
        # The zone of one name in two views needs its view.
        fails(ctl("reload", "a.test"), "reload", "not found")
        ok(ctl("reload", "a.test", "IN", "outer"), "zone reload up-to-date\n")
        fails(ctl("reload", "a.test", "IN", "OUTER"), "reload", "not found")
        ok(ctl("flush", "OUTER"), "")
        assert "flushing cache in view 'OUTER' succeeded" in daemon.text()
        assert "fixing cache in view" not in daemon.text()
        ok(ctl("validation", "off", "Inner"), "")
        # Exact names for dumpdb: "Inner" is no view.
        before = daemon.text().count("dumpdb complete")
        ok(ctl("dumpdb", "Inner"), "")
        assert until(lambda: daemon.text().count("dumpdb complete") > before, 30)
        assert (tmp_path / "tarnsrv_dump.db").read_text() == "; Dump complete\n"
    finally:
        assert daemon.stop() == 0


class Port:
    def __init__(self, cport):
        self.cport = cport


def test_listener_keys_acls_and_reconfiguration(program, tmp_path):
    port, open_port, shut_port, gone_port = free_port(), free_port(), free_port(), free_port()
    sha = base64.b64encode(OTHER_SECRET).decode()
    keys = f"""{KEYTEXT}key "sha" {{ algorithm hmac-sha256; secret "{sha}"; }};
"""
    options = f"options {{ {base_options(tmp_path, port)} }};\n"

    def controls(*clauses):
        return keys + "controls {\n" + "".join(clauses) + "};\n" + options

    sha_clause = f'inet 127.0.0.1 port {open_port} allow {{ 127.0.0.1; }} keys {{ "sha"; }};\n'
    shut_clause = f'inet 127.0.0.1 port {shut_port} allow {{ !127.0.0.1; any; }} keys {{ "ctl"; }};\n'
    gone_clause = f'inet 127.0.0.1 port {gone_port} allow {{ any; }} keys {{ "ctl"; }};\n'
    daemon = Daemon(program("tarnsrv"), tmp_path, controls(sha_clause, shut_clause, gone_clause),
                    port).start()
    try:
        text = daemon.text()
        # A key of another HMAC is used with HMAC-MD5, and the log says so.
        assert "key 'sha' uses algorithm 'hmac-sha256'; the command channel signs with hmac-md5" \
            in text, text
        ch = Channel(Port(open_port))
        ch.send(ccmodel.encode(request("null", 1), OTHER_SECRET))
        head = recv_exact(ch.conn, 4)
        assert head is not None
        reply = ccmodel.decode(recv_exact(ch.conn, struct.unpack(">I", head)[0]), OTHER_SECRET)
        assert reply["_ctrl"]["_rpl"] == b"1"

        # An address outside the list is turned away before any message.
        refusal = Channel(Port(shut_port))
        assert refusal.reply() is None
        assert until(lambda: "rejected command channel message from 127.0.0.1#"
                     in daemon.text(), 30)
        # A key this listener does not name is refused there.
        before = daemon.text().count("invalid command from")
        wrong = Channel(Port(gone_port))
        wrong.send(ccmodel.encode(request("null", 2), OTHER_SECRET))
        assert wrong.reply() is None
        assert until(lambda: daemon.text().count("invalid command from") > before, 30)
        # A connection left open there is closed when its listener goes.
        gone = Channel(Port(gone_port))

        # Dropping a clause stops its listener; the open connection of the
        # other one survives the reload with its nonce.
        daemon.conf.write_text(controls(sha_clause))
        daemon.proc.send_signal(1)
        assert until(lambda: f"stopping command channel on 127.0.0.1#{shut_port}"
                     in daemon.text(), 30), daemon.text()
        assert until(lambda: f"stopping command channel on 127.0.0.1#{gone_port}"
                     in daemon.text(), 30)
        assert f"stopping command channel on 127.0.0.1#{open_port}" not in daemon.text()
        assert gone.reply() is None
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", gone_port), timeout=5).close()
        nonce = int(reply["_ctrl"]["_nonce"])
        ch.send(ccmodel.encode(request("querylog", 3, nonce=nonce), OTHER_SECRET))
        head = recv_exact(ch.conn, 4)
        assert head is not None
        ch.close()
        assert until(lambda: "query logging is now on" in daemon.text(), 30)
    finally:
        assert daemon.stop() == 0


def update(port, name, address):
    u = dns.update.UpdateMessage("upd.test.")
    u.add(name, 300, "A", address)
    return dns.query.tcp(u, "127.0.0.1", port=port, timeout=10).rcode()


def test_freeze_writes_updates_and_refuses_more(server, tmp_path):
    zonefile = tmp_path / "upd.test.zone"
    journal = tmp_path / "upd.test.zone.jnl"
    assert update(server.port, "upd1", "192.0.2.51") == dns.rcode.NOERROR
    assert until(journal.exists, 30)
    ok(server.ctl("freeze", "upd.test"), "")
    # The journal goes only once the file holds the update.
    assert not journal.exists()
    written = dns.zone.from_file(str(zonefile), origin="upd.test.", relativize=False)
    assert written.find_rdataset("upd1.upd.test.", "A")[0].address == "192.0.2.51"
    assert update(server.port, "upd2", "192.0.2.52") == dns.rcode.REFUSED
    assert lookup(server.port, "upd2.upd.test.").rcode() == dns.rcode.NXDOMAIN
    ok(server.ctl("thaw", "upd.test"))
    assert update(server.port, "upd3", "192.0.2.53") == dns.rcode.NOERROR
    assert lookup(server.port, "upd1.upd.test.").answer[0][0].address == "192.0.2.51"
