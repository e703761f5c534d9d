"""The daemon's managed-keys zone: a managed key (made by ldns-keygen)
gets its KEYDATA record at the first start, the state survives a
restart, and a state file that no longer loads is saved aside with the
reset of the RFC 5011 state logged as an error."""
import subprocess

from daemon_harness import Daemon, base_options, free_port
from waits import until


def managed_key(tmp_path):
    r = subprocess.run(["ldns-keygen", "-a", "RSASHA256", "-b", "1024", "-k", "example."],
                       cwd=tmp_path, capture_output=True, text=True, timeout=120, check=True)
    line = (tmp_path / (r.stdout.strip() + ".key")).read_text().split(";")[0]
    fields = line.split()
    i = fields.index("DNSKEY")
    flags, proto, alg = fields[i + 1:i + 4]
    return f'"example." initial-key {flags} {proto} {alg} "{"".join(fields[i + 4:])}";'


def config(tmp_path, port, key):
    # The resolver's hints lead only to loopback: no refresh leaves the host.
    (tmp_path / "hints").write_text(". 3600 NS ns.\nns. 3600 A 127.0.0.1\n")
    return (f"options {{ {base_options(tmp_path, port)} }};\n"
            f'zone "." {{ type hint; file "{tmp_path}/hints"; }};\n'
            f"managed-keys {{ {key} }};\n")


def test_managed_key_state_kept_and_a_broken_file_saved_aside(program, tmp_path):
    port = free_port()
    d = Daemon(program("tarnsrv"), tmp_path, config(tmp_path, port, managed_key(tmp_path)), port)
    state = tmp_path / "managed-keys.tarn"
    journal = tmp_path / "managed-keys.tarn.jnl"
    d.start()
    try:
        # The new record is journalled at once (the file follows later).
        assert until(journal.exists, 60), d.text()
    finally:
        assert d.stop() == 0

    # A second start replays the same state: no reset, nothing saved.
    d.start()
    assert d.stop() == 0
    assert "RFC 5011 state reset" not in d.text()
    assert not list(tmp_path.glob("db-*"))

    state.write_text("$TTL 0\n@ SOA . . 3 0 0 0 0\nexample. KEYDATA not-a-keydata-record\n")
    d.start()
    try:
        saved = list(tmp_path.glob("db-*"))
        assert len(saved) == 1, d.text()
        assert "not-a-keydata-record" in saved[0].read_text()
        assert len(list(tmp_path.glob("jn-*"))) == 1
        log = d.text()[d.started_at:]
        # The daemon names the files as it is configured: in its directory.
        assert (f"managed keys state in '{state.name}' could not be loaded" in log
                and "RFC 5011 state reset to the initial keys; the old file is saved as "
                    f"'{saved[0].name}'" in log), log
        # Rebuilt from the initial key, journalled again.
        assert until(journal.exists, 60), log
    finally:
        assert d.stop() == 0
