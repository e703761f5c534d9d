"""Interfaces that come and go, in a network namespace of the test's own:
an address added to lo is listened on after a reload, a removed one is
dropped ("no longer listening on ..."). The server, its peer and the
address changes all run inside the namespace."""
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

INSIDE = textwrap.dedent(r'''
    import json, signal, socket, subprocess, sys, time
    sys.path.insert(0, sys.argv[4])
    import dns.message, dns.query
    from waits import until

    binary, tmp, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    def ip(*args):
        subprocess.run(["ip"] + list(args), check=True)
    ip("link", "set", "lo", "up")
    ip("addr", "add", "10.53.0.1/32", "dev", "lo")
    open(tmp + "/example.db", "w").write(
        "$TTL 300\n@ IN SOA ns1 h 1 3600 900 604800 300\n@ IN NS ns1\nns1 IN A 192.0.2.1\n")
    open(tmp + "/tarnsrv.conf", "w").write(f"""
    options {{ directory "{tmp}"; pid-file "{tmp}/pid"; session-keyfile "{tmp}/key";
      listen-on port {port} {{ any; }}; listen-on-v6 {{ none; }}; recursion no; }};
    zone "example." {{ type master; file "example.db"; }};
    """)
    log = open(tmp + "/log", "w+")
    proc = subprocess.Popen([binary, "-g", "-n", "1", "-c", tmp + "/tarnsrv.conf"],
                            stdout=log, stderr=subprocess.STDOUT)
    def answers(addr):
        try:
            dns.query.udp(dns.message.make_query("example.", "SOA"), addr, port=port, timeout=0.5)
            return True
        except Exception:
            return False
    def logged(text):
        log.flush()
        return text in open(tmp + "/log").read()
    out = {}
    out["started"] = until(lambda: answers("10.53.0.1"), 30)
    out["second_before"] = answers("10.53.0.2")
    ip("addr", "add", "10.53.0.2/32", "dev", "lo")
    proc.send_signal(signal.SIGHUP)
    out["second_after_reload"] = until(lambda: answers("10.53.0.2"), 30)
    ip("addr", "del", "10.53.0.1/32", "dev", "lo")
    proc.send_signal(signal.SIGHUP)
    out["dropped"] = until(lambda: logged(f"no longer listening on 10.53.0.1#{port}"), 30)
    out["still_second"] = answers("10.53.0.2")
    proc.send_signal(signal.SIGTERM)
    out["status"] = proc.wait(30)
    log.close()
    out["log"] = open(tmp + "/log").read()[-4000:]
    print(json.dumps(out))
''')


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("unshare") is None
                    or shutil.which("ip") is None, reason="needs root, unshare and ip")
def test_addresses_follow_reloads(program, tmp_path):
    script = tmp_path / "inside.py"
    script.write_text(INSIDE)
    here = os.path.dirname(os.path.abspath(__file__))
    r = subprocess.run(["unshare", "--net", sys.executable, str(script),
                        str(program("tarnsrv")), str(tmp_path), "5300", here],
                       capture_output=True, text=True, timeout=200)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout.strip().splitlines()[-1])
    log = out.pop("log")
    assert out == {"started": True, "second_before": False, "second_after_reload": True,
                   "dropped": True, "still_second": True, "status": 0}, log
    assert "AddressSanitizer" not in log and "runtime error" not in log, log
