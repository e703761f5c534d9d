"""The update client against tarnsrv's update processing: the script table
of test_zpatch runs through zpatch against tarnsrv under an update-policy
and through knsupdate against knotd, and after each script the zone that
tarnsrv's file and journal make equals knotd's AXFR (a failing
prerequisite gets the same rcode from both and changes nothing); a
SIG(0)-signed update from zpatch is applied under a policy that names the
key, and the same message with one byte changed is refused; `zpatch -l`
signs with the daemon's session key."""
import pathlib
import shutil
import socket
import struct

import dns.message
import dns.rcode
import pytest

from conftest import build_dir
from daemon_harness import Daemon, base_options, free_port
from test_zpatch import (ALGS, SECRETS, SCRIPTS, ZONE, ZONE_NAME, Knot, b64, capture,  # noqa: F401
                         keyname, knsupdate, run, write_rsa_pair, zpatch)
from update_support import rrset, snapshot, zone_after_journal

ORIGIN = ZONE_NAME.rstrip(".")


def tarnsrv(tmp, zone_options, zone_text=ZONE):
    port = free_port()
    (tmp / f"{ORIGIN}.db").write_text(zone_text)
    keys = "".join(f'key "{keyname(a)}" {{ algorithm {a}; secret "{b64(SECRETS[a])}"; }};\n'
                   for a in ALGS)
    conf = (f"options {{ {base_options(tmp, port)} }};\n{keys}"
            f'zone "{ORIGIN}" {{ type master; file "{ORIGIN}.db"; {zone_options} }};\n')
    return Daemon(build_dir() / "bin" / "tarnsrv" / "tarnsrv", tmp, conf, port).start()


def our_zone(tmp):
    z = zone_after_journal(tmp / f"{ORIGIN}.db", tmp / f"{ORIGIN}.db.jnl", ZONE_NAME)
    return canon(z.to_text(sorted=True, relativize=False))


def canon(text):
    """A zone's text as its sorted record lines: the order of rrsets at a
    name is no part of the data."""
    return sorted(line for line in text.splitlines() if line)


def knot_zone(knot):
    return canon(knot.axfr())


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    if shutil.which("knotd") is None or shutil.which("knsupdate") is None:
        pytest.skip("knotd and knsupdate are needed")
    tmp = tmp_path_factory.mktemp("peers")
    ours = tarnsrv(tmp, f"update-policy {{ grant {keyname('hmac-sha256')} subdomain "
                        f"{ZONE_NAME} ANY; }};")
    theirs = Knot(tmp, "theirs")
    yield ours, tmp, theirs
    ours.stop()
    theirs.stop()


@pytest.mark.parametrize("name,commands,failing,discover", SCRIPTS, ids=[s[0] for s in SCRIPTS])
def test_same_effect_as_knot(zpatch, servers, name, commands, failing, discover):
    ours, tmp, theirs = servers
    key = f"hmac-sha256:{keyname('hmac-sha256')}:{b64(SECRETS['hmac-sha256'])}"
    assert our_zone(tmp) == knot_zone(theirs)
    before = our_zone(tmp)
    commands = [c.replace("free.", name.replace(" ", "-") + ".") for c in commands]
    head = [f"server 127.0.0.1 {ours.port}"] + ([] if discover else [f"zone {ZONE_NAME}"])
    mine = run(zpatch, "\n".join(head + commands + ["send", ""]), ["-y", key])
    peer = knsupdate("\n".join([f"server 127.0.0.1 {theirs.port}", f"zone {ZONE_NAME}"]
                               + commands + ["send", ""]), ["-y", key])
    if failing is None:
        assert mine.returncode == 0, mine.stderr
        assert peer.returncode == 0, peer.stderr
        assert our_zone(tmp) != before
    else:
        assert mine.returncode == 2, mine.stderr
        assert f"update failed: {failing}\n" in mine.stderr
        assert peer.returncode != 0 and failing in peer.stderr, peer.stderr
        assert our_zone(tmp) == before
    assert our_zone(tmp) == knot_zone(theirs)


def send_tcp(port, wire):
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(struct.pack("!H", len(wire)) + wire)
        head = s.recv(2)
        while len(head) < 2:
            head += s.recv(2 - len(head))
        n = struct.unpack("!H", head)[0]
        body = b""
        while len(body) < n:
            chunk = s.recv(n - len(body))
            assert chunk
            body += chunk
    return dns.message.from_wire(body)


def test_sig0_applied_and_refused(zpatch, capture, tmp_path):
    pytest.importorskip("cryptography")
    base, _, _ = write_rsa_pair(tmp_path, "sig0.example.test")
    pathlib.Path(f"{base}.private").chmod(0o600)
    keyrr = pathlib.Path(f"{base}.key").read_text()
    d = tarnsrv(tmp_path, f"update-policy {{ grant sig0.{ZONE_NAME} subdomain {ZONE_NAME} ANY; }};",
                zone_text=ZONE + keyrr)
    try:
        r = run(zpatch, f"server 127.0.0.1 {d.port}\nzone {ZONE_NAME}\n"
                        "update add s.example.test. 60 A 192.0.2.1\nsend\n",
                ["-k", str(base) + ".private"])
        assert r.returncode == 0, r.stderr
        # (dnspython reads no KEY records from a zone file: compare by queries.)
        assert rrset(d, "s.example.test.", "A") == {(60, "192.0.2.1")}

        # The same client's message, captured, with one byte changed.
        cap = capture()
        r = run(zpatch, f"server 127.0.0.1 {cap.port}\nzone {ZONE_NAME}\n"
                        "update add t.example.test. 60 A 192.0.2.2\nsend\n",
                ["-k", str(base) + ".private"])
        assert r.returncode == 0, r.stderr
        (wire,) = cap.updates()
        before = snapshot(d, tmp_path, ORIGIN)
        changed = bytearray(wire)
        changed[changed.index(bytes([192, 0, 2, 2])) + 3] ^= 1
        assert send_tcp(d.port, bytes(changed)).rcode() != dns.rcode.NOERROR
        assert snapshot(d, tmp_path, ORIGIN) == before
        assert rrset(d, "t.example.test.", "A") == set()
        # Unchanged, it is applied.
        assert send_tcp(d.port, wire).rcode() == dns.rcode.NOERROR
        assert rrset(d, "t.example.test.", "A") == {(60, "192.0.2.2")}
    finally:
        d.stop()


def test_local_mode_with_session_key(zpatch, tmp_path):
    d = tarnsrv(tmp_path, "update-policy local;")
    try:
        r = run(zpatch, f"zone {ZONE_NAME}\nupdate add local.example.test. 60 A 192.0.2.9\nsend\n",
                ["-l", "-p", str(d.port), "-k", str(tmp_path / "session.key")])
        assert r.returncode == 0, r.stderr
        assert any(line.startswith("local.example.test. 60 IN A") for line in our_zone(tmp_path))
        # Without the key file: the warning, and the unsigned update is refused.
        before = our_zone(tmp_path)
        missing = tmp_path / "missing.key"
        r = run(zpatch, f"zone {ZONE_NAME}\nupdate add nokey.example.test. 60 A 192.0.2.9\nsend\n",
                ["-l", "-p", str(d.port), "-k", str(missing)])
        assert f"could not read session key from {missing}" in r.stderr, r.stderr
        assert r.returncode == 2, r.stderr
        assert "update failed: REFUSED" in r.stderr
        assert our_zone(tmp_path) == before
    finally:
        d.stop()
