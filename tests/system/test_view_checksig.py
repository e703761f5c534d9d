"""TSIG through a view against dnspython: queries signed with keys of the
view's static ring and of its dynamic ring verify through
dns_message_checksig (msg, view); an unknown key gives BADKEY; a name in
both rings is checked with the static key, so a message signed with the
dynamic secret of that name fails; a changed byte fails.

The driver is the PeerSignedTsig case of dns_view_checksig_test, which
reads the messages written here."""
import os
import subprocess

import pytest

dns = pytest.importorskip("dns")
import dns.message  # noqa: E402
import dns.tsig  # noqa: E402
import dns.tsigkeyring  # noqa: E402

SECRETS = {
    "static": ("static.key.", b"static-secret-0123456789abcdef"),
    "both_static": ("both.key.", b"both-static-secret-0123456789"),
    "both_dynamic": ("both.key.", b"both-dynamic-secret-012345678"),
    "dyn": ("dyn.key.", b"dynamic-secret-0123456789abcd"),
    "unknown": ("unknown.key.", b"unknown-secret-0123456789abcd"),
}
EXPECT = {
    "static": "ok",
    "both_static": "ok",
    "both_dynamic": "badsig",
    "dyn": "ok",
    "unknown": "badkey",
}


def signed(keyname, secret):
    q = dns.message.make_query("www.example.", "A")
    key = dns.tsig.Key(keyname, secret, dns.tsig.HMAC_SHA256)
    q.use_tsig(key)
    return q.to_wire()


def test_view_checks_peer_tsig(tmp_path, program):
    for case, (keyname, secret) in SECRETS.items():
        (tmp_path / f"{case}.wire").write_bytes(signed(keyname, secret))
        (tmp_path / f"{case}.expect").write_text(EXPECT[case])
    wire = bytearray(signed(*SECRETS["static"]))
    wire[14] ^= 0x20  # a letter of the question name changes case
    (tmp_path / "tampered.wire").write_bytes(bytes(wire))
    (tmp_path / "tampered.expect").write_text("fail")

    driver = program("dns_view_checksig_test")
    env = dict(os.environ, VIEW_CHECKSIG_DIR=str(tmp_path))
    run = subprocess.run(
        [str(driver), "--gtest_filter=CheckSig.PeerSignedTsig"],
        env=env, capture_output=True, text=True, timeout=120,
    )
    assert run.returncode == 0, run.stdout + run.stderr
    assert "checked 6 peer-signed messages" in run.stdout
