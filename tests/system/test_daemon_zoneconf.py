"""Zone statements that the daemon refuses at start: the first
load fails with status 1 and the message names the file and line."""
import subprocess

import pytest

from daemon_harness import base_options, free_port


@pytest.mark.parametrize("statement,message", [
    ('zone "x" {\n type master;\n database "  \t ";\n};', ":4: zone 'x': database has no type"),
    ('zone "x" {\n type master;\n file "x.db";\n max-journal-size 3000000000;\n};',
     ":5: 'max-journal-size 3000000000' is too large"),
    ('zone "x" {\n type master;\n file "x.db";\n update-policy { grant k. name x. BOGUS; };\n};',
     ":5: 'BOGUS' is not a valid type"),
])
def test_refused_at_start(program, tmp_path, statement, message):
    port = free_port()
    conf = tmp_path / "tarnsrv.conf"
    conf.write_text(f"options {{ {base_options(tmp_path, port)} }};\n{statement}\n")
    (tmp_path / "x.db").write_text("$TTL 60\n@ SOA ns h 1 60 60 60 60\n@ NS ns\nns A 127.0.0.1\n")
    r = subprocess.run([str(program("tarnsrv")), "-g", "-c", str(conf), "-p", str(port)],
                       cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert r.returncode == 1, r.stderr
    assert f"{conf}{message}" in r.stderr, r.stderr
