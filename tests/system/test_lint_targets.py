"""The checkers' out-of-zone NS, MX and SRV target checks against the real
system resolver: a private network namespace whose resolv.conf names a
knotd on its own loopback serving the target names, and the checkers'
module loading a zone there (checktool_resolver_zone_test). Nothing leaves
the namespace.
"""
import os
import pathlib
import shutil
import subprocess
import textwrap
import uuid

import pytest

from conftest import build_dir

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0 or not shutil.which("ip") or not shutil.which("knotd")
    or not shutil.which("kdig"), reason="needs root, ip, knotd and kdig")

TARGETS = """$TTL 300
@       SOA ns hostmaster 1 3600 600 86400 300
        NS ns
ns      A 192.0.2.53
ns1     A 192.0.2.1
ns1     A 192.0.2.2
ns1     AAAA 2001:db8::1
real    A 192.0.2.5
mxalias CNAME real
srvalias CNAME real
"""

# The child zone behind the delegation with glue, as its own servers see it.
CHILD = """$TTL 300
@       SOA ns hostmaster 1 3600 600 86400 300
        NS ns
ns      A 192.0.2.1
ns      A 192.0.2.2
ns      AAAA 2001:db8::1
"""

ZONE = """$TTL 300
@       IN SOA ns hostmaster 1 3600 600 86400 300
        IN NS ns
ns      IN A 192.0.2.10
sub     IN NS ns1.targets.test.
sub     IN NS gone.targets.test.
sub2    IN NS gone.targets.test.
glued   IN NS ns.glued.example.com.
ns.glued IN A 192.0.2.1
ns.glued IN A 192.0.2.9
ns.glued IN AAAA 2001:db8::1
@       IN MX 10 mxalias.targets.test.
_s._tcp IN SRV 0 0 53 srvalias.targets.test.
"""


@pytest.fixture
def netns(tmp_path):
    name = "tarnchk" + uuid.uuid4().hex[:8]
    subprocess.run(["ip", "netns", "add", name], check=True)
    etc = pathlib.Path("/etc/netns") / name
    try:
        subprocess.run(["ip", "netns", "exec", name, "ip", "link", "set", "lo", "up"], check=True)
        etc.mkdir(parents=True)
        (etc / "resolv.conf").write_text("nameserver 127.0.0.1\noptions timeout:2 attempts:2\n")
        (tmp_path / "targets.zone").write_text(TARGETS)
        (tmp_path / "child.zone").write_text(CHILD)
        (tmp_path / "knot.conf").write_text(textwrap.dedent(f"""\
            server:
                rundir: "{tmp_path}"
                listen: 127.0.0.1@53
            database:
                storage: "{tmp_path}/db"
            zone:
              - domain: targets.test
                file: "{tmp_path}/targets.zone"
              - domain: glued.example.com
                file: "{tmp_path}/child.zone"
            """))
        knotd = subprocess.Popen(["ip", "netns", "exec", name, "knotd", "-c",
                                  str(tmp_path / "knot.conf")],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            # Ready when it answers; kdig retries itself, bounded by its own timeouts.
            for _ in range(50):
                q = subprocess.run(["ip", "netns", "exec", name, "kdig", "+short", "+timeout=1",
                                    "@127.0.0.1", "real.targets.test", "A"],
                                   capture_output=True, text=True)
                if q.stdout.strip() == "192.0.2.5":
                    break
                if knotd.poll() is not None:
                    pytest.fail("knotd ended: " + knotd.stderr.read().decode()[-2000:])
            else:
                pytest.fail("knotd does not answer")
            yield name
        finally:
            knotd.terminate()
            knotd.wait(timeout=30)
    finally:
        shutil.rmtree(etc, ignore_errors=True)
        try:
            etc.parent.rmdir()  # only when no other namespace keeps files there
        except OSError:
            pass
        subprocess.run(["ip", "netns", "delete", name])


def load(netns, tmp_path, options):
    binary = build_dir() / "bin" / "check" / "checktool_resolver_zone_test"
    if not binary.is_file():
        pytest.fail(f"checktool_resolver_zone_test is not built in {build_dir()}")
    (tmp_path / "z.db").write_text(ZONE)
    log = tmp_path / "zone.log"
    env = dict(os.environ, TARN_TARGET_ZONE=str(tmp_path / "z.db"), TARN_TARGET_LOG=str(log),
               TARN_TARGET_OPTIONS=hex(options))
    run = subprocess.run(["ip", "netns", "exec", netns, str(binary)], env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout[-3000:]
    return log.read_text().splitlines()


DEFAULT = 0x2b6890
Z = "zone example.com/IN: "


def test_targets_against_loopback_resolver(netns, tmp_path):
    lines = load(netns, tmp_path, DEFAULT)
    # One line per name however many delegations name it.
    assert lines.count(Z + "sub.example.com/NS 'gone.targets.test' (out of zone) has no "
                           "addresses records (A or AAAA)") + lines.count(
        Z + "sub2.example.com/NS 'gone.targets.test' (out of zone) has no addresses records "
            "(A or AAAA)") == 1
    # Glue against the child's real addresses: one line per address.
    glue = [ln for ln in lines if "GLUE" in ln]
    assert glue == [
        Z + "glued.example.com/NS 'ns.glued.example.com' extra GLUE A record (192.0.2.9)",
        Z + "glued.example.com/NS 'ns.glued.example.com' missing GLUE A record (192.0.2.2)",
    ], lines
    # Alias mail and service targets warn under the default options.
    assert Z + ("example.com/MX 'mxalias.targets.test' (out of zone) is a CNAME "
                "'real.targets.test' (illegal)") in lines
    assert Z + ("_s._tcp.example.com/SRV 'srvalias.targets.test' (out of zone) is a CNAME "
                "'real.targets.test' (illegal)") in lines
    assert lines[-1] == "result: success"


def test_alias_mail_target_fails_or_is_ignored_by_option(netns, tmp_path):
    lines = load(netns, tmp_path, DEFAULT & ~0x80000)
    assert lines[-1] != "result: success"
    lines = load(netns, tmp_path, DEFAULT | 0x100000 | 0x400000)
    assert not any("CNAME" in ln for ln in lines)
    assert lines[-1] == "result: success"
