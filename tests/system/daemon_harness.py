"""Runs tarnsrv for a test: a configuration in the test's directory, a free
port on 127.0.0.1, a bounded wait for "running", and a stop by SIGTERM
that checks the exit status and the output for sanitizer and assertion
reports."""
import collections
import contextlib
import fcntl
import os
import random
import signal
import socket
import subprocess
import threading

from waits import until

REPORTS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer",
           "WARNING: ThreadSanitizer", "failed, back trace", ") failed")


def ephemeral_low():
    """The lowest port the kernel hands out as a connection's local port."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


# The claims this process holds, oldest first (see claim_port).
_CLAIMS = collections.deque()
_CLAIMS_LOCK = threading.Lock()
_CLAIMS_KEPT = 64


def claim_port(port):
    """Claims the port for this process among all the suite's test
    processes (these tests and the unit tests use the same directory): a
    lock on a file named after the port. A server's listeners share their
    port with any socket of the same user that sets the port-sharing
    option too, and the kernel splits the datagrams between them; a port
    found free stays free only until some server binds it, so two
    processes that both found it free would both bind it and each lose
    some of its requests to the other. A claim lasts until the process
    ends or has made _CLAIMS_KEPT newer ones: by then the server it was
    for has bound the port, and a probe of it fails. False when another
    process (or this one, earlier) holds it."""
    directory = f"/tmp/tarn-test-ports-{os.getuid()}"
    try:
        os.mkdir(directory, 0o700)
    except FileExistsError:
        pass
    except OSError:
        return False
    try:
        fd = os.open(f"{directory}/{port}", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    except OSError:
        return False
    with _CLAIMS_LOCK:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            return False
        _CLAIMS.append(fd)
        if len(_CLAIMS) > _CLAIMS_KEPT:
            os.close(_CLAIMS.popleft())
    return True


def free_port(low=1024, high=None):
    """A port free for UDP and TCP on 127.0.0.1 (below `high` when given:
    a port of that range found by trying each in turn). Otherwise a random
    one below the kernel's range of ports for outgoing connections: a port
    of that range can become the local port of anyone's connection between
    this check and the server's bind, and that socket (or its TIME-WAIT)
    then makes the server's TCP bind fail, leaving it answering over UDP
    only. The port is claimed for this process (claim_port)."""
    if high:
        candidates = range(high - 1, low - 1, -1)
    else:
        top = ephemeral_low()
        bottom = max(low, 10000)
        candidates = (random.sample(range(bottom, top), min(200, top - bottom))
                      if top - bottom >= 200 else [0] * 50)
    for want in candidates:
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            u.bind(("127.0.0.1", want))
            port = u.getsockname()[1]
            t.bind(("127.0.0.1", port))
        except OSError:
            continue
        finally:
            u.close()
            t.close()
        if claim_port(port):
            return port
    raise RuntimeError("no free port")


def base_options(workdir, port):
    return (f'directory "{workdir}"; pid-file "{workdir}/tarnsrv.pid"; '
            f'session-keyfile "{workdir}/session.key"; '
            f'listen-on port {port} {{ 127.0.0.1; }}; listen-on-v6 {{ none; }}; '
            'recursion no;')


class Daemon:
    """One tarnsrv process in the foreground, logging to a file."""

    def __init__(self, binary, workdir, conf, port, args=("-g",)):
        self.binary, self.workdir, self.port = binary, workdir, port
        self.conf = workdir / "tarnsrv.conf"
        self.conf.write_text(conf)
        self.output = workdir / "tarnsrv.out"
        self.args = list(args)
        self.proc = None

    def start(self, wait=True):
        # A restart appends to the same output: only what this start
        # writes counts.
        self.started_at = len(self.text())
        with open(self.output, "ab") as out:
            self.proc = subprocess.Popen(
                [str(self.binary), *self.args, "-c", str(self.conf), "-p", str(self.port)],
                cwd=self.workdir, stdout=out, stderr=subprocess.STDOUT)
        if wait:
            assert until(lambda: "running" in self.text()[self.started_at:]
                         or self.proc.poll() is not None, 60)
            assert self.proc.poll() is None, self.text()
        return self

    def text(self):
        return self.output.read_text(errors="replace") if self.output.exists() else ""

    def stop(self):
        """SIGTERM; returns the exit status after checking the output."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        status = self.proc.wait(timeout=60)
        text = self.text()
        for report in REPORTS:
            assert report not in text, text
        return status

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)


def pid_running(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie of a process that is not ours still shows; it no longer runs.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


@contextlib.contextmanager
def busy(port, wires, window):
    """The queries `wires` (in turn) kept `window` outstanding, a new one for
    each answer, while the block runs: the server's worker does not run out
    of work meanwhile. When answers stop coming (the server's socket was
    full and dropped some), a quarter window more tops it up."""
    stop = threading.Event()

    def run():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.2)
            for i in range(window):
                s.sendto(wires[i % len(wires)], ("127.0.0.1", port))
            n = 0
            while not stop.is_set():
                try:
                    s.recv(65535)
                    n += 1
                    s.sendto(wires[n % len(wires)], ("127.0.0.1", port))
                except socket.timeout:
                    for i in range(window // 4):
                        s.sendto(wires[i % len(wires)], ("127.0.0.1", port))

    t = threading.Thread(target=run)
    t.start()
    try:
        yield
    finally:
        stop.set()
        t.join()
