"""tarnsrv-vet's checks of out-of-zone NS, MX and SRV targets through the
real system resolver: in a private network and mount namespace whose
resolver file names a name server on its own loopback (netns_responder.py,
which also counts every question it is asked), so nothing leaves the
machine.
"""
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"),
    reason="needs root, unshare and ip")

HERE = Path(__file__).resolve().parent

TARGETS = """$TTL 300
@        SOA ns hostmaster 1 3600 600 86400 300
         NS ns
ns       A 192.0.2.53
ns1      A 192.0.2.1
ns1      AAAA 2001:db8::1
real     A 192.0.2.5
mxalias  CNAME real
srvalias CNAME real
mx       A 192.0.2.6
"""

# The child behind the delegation with glue, as its own servers see it.
CHILD = """$TTL 300
@   SOA ns hostmaster 1 3600 600 86400 300
    NS ns
ns  A 192.0.2.1
ns  A 192.0.2.2
ns  AAAA 2001:db8::1
"""

ZONE = """$TTL 300
@        SOA ns hostmaster 1 3600 600 86400 300
         NS ns
ns       A 192.0.2.10
sub      NS ns1.targets.test.
sub      NS gone.targets.test.
sub2     NS gone.targets.test.
sub3     NS gone.targets.test.
flaky    NS ns.flaky.servfail.test.
glued    NS ns.glued.example.com.
ns.glued A 192.0.2.1
ns.glued A 192.0.2.9
ns.glued AAAA 2001:db8::1
glued2   NS ns.glued.example.com.
@        MX 10 mxalias.targets.test.
@        MX 20 mx.targets.test.
@        MX 30 hostsmx.test.
@        MX 40 second.test.
_s._tcp  SRV 0 0 53 srvalias.targets.test.
"""

# The targets are asked with a final dot, which a hosts-file name matches
# only when written with one; the resolver gives the line's first name back
# as the canonical name, dot and all, for every name of the line.
HOSTS = "127.0.0.1 localhost\n192.0.2.77 hostsmx.test.\n192.0.2.78 first.test. second.test.\n"

Z = "zone example.com/IN: "


@pytest.fixture
def in_namespace(program, tmp_path):
    vet = program("tarnsrv-vet")
    zone = tmp_path / "example.com.zone"
    zone.write_text(ZONE)

    def run(*option_lists):
        request = {
            "zones": {"targets.test": TARGETS, "glued.example.com": CHILD},
            "servfail": ["servfail.test"],
            "hosts": HOSTS,
            "runs": [[str(vet), *opts, "example.com", str(zone)] for opts in option_lists],
        }
        done = subprocess.run(["unshare", "-n", "-m", "--propagation", "private", sys.executable,
                               str(HERE / "netns_responder.py")], input=json.dumps(request),
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr[-3000:]
        return json.loads(done.stdout)["runs"]

    return run


def test_targets_against_the_loopback_resolver(in_namespace):
    full, mxfail, mxignore, local, none = in_namespace([], ["-M", "fail"], ["-M", "ignore"],
                                                       ["-i", "local"], ["-i", "none"])
    lines = full["stdout"].splitlines()
    assert full["rc"] == 0 and lines[-1] == "OK", full
    # One line per name however many delegations name it.
    gone = [ln for ln in lines if "'gone.targets.test' (out of zone) has no addresses records "
            "(A or AAAA)" in ln]
    assert len(gone) == 1 and gone[0].startswith(Z + "sub"), lines
    # Glue against the child's own addresses: one line per address, once
    # per name although two delegations name it.
    assert [ln for ln in lines if "GLUE" in ln] == [
        Z + "glued.example.com/NS 'ns.glued.example.com' extra GLUE A record (192.0.2.9)",
        Z + "glued.example.com/NS 'ns.glued.example.com' missing GLUE A record (192.0.2.2)",
    ], lines
    # A resolver failure is a warning, and the zone still loads.
    assert [ln for ln in lines if "getaddrinfo" in ln] == [
        Z + "getaddrinfo(ns.flaky.servfail.test) failed: Temporary failure in name resolution"]
    # Alias mail and service targets warn under the default options; a
    # target from the hosts file and a plain address record are no aliases.
    cnames = sorted(ln for ln in lines if "is a CNAME" in ln)
    assert cnames == [
        Z + "_s._tcp.example.com/SRV 'srvalias.targets.test' (out of zone) is a CNAME "
            "'real.targets.test' (illegal)",
        Z + "example.com/MX 'mxalias.targets.test' (out of zone) is a CNAME "
            "'real.targets.test' (illegal)",
    ], lines
    asked = {name for name, _ in full["queries"]}
    # Every other target is asked of the server; the hosts-file one is not.
    assert {"gone.targets.test", "ns1.targets.test", "ns.glued.example.com",
            "mxalias.targets.test", "srvalias.targets.test", "mx.targets.test"} <= asked
    assert "hostsmx.test" not in asked and "second.test" not in asked

    # -M fail makes the alias mail target fatal; -M ignore silences it.
    assert mxfail["rc"] == 1 and "OK" not in mxfail["stdout"].splitlines()
    assert Z + ("example.com/MX 'mxalias.targets.test' (out of zone) is a CNAME "
                "'real.targets.test' (illegal)") in mxfail["stdout"].splitlines()
    assert mxignore["rc"] == 0
    assert "/MX 'mxalias.targets.test'" not in mxignore["stdout"]
    assert "/SRV 'srvalias.targets.test'" in mxignore["stdout"]

    # Without the resolver checks nothing is asked at all.
    for run in (local, none):
        assert run["queries"] == [], run
        assert run["rc"] == 0 and run["stdout"].splitlines()[-1] == "OK"
        assert "getaddrinfo" not in run["stdout"] and "GLUE A record" not in run["stdout"]
