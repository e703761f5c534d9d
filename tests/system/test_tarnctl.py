"""tarnctl against small control-channel servers written here over the
independent message model (ccmodel): a faithful one that checks every
signature with Python's hmac and answers the "null" exchange and then the
command, and hostile ones whose replies must be refused."""
import base64
import os
import socket
import struct
import subprocess
import threading
import time

import pytest

import ccmodel

SECRET = bytes(range(16))
KEYTEXT = ('key "tarnctl-key" {\n\talgorithm hmac-md5;\n\tsecret "%s";\n};\n'
           % base64.b64encode(SECRET).decode())


def recv_exact(conn, n):
    out = b""
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            raise EOFError
        out += chunk
    return out


def recv_framed(conn):
    (n,) = struct.unpack(">I", recv_exact(conn, 4))
    return recv_exact(conn, n)


class Server:
    """Serves one connection on 127.0.0.1 with `behave(server, conn)`."""

    def __init__(self, behave, secret=SECRET, path=None):
        self.secret = secret
        if path is None:
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.sock.bind(("127.0.0.1", 0))
            self.port = self.sock.getsockname()[1]
        else:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.bind(str(path))
            self.port = None
        self.sock.listen(1)
        self.sock.settimeout(30)
        self.requests = []
        self.error = None
        self.behave = behave
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            conn, _ = self.sock.accept()
            with conn:
                conn.settimeout(30)
                self.behave(self, conn)
        except Exception as e:  # reported by the test
            self.error = e

    def request(self, conn):
        msg = ccmodel.decode(recv_framed(conn), self.secret)
        self.requests.append(msg)
        return msg

    def close(self):
        self.thread.join(30)
        self.sock.close()


def reply_to(req, data, nonce=None, serial=None, secret=SECRET):
    """A signed (or, with secret None, unsigned) framed reply to req."""
    now = int(time.time())
    ctrl = {"_ser": serial if serial is not None else req["_ctrl"]["_ser"],
            "_tim": str(now), "_exp": str(now + 60), "_rpl": "1"}
    if nonce is not None:
        ctrl["_nonce"] = str(nonce)
    return ccmodel.frame(ccmodel.encode({"_ctrl": ctrl, "_data": data}, secret))


NONCE = 3141592653


def faithful(data):
    def behave(server, conn):
        first = server.request(conn)
        assert first["_data"]["type"] == b"null"
        assert "_nonce" not in first["_ctrl"]
        conn.sendall(reply_to(first, {"type": "null"}, NONCE, secret=server.secret))
        second = server.request(conn)
        assert int(second["_ctrl"]["_ser"]) == int(first["_ctrl"]["_ser"]) + 1
        assert second["_ctrl"]["_nonce"] == str(NONCE).encode()
        conn.sendall(reply_to(second, dict(data, type=second["_data"]["type"]), NONCE,
                              secret=server.secret))
    return behave


def run_tarnctl(program, tmp_path, port, *command, env=None):
    keyfile = tmp_path / "tarnctl.key"
    if not keyfile.exists():
        keyfile.write_text(KEYTEXT)
    return subprocess.run(
        [str(program("tarnctl")), "-c", str(tmp_path / "absent.conf"), "-k", str(keyfile),
         "-s", "127.0.0.1", "-p", str(port), *command],
        capture_output=True, text=True, timeout=60, env=env)


def no_sanitizer_report(proc):
    for marker in ("AddressSanitizer", "runtime error:", "LeakSanitizer", "INSIST", "REQUIRE"):
        assert marker not in proc.stderr, proc.stderr


def test_command_round_trips(program, tmp_path):
    server = Server(faithful({"text": "version: tarn\nzones: 3"}))
    proc = run_tarnctl(program, tmp_path, server.port, "status", "extra", "words")
    server.close()
    assert server.error is None, server.error
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "version: tarn\nzones: 3\n"
    assert server.requests[1]["_data"]["type"] == b"status extra words"
    # Requests expire 60 seconds after they were made.
    ctrl = server.requests[0]["_ctrl"]
    assert int(ctrl["_exp"]) - int(ctrl["_tim"]) == 60
    no_sanitizer_report(proc)


def test_error_and_text_both_print_and_exit_1(program, tmp_path):
    server = Server(faithful({"err": "unknown command", "text": "partial"}))
    proc = run_tarnctl(program, tmp_path, server.port, "bogus")
    server.close()
    assert server.error is None, server.error
    assert proc.returncode == 1
    assert proc.stdout == "partial\n"
    assert proc.stderr.endswith("tarnctl: 'bogus' failed: unknown command\n")


def test_first_serials_differ_between_runs(program, tmp_path):
    serials = []
    for _ in range(3):
        server = Server(faithful({}))
        proc = run_tarnctl(program, tmp_path, server.port, "null")
        server.close()
        assert proc.returncode == 0, proc.stderr
        serials.append(int(server.requests[0]["_ctrl"]["_ser"]))
    assert len(set(serials)) == 3


def deep_reply(server, conn):
    first = server.request(conn)
    # Just under a mebibyte (the reader's limit) of lists nested in each
    # other, each claiming the rest.
    levels = ((1 << 20) - 10) // 5
    body = b"".join(struct.pack(">BI", 3, (levels - i - 1) * 5) for i in range(levels))
    wire = struct.pack(">I", 1) + b"\x05_ctrl" + body
    conn.sendall(ccmodel.frame(wire))
    conn.recv(1)


def signed_deep_reply(server, conn):
    first = server.request(conn)
    inner = {}
    for _ in range(40):
        inner = {"k": inner}
    now = int(time.time())
    msg = {"_ctrl": {"_ser": first["_ctrl"]["_ser"], "_tim": str(now), "_exp": str(now + 60),
                     "_rpl": "1", "_nonce": "1"}, "_data": inner}
    conn.sendall(ccmodel.frame(ccmodel.encode(msg, SECRET)))
    conn.recv(1)


def unsigned_reply(server, conn):
    first = server.request(conn)
    conn.sendall(reply_to(first, {"type": "null"}, NONCE, secret=None))
    conn.recv(1)


def wrong_key_reply(server, conn):
    first = server.request(conn)
    conn.sendall(reply_to(first, {"type": "null"}, NONCE, secret=b"another key"))
    conn.recv(1)


def other_serial_reply(server, conn):
    first = server.request(conn)
    conn.sendall(reply_to(first, {"type": "null"}, NONCE,
                          serial=str(int(first["_ctrl"]["_ser"]) + 7)))
    conn.recv(1)


def not_a_reply(server, conn):
    first = server.request(conn)
    now = int(time.time())
    msg = {"_ctrl": {"_ser": first["_ctrl"]["_ser"], "_tim": str(now), "_exp": str(now + 60),
                     "_nonce": str(NONCE)}, "_data": {"type": "null"}}
    conn.sendall(ccmodel.frame(ccmodel.encode(msg, SECRET)))
    conn.recv(1)


def other_nonce_reply(server, conn):
    first = server.request(conn)
    conn.sendall(reply_to(first, {"type": "null"}, NONCE))
    second = server.request(conn)
    conn.sendall(reply_to(second, {"type": "stop", "text": "stopping"}, NONCE + 1))
    conn.recv(1)


def replayed_first_reply(server, conn):
    # The first reply again in place of the second: an old reply replayed.
    first = server.request(conn)
    wire = reply_to(first, {"type": "null", "text": "old"}, NONCE)
    conn.sendall(wire)
    server.request(conn)
    conn.sendall(wire)
    conn.recv(1)


def closes_without_reply(server, conn):
    server.request(conn)


def zero_length(server, conn):
    server.request(conn)
    conn.sendall(struct.pack(">I", 0))
    conn.recv(1)


HOSTILE = {
    "deeply nested mebibyte": (deep_reply, "syntax error"),
    "signed, nested too deep": (signed_deep_reply, "syntax error"),
    "unsigned": (unsigned_reply, "bad auth"),
    "signed with another key": (wrong_key_reply, "bad auth"),
    "another serial": (other_serial_reply, "reply does not match the request"),
    "not a reply": (not_a_reply, "reply does not match the request"),
    "another nonce": (other_nonce_reply, "nonce"),
    "an old reply replayed": (replayed_first_reply, "reply does not match the request"),
    "closed without reply": (closes_without_reply, "connection to remote host closed"),
    "zero length": (zero_length, "recv failed: unexpected end of input"),
}


@pytest.mark.parametrize("case", sorted(HOSTILE))
def test_hostile_replies_are_refused(program, tmp_path, case):
    behave, message = HOSTILE[case]
    server = Server(behave)
    proc = run_tarnctl(program, tmp_path, server.port, "stop")
    server.close()
    assert proc.returncode == 1, proc.stderr
    assert message in proc.stderr
    assert proc.stdout == ""
    no_sanitizer_report(proc)


def test_config_file_names_server_key_and_addresses(program, tmp_path):
    server = Server(faithful({"text": "ok"}))
    conf = tmp_path / "tarnctl.conf"
    conf.write_text(
        'key "other" { algorithm hmac-md5; secret "%s"; };\n' % base64.b64encode(b"x" * 16).decode()
        + KEYTEXT.replace("tarnctl-key", "ctl")
        + 'server "local" { key "ctl"; addresses { 127.0.0.1 port %d; }; };\n' % server.port
        + 'options { default-server local; default-key "other"; };\n')
    proc = subprocess.run([str(program("tarnctl")), "-c", str(conf), "status"],
                          capture_output=True, text=True, timeout=60)
    server.close()
    assert server.error is None, server.error
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "ok\n"


def test_unix_domain_server(program, tmp_path):
    path = tmp_path / "ctl.sock"
    server = Server(faithful({"text": "over a local socket"}), path=path)
    (tmp_path / "tarnctl.key").write_text(KEYTEXT)
    proc = subprocess.run([str(program("tarnctl")), "-c", str(tmp_path / "absent.conf"),
                           "-k", str(tmp_path / "tarnctl.key"), "-s", str(path), "status"],
                          capture_output=True, text=True, timeout=60)
    server.close()
    assert server.error is None, server.error
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "over a local socket\n"


def closed_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_next_address_after_a_refused_connect_and_only_ten(program, tmp_path):
    server = Server(faithful({"text": "second address"}))
    dead = closed_port()
    others = "".join(f" 127.0.0.{i} port {dead};" for i in range(2, 12))
    conf = tmp_path / "tarnctl.conf"
    conf.write_text(KEYTEXT + 'server "s" { key "tarnctl-key"; addresses { 127.0.0.1 port %d; '
                    '127.0.0.1 port %d;%s }; };\n' % (dead, server.port, others))
    proc = subprocess.run([str(program("tarnctl")), "-V", "-c", str(conf), "-s", "s", "status"],
                          capture_output=True, text=True, timeout=60)
    server.close()
    assert server.error is None, server.error
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "second address\n"
    dropped = [line for line in proc.stderr.splitlines() if line.startswith("too many address")]
    assert dropped == [f"too many address: 127.0.0.10#{dead}: dropped",
                       f"too many address: 127.0.0.11#{dead}: dropped"]
    assert f"connection failed: 127.0.0.1#{dead}: connection refused" in proc.stderr


def test_setup_key_file_drives_tarnctl(program, tmp_path):
    keyfile = tmp_path / "made.key"
    made = subprocess.run([str(program("tarnctl-setup")), "-a", "-c", str(keyfile),
                           "-r", "/dev/urandom"], capture_output=True, text=True, timeout=60)
    assert made.returncode == 0, made.stderr
    text = keyfile.read_text()
    secret = base64.b64decode(text.split('secret "')[1].split('"')[0])
    assert len(secret) == 16
    server = Server(faithful({"text": "keyed"}), secret)
    # Without -s the key file's server is 127.0.0.1.
    proc = subprocess.run(
        [str(program("tarnctl")), "-c", str(tmp_path / "absent.conf"), "-k", str(keyfile),
         "-p", str(server.port), "status"], capture_output=True, text=True, timeout=60)
    server.close()
    assert server.error is None, server.error
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "keyed\n"


@pytest.mark.parametrize("argv,message", [
    (["-p", "0", "status"], "port '0' out of range"),
    (["-p", "65536", "status"], "port '65536' out of range"),
    (["restart"], "'restart' is not implemented"),
])
def test_fatal_command_lines(program, tmp_path, argv, message):
    (tmp_path / "tarnctl.key").write_text(KEYTEXT)
    proc = subprocess.run([str(program("tarnctl")), "-c", str(tmp_path / "absent.conf"),
                           "-k", str(tmp_path / "tarnctl.key"), *argv],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 1
    assert proc.stderr == f"tarnctl: {message}\n"


def test_neither_file_found(program, tmp_path):
    proc = subprocess.run([str(program("tarnctl")), "-c", str(tmp_path / "a.conf"),
                           "-k", str(tmp_path / "b.key"), "status"],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 1
    assert proc.stderr == f"tarnctl: neither {tmp_path}/a.conf nor {tmp_path}/b.key was found\n"


def test_usage(program):
    proc = subprocess.run([str(program("tarnctl"))], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 1
    assert proc.stderr.startswith("Usage: tarnctl [-c config] [-s server] [-p port]\n"
                                  "\t[-k key-file ] [-y key] [-V] command\n\n")
    assert "  stop -p\tSave pending updates to master files and stop the server\n" \
           "\t\treporting process id.\n" in proc.stderr
    assert "\n* == not yet implemented\nVersion: " in proc.stderr
    bad = subprocess.run([str(program("tarnctl")), "-x"], capture_output=True, text=True,
                         timeout=60)
    assert bad.returncode == 1
    assert bad.stderr.startswith("tarnctl: invalid argument -x\nUsage: ")
