"""The HTTP server against curl and raw sockets: the status line and the
headers in their order, keep-alive over one connection, the 404 reply,
query strings, requests that end without a reply, and the socket report it
serves as XML checked by xmllint.

The server is the HttpdDriver.Serve case of the omu_httpd_test program, run
alone with OMU_HTTPD_SERVE_PORTFILE set: it serves on 127.0.0.1 (port 0,
written to that file) until its reply to "/quit" has been sent, or until its
stdin (a pipe held by this file) is closed."""
import os
import re
import shutil
import socket
import subprocess
import xml.etree.ElementTree as ET

import pytest

import waits

START_TIMEOUT = 20.0
IO_TIMEOUT = 10.0
HEADER_ORDER = [
    "Content-Type",
    "Date",
    "Expires",
    "Last-Modified",
    "Pragma",
    "Cache-Control",
    "Server",
    "Content-Length",
]
HTTP_DATE = re.compile(r"^[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT$")


class Server:
    def __init__(self, path, tmp_path):
        self.output = ""
        portfile = tmp_path / "port"
        env = dict(os.environ, OMU_HTTPD_SERVE_PORTFILE=str(portfile))
        self.quit_reply = None
        # The server also ends when this pipe closes, so that it never
        # outlives a test run that stopped without asking it to quit.
        self.proc = subprocess.Popen(
            [str(path), "--gtest_filter=HttpdDriver.Serve"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
            text=True,
        )
        # Written once the server listens; a server that exits first ends the wait.
        def port_written():
            return portfile.exists() and portfile.read_text().strip() != ""

        waits.until(lambda: port_written() or self.proc.poll() is not None, START_TIMEOUT)
        if not port_written():
            self.stop()
            pytest.fail(f"the server did not start: {self.output}")
        self.port = int(portfile.read_text())
        self.url = f"http://127.0.0.1:{self.port}"

    def finish(self):
        """Asks the server to quit and returns its exit status; the reply to
        /quit is kept in quit_reply and the output in output."""
        self.quit_reply = raw_exchange(
            self.port, b"GET /quit HTTP/1.0\r\nConnection: close\r\n\r\n"
        )
        try:
            out, err = self.proc.communicate(timeout=40)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
            self.output = out + err
            pytest.fail(f"the server did not end after /quit: {self.output}")
        self.output = out + err
        return self.proc.returncode

    def stop(self):
        """Ends the server if it still runs, and collects its output."""
        if self.proc.poll() is None:
            self.proc.kill()
        out, err = self.proc.communicate()
        self.output = out + err


@pytest.fixture
def server(program, tmp_path):
    s = Server(program("omu_httpd_test"), tmp_path)
    yield s
    if s.proc.poll() is not None:
        s.stop()
        pytest.fail(f"the server ended early ({s.proc.returncode}): {s.output}")
    else:
        code = s.finish()
        assert code == 0, s.output
        assert "[  PASSED  ] 1 test" in s.output, s.output
        # The server stops only once this reply has gone out whole.
        status, _, body = parse(s.quit_reply)
        assert status == "HTTP/1.0 200 OK" and body == b"bye\n", s.quit_reply
    for bad in ("ERROR: AddressSanitizer", "runtime error:", "LeakSanitizer", "ThreadSanitizer"):
        assert bad not in s.output, s.output


def curl(*args):
    if shutil.which("curl") is None:
        pytest.skip("curl is not installed")
    r = subprocess.run(
        ["curl", "-sS", "--max-time", str(IO_TIMEOUT), *args],
        capture_output=True,
        timeout=IO_TIMEOUT + 5,
    )
    assert r.returncode == 0, r.stderr
    return r.stdout


def parse(reply: bytes):
    """(status line, [(name, value)], body) of one reply."""
    head, _, body = reply.partition(b"\r\n\r\n")
    lines = head.decode("ascii").split("\r\n")
    headers = []
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        headers.append((name, value.strip()) if sep else (line, None))
    return lines[0], headers, body


def raw_exchange(port, request: bytes) -> bytes:
    """Sends request on a fresh connection and reads until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as s:
        try:
            s.sendall(request)
        except (BrokenPipeError, ConnectionResetError):
            pass
        got = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            got += chunk
        return got


def test_status_line_and_headers_in_order(server):
    status, headers, body = parse(curl("-i", "--http1.1", server.url + "/status"))
    assert status == "HTTP/1.1 200 OK"
    assert [n for n, _ in headers] == HEADER_ORDER
    values = dict(headers)
    assert values["Content-Type"] == "text/plain"
    assert values["Pragma"] == values["Cache-Control"] == "no-cache"
    assert values["Server"] == "libomu"
    assert HTTP_DATE.match(values["Date"]), values["Date"]
    assert values["Date"] == values["Expires"] == values["Last-Modified"]
    assert values["Content-Length"] == str(len(body))
    assert body == b"status ok\n"


def test_http10_is_answered_in_kind(server):
    status, _, body = parse(curl("-i", "-0", server.url + "/status"))
    assert status == "HTTP/1.0 200 OK"
    assert body == b"status ok\n"


def test_keepalive_serves_two_requests_on_one_connection(server):
    out = curl(
        "-o", "/dev/null", "-o", "/dev/null",
        "-w", "%{http_code} %{num_connects}\n",
        server.url + "/status", server.url + "/nothing-here",
    )
    assert out.decode().split("\n")[:2] == ["200 1", "404 0"]
    # Raw: two requests one after the other on one socket, the second
    # asking to close.
    with socket.create_connection(("127.0.0.1", server.port), timeout=IO_TIMEOUT) as s:
        s.sendall(b"GET /status HTTP/1.0\r\n\r\n")
        first = b""
        while b"status ok\n" not in first:
            chunk = s.recv(4096)
            assert chunk, first
            first += chunk
        s.sendall(b"GET /echo?again HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        rest = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            rest += chunk
    assert parse(first)[0] == "HTTP/1.0 200 OK"
    status, _, body = parse(rest)
    assert status == "HTTP/1.1 200 OK" and body == b"again"


def read_reply(s, buffered=b""):
    """One reply (head and Content-Length bytes of body) from socket s."""
    got = buffered
    while b"\r\n\r\n" not in got:
        chunk = s.recv(4096)
        assert chunk, got
        got += chunk
    head, _, body = got.partition(b"\r\n\r\n")
    length = int(dict(parse(head + b"\r\n\r\n")[1])["Content-Length"])
    while len(body) < length:
        chunk = s.recv(4096)
        assert chunk, got
        body += chunk
    return head + b"\r\n\r\n" + body[:length], body[length:]


def test_request_body_is_skipped_not_served(server):
    """A POST body that arrives after the reply, and looks like a request,
    is skipped by its Content-Length: the next reply is for the next real
    request."""
    smuggled = b"GET /echo?smuggled HTTP/1.0\r\n\r\n"
    body = b"z" * 1500 + smuggled
    with socket.create_connection(("127.0.0.1", server.port), timeout=IO_TIMEOUT) as s:
        s.sendall(b"POST /echo?post HTTP/1.0\r\nContent-Length: %d\r\n\r\n" % len(body))
        first, rest = read_reply(s)
        s.sendall(body)
        s.sendall(b"GET /echo?next HTTP/1.0\r\nConnection: close\r\n\r\n")
        second, rest = read_reply(s, rest)
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            rest += chunk
    assert parse(first)[2] == b"post"
    assert parse(second)[2] == b"next"
    assert rest == b""


def test_unknown_url_gets_404(server):
    status, headers, body = parse(curl("-i", server.url + "/nope"))
    assert status == "HTTP/1.1 404 No such URL"
    assert dict(headers)["Content-Type"] == "text/plain"
    assert dict(headers)["Content-Length"] == "12"
    assert body == b"No such URL."


@pytest.mark.parametrize(
    "target,body",
    [
        ("/echo?x=1&y=2", b"x=1&y=2"),
        ("/echo", b"(none)"),
        ("http://example.invalid/echo?abs", b"abs"),
    ],
)
def test_query_string_reaches_the_action(server, target, body):
    reply = raw_exchange(
        server.port, f"GET {target} HTTP/1.0\r\nConnection: close\r\n\r\n".encode()
    )
    status, _, got = parse(reply)
    assert status == "HTTP/1.0 200 OK"
    assert got == body


@pytest.mark.parametrize(
    "request_bytes",
    [
        b"GET /status HTTP/1.1\r\n\r\n",  # HTTP/1.1 needs a Host header
        b"GET /" + b"a" * 1100,  # a head over 1023 bytes
        b"GET /status HTTP/1.0\r\nX-Pad: " + b"p" * 1000 + b"\r\n\r\n",  # 1036 bytes
        b"HEAD /status HTTP/1.0\r\n\r\n",
        b"GET /status HTTP/9.9\r\n\r\n",
    ],
    ids=["no-host", "long-head", "long-complete-head", "head-method", "bad-version"],
)
def test_malformed_request_ends_without_reply(server, request_bytes):
    assert raw_exchange(server.port, request_bytes) == b""


def test_socket_report_is_valid_xml(server, tmp_path):
    if shutil.which("xmllint") is None:
        pytest.skip("xmllint is not installed")
    doc = curl(server.url + "/xml")
    path = tmp_path / "report.xml"
    path.write_bytes(doc)
    lint = subprocess.run(["xmllint", "--noout", str(path)], capture_output=True, text=True)
    assert lint.returncode == 0, lint.stderr

    sockets = ET.fromstring(doc).find("socketmgr/sockets")
    assert sockets is not None
    entries = []
    for s in sockets.findall("socket"):
        entries.append({
            "name": s.findtext("name"),
            "type": s.findtext("type"),
            "local": s.findtext("local-address"),
            "peer": s.findtext("peer-address"),
            "states": [st.text for st in s.find("states").findall("state")],
        })
    local = f"127.0.0.1#{server.port}"
    listeners = [e for e in entries if e["states"] == ["listener", "bound"]]
    assert len(listeners) == 1 and listeners[0]["local"] == local, entries
    assert listeners[0]["name"] is None and listeners[0]["type"] == "tcp"
    # The connection that carries this very request.
    served = [e for e in entries if e["name"] == "httpd"]
    assert served, entries
    assert all(e["states"] == ["connected", "bound"] for e in served), served
    assert all(e["local"] == local and e["peer"].startswith("127.0.0.1#") for e in served)
