"""A secondary killed with SIGKILL in the middle of a transfer loads and
serves a whole zone after its restart: first during the full transfer of a
zone it has no copy of, then during an incremental transfer over the copy
it has (the restart finds the primary's newer serial within the SOA's
short retry time). knotd is the primary; it keeps the differences between its zone
file versions in its journal, so its second version reaches us as IXFR.
After each restart the secondary serves one version or the other, never a
mix, and ends at the primary's."""
import shutil
import subprocess

import dns.message
import dns.query
import dns.rcode
import pytest

import waits
from conftest import build_dir
from daemon_harness import REPORTS, Daemon, free_port

ORIGIN = "bench.test."
NAMES = 40000
# Names whose answers are compared after every restart: spread over the
# zone, so a transfer cut anywhere would show in one of them.
SAMPLE = list(range(0, NAMES, NAMES // 40)) + [NAMES - 1]


def address(version, i):
    return f"10.{version}.{(i >> 8) & 255}.{i & 255}"


def zone_text(version):
    lines = [f"$ORIGIN {ORIGIN}", "$TTL 3600",
             f"@ SOA ns hostmaster {version} 3600 2 86400 300", "@ NS ns", "ns A 127.0.0.1"]
    lines += [f"h{i} A {address(version, i)}" for i in range(NAMES)]
    return "\n".join(lines) + "\n"


def ask(port, name, rdtype):
    q = dns.message.make_query(name, rdtype)
    try:
        return dns.query.udp(q, "127.0.0.1", port=port, timeout=1)
    except Exception:  # noqa: BLE001 - not answering (yet)
        return None


def served_serial(port):
    r = ask(port, ORIGIN, "SOA")
    if r is None or r.rcode() != dns.rcode.NOERROR or not r.answer:
        return None
    return r.answer[0][0].serial


def served_version(port):
    """The version the secondary serves, checked name by name over the
    sample: every sampled name must hold that version's address. A
    transfer may land while the sample is read; then it is read again."""
    for _ in range(10):
        serial = served_serial(port)
        if serial is None:
            return None
        got = {}
        for i in SAMPLE:
            r = ask(port, f"h{i}.{ORIGIN}", "A")
            got[i] = {rd.address for rd in r.answer[0]} if r is not None and r.answer else None
        if served_serial(port) != serial:
            continue
        wrong = {i: g for i, g in got.items() if g != {address(serial, i)}}
        assert not wrong, f"at serial {serial}: {wrong}"
        return serial
    pytest.fail("the served serial never held still for a whole sample")


class KnotPrimary:
    def __init__(self, tmp, port):
        self.tmp, self.port = tmp, port
        self.sock = tmp / "knot.sock"
        (tmp / "db").mkdir()
        self.zonefile = tmp / "primary.zone"
        self.zonefile.write_text(zone_text(1))
        conf = tmp / "knot.conf"
        conf.write_text(f"""server:
    rundir: "{tmp}"
    listen: 127.0.0.1@{port}
control:
    listen: "{self.sock}"
database:
    storage: "{tmp}/db"
acl:
  - id: plain
    address: 127.0.0.1
    action: [query, transfer]
zone:
  - domain: {ORIGIN.rstrip(".")}
    file: "{self.zonefile}"
    storage: "{tmp}"
    zonefile-sync: -1
    zonefile-load: difference
    journal-content: changes
    acl: [plain]
""")
        self.log = tmp / "knot.log"
        self.proc = subprocess.Popen([shutil.which("knotd", path="/usr/sbin:/usr/bin"), "-c",
                                      str(conf)], stdout=subprocess.DEVNULL,
                                     stderr=open(self.log, "a"))

    def publish(self, version):
        self.zonefile.write_text(zone_text(version))
        run = subprocess.run([shutil.which("knotc", path="/usr/sbin:/usr/bin"), "-s",
                              str(self.sock), "zone-reload", ORIGIN.rstrip(".")],
                             capture_output=True, text=True, timeout=60)
        assert run.returncode == 0, run.stdout + run.stderr
        assert waits.until(lambda: served_serial(self.port) == version, 120, 0.05), \
            self.log.read_text()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


def kill_when_started(daemon, starts_before):
    """Kills the secondary as soon as it logs the start of a transfer
    beyond the `starts_before` it had logged already."""
    assert waits.until(lambda: daemon.text().count("Transfer started.") > starts_before
                       or daemon.proc.poll() is not None, 120, 0.002), daemon.text()
    assert daemon.proc.poll() is None, daemon.text()
    daemon.kill()


def wait_version(daemon, version):
    def there():
        assert daemon.proc.poll() is None, daemon.text()
        return served_serial(daemon.port) == version
    assert waits.until(there, 180, 0.05), daemon.text()[-4000:]
    assert served_version(daemon.port) == version


@pytest.mark.skipif(shutil.which("knotd", path="/usr/sbin:/usr/bin") is None,
                    reason="knotd is not installed")
def test_killed_during_transfers_restarts_whole(tmp_path):
    primary_dir = tmp_path / "primary"
    primary_dir.mkdir()
    primary = KnotPrimary(primary_dir, free_port())
    ours_dir = tmp_path / "ours"
    ours_dir.mkdir()
    port = free_port()
    conf = (f'options {{ directory "{ours_dir}"; pid-file none; session-keyfile none;\n'
            f'\tlisten-on port {port} {{ 127.0.0.1; }}; listen-on-v6 {{ none; }};\n'
            # A copy loaded at start-up is checked within the SOA's
            # 2-second retry, so the restart itself starts the IXFR.
            '\trecursion no; notify no; min-retry-time 1; };\n'
            f'zone "{ORIGIN}" {{ type slave; masters {{ 127.0.0.1 port {primary.port}; }};\n'
            '\tfile "bench.db"; };\n')
    binary = build_dir() / "bin" / "tarnsrv" / "tarnsrv"
    daemon = Daemon(binary, ours_dir, conf, port)
    try:
        assert waits.until(lambda: served_serial(primary.port) == 1, 120, 0.05), \
            primary.log.read_text()

        # A full transfer into nothing, cut.
        daemon.start(wait=False)
        kill_when_started(daemon, 0)
        # Whatever the kill left (no file, or a whole one) loads, and the
        # zone comes back whole.
        daemon.start()
        wait_version(daemon, 1)
        # The first transfer's copy is written at once (through a temporary
        # file renamed into place): the next start has it.
        assert waits.until(lambda: (ours_dir / "bench.db").exists(), 60, 0.05), daemon.text()
        assert daemon.stop() == 0

        # An incremental transfer over the copy, cut.
        primary.publish(2)
        starts = daemon.text().count("Transfer started.")
        daemon.start(wait=False)
        kill_when_started(daemon, starts)
        daemon.start()
        after = daemon.text()[daemon.started_at:]
        assert "loaded serial" in after, after
        # The first version served after the restart is one of the two,
        # whole; then the primary's.
        assert waits.until(lambda: served_serial(port) in (1, 2), 180, 0.05), daemon.text()
        assert served_version(port) in (1, 2)
        wait_version(daemon, 2)
        assert daemon.stop() == 0
        for report in REPORTS:
            assert report not in daemon.text()
    finally:
        daemon.kill()
        primary.stop()
