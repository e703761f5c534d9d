"""tarnsrv as a process, run as root: the detached start that reports
success only once the server runs, the pid file (mode, a planted link),
the exit on SIGTERM, a failing first load, and the switch to another user
that leaves every thread with that user's ids and only the right to bind
low ports, which a reload then uses."""
import os
import pathlib
import pwd
import shutil
import signal
import stat
import subprocess
import tempfile

import dns.message
import dns.query
import dns.rcode
import pytest

from daemon_harness import REPORTS, Daemon, base_options, free_port, pid_running
from waits import until

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root")

ZONE = "$TTL 300\n@ SOA ns hostmaster 1 3600 600 86400 300\n@ NS ns\nns A 127.0.0.1\n" \
       "www A 192.0.2.7\n"


def answers(port, timeout=2):
    try:
        r = dns.query.udp(dns.message.make_query("www.example.", "A"), "127.0.0.1", port=port,
                          timeout=timeout)
    except Exception:
        return False
    return r.rcode() == dns.rcode.NOERROR and r.answer and \
        r.answer[0][0].address == "192.0.2.7"


def config(workdir, port, extra=""):
    (workdir / "example.zone").write_text(ZONE)
    return (f"options {{ {base_options(workdir, port)} {extra} }};\n"
            'logging { channel f { file "tarnsrv.log"; print-time no; severity info; };'
            " category default { f; }; };\n"
            'zone "example" { type master; file "example.zone"; };\n')


def test_detached_start_reports_success_after_running(program, tmp_path):
    port = free_port()
    conf = tmp_path / "tarnsrv.conf"
    conf.write_text(config(tmp_path, port))
    victim = tmp_path / "victim"
    victim.write_text("precious\n")
    pidfile = tmp_path / "tarnsrv.pid"
    pidfile.symlink_to(victim)

    r = subprocess.run([str(program("tarnsrv")), "-c", str(conf), "-p", str(port)],
                       cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    # The parent left only once the child was up: it says so and answers.
    log = (tmp_path / "tarnsrv.log").read_text()
    assert "running" in log
    assert answers(port)

    st = os.lstat(pidfile)
    assert stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o644
    assert victim.read_text() == "precious\n"
    pid = int(pidfile.read_text())
    try:
        assert pid != r.returncode and pid_running(pid)
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            assert b"tarnsrv" in f.read()
        # Detached: a new session, not ours.
        assert os.getsid(pid) == pid
    finally:
        os.kill(pid, signal.SIGTERM)
    assert until(lambda: not pid_running(pid), 60)
    log = (tmp_path / "tarnsrv.log").read_text()
    assert log.rstrip().endswith("exiting")
    assert not pidfile.exists()
    for report in REPORTS:
        assert report not in log


def test_failing_first_load_leaves_no_pid_file(program, tmp_path):
    port = free_port()
    conf = tmp_path / "tarnsrv.conf"
    conf.write_text(f"options {{ {base_options(tmp_path, port)} }};\nzone \"x\" {{ type master; ")
    r = subprocess.run([str(program("tarnsrv")), "-c", str(conf), "-p", str(port)],
                       cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert r.returncode == 1
    assert not (tmp_path / "tarnsrv.pid").exists()
    # In the foreground the reason shows, with the file.
    r = subprocess.run([str(program("tarnsrv")), "-g", "-c", str(conf), "-p", str(port)],
                       cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert r.returncode == 1
    assert f"{conf}:2: '}}' expected near end of file" in r.stderr
    assert "loading configuration: unexpected token" in r.stderr
    assert not (tmp_path / "tarnsrv.pid").exists()


def test_sigterm_in_the_foreground(program, tmp_path):
    port = free_port()
    d = Daemon(program("tarnsrv"), tmp_path, config(tmp_path, port), port, ["-f"]).start(wait=False)
    try:
        assert until(lambda: (tmp_path / "tarnsrv.log").exists() and
                     "running" in (tmp_path / "tarnsrv.log").read_text(), 60)
        assert (tmp_path / "tarnsrv.pid").read_text() == f"{d.proc.pid}\n"
        assert answers(port)
    finally:
        status = d.stop()
    assert status == 0
    assert (tmp_path / "tarnsrv.log").read_text().rstrip().endswith("exiting")
    assert not (tmp_path / "tarnsrv.pid").exists()


def thread_status(pid):
    """{tid: (uids, gids, CapPrm, CapEff)} of every thread of pid."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        fields = {}
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                fields[key] = value.split()
        out[tid] = (fields["Uid"], fields["Gid"], int(fields["CapPrm"][0], 16),
                    int(fields["CapEff"][0], 16))
    return out


def thread_checked(pid):
    """Whether the process runs under the thread checker's runtime."""
    with open(f"/proc/{pid}/maps") as f:
        return any("libtsan" in line for line in f)


@pytest.fixture
def open_dir():
    """A directory the run-as user can reach (pytest's own are 0700)."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="tarnsrv-user-", dir="/tmp"))
    os.chmod(path, 0o777)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def test_user_switch_keeps_only_the_low_port_right(program, open_dir):
    tmp_path = open_dir
    nobody = pwd.getpwnam("nobody")
    port = free_port()
    d = Daemon(program("tarnsrv"), tmp_path, config(tmp_path, port), port,
               ["-g", "-u", "nobody", "-n", "3"]).start()
    try:
        threads = thread_status(d.proc.pid)
        assert len(threads) >= 4  # main and three workers at least
        bind_only = 1 << 10  # CAP_NET_BIND_SERVICE
        for tid, (uids, gids, prm, eff) in threads.items():
            assert uids == [str(nobody.pw_uid)] * 4, tid
            assert gids == [str(nobody.pw_gid)] * 4, tid
        # The thread checker's runtime starts a thread of its own before
        # main, past the pthread_create that psx wraps: the user switch
        # leaves it no capability at all (never more than the rest keep).
        caps = sorted((tid, prm, eff) for tid, (_, _, prm, eff) in threads.items())
        if thread_checked(d.proc.pid):
            bare = [c for c in caps if c[1:] == (0, 0)]
            assert len(bare) <= 1, caps
            caps = [c for c in caps if c not in bare]
        for tid, prm, eff in caps:
            assert (prm, eff) == (bind_only, bind_only), tid

        # A reload that moves the listener below 1024 still binds it.
        low = free_port(900, 1024)
        d.conf.write_text(config(tmp_path, low))
        d.proc.send_signal(signal.SIGHUP)
        assert until(lambda: answers(low, timeout=0.5), 60), d.text()
    finally:
        status = d.stop()
    assert status == 0


def test_jail(program, tmp_path):
    """Started with -t: the configuration, zone, session key and pid file all
    live inside the jail, and a reload there reads the changed zone."""
    jail = tmp_path / "jail"
    (jail / "etc").mkdir(parents=True)
    (jail / "var").mkdir()
    port = free_port()
    (jail / "etc" / "tarnsrv.conf").write_text(
        'options { directory "/var"; pid-file "/var/tarnsrv.pid";'
        ' session-keyfile "/var/session.key";'
        f' listen-on port {port} {{ 127.0.0.1; }}; listen-on-v6 {{ none; }}; recursion no; }};\n'
        'zone "example" { type master; file "/etc/example.zone"; };\n')
    (jail / "etc" / "example.zone").write_text(ZONE)
    # Without /proc in the jail the leak checker cannot list the threads at
    # exit; everything else of the sanitizers stays on.
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    out = open(tmp_path / "tarnsrv.out", "wb")
    proc = subprocess.Popen([str(program("tarnsrv")), "-g", "-t", str(jail), "-c",
                             "/etc/tarnsrv.conf"], cwd=tmp_path, stdout=out,
                            stderr=subprocess.STDOUT, env=env)
    try:
        assert until(lambda: answers(port, timeout=0.5), 60)
        key = jail / "var" / "session.key"
        assert stat.S_IMODE(os.stat(key).st_mode) == 0o600
        assert 'key "local-ddns"' in key.read_text()
        assert (jail / "var" / "tarnsrv.pid").read_text() == f"{proc.pid}\n"

        (jail / "etc" / "example.zone").write_text(
            ZONE.replace(" 1 3600", " 2 3600").replace("192.0.2.7", "192.0.2.8"))
        proc.send_signal(signal.SIGHUP)

        def reloaded():
            try:
                r = dns.query.udp(dns.message.make_query("www.example.", "A"), "127.0.0.1",
                                  port=port, timeout=0.5)
            except Exception:
                return False
            return bool(r.answer) and r.answer[0][0].address == "192.0.2.8"
        assert until(reloaded, 60)
    finally:
        proc.send_signal(signal.SIGTERM)
        status = proc.wait(timeout=60)
        out.close()
    text = (tmp_path / "tarnsrv.out").read_text(errors="replace")
    assert status == 0, text
    assert "exiting" in text
    for report in REPORTS:
        assert report not in text
    assert not (jail / "var" / "tarnsrv.pid").exists()
