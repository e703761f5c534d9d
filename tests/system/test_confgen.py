"""tarnctl-setup and zpatch-setup: the exact texts they print, the secrets'
lengths, key files that are 0600 from the moment they exist and replace
(never follow or rewrite) what was at their name, and a zpatch-setup key
that knotd accepts for signed queries."""
import base64
import os
import re
import shutil
import socket
import stat
import subprocess
import time

import pytest
from daemon_harness import free_port

RANDOM = ["-r", "/dev/urandom"]


def run(program, name, *argv, umask=None):
    def preexec():
        if umask is not None:
            os.umask(umask)
    return subprocess.run([str(program(name)), *argv], capture_output=True, text=True,
                          timeout=60, preexec_fn=preexec)


def secret_of(text):
    m = re.search(r'secret "([^"]*)";', text)
    assert m, text
    return m.group(1)


def test_tarnctl_setup_default_text(program):
    p = run(program, "tarnctl-setup", *RANDOM)
    assert p.returncode == 0, p.stderr
    s = secret_of(p.stdout)
    assert len(s) == 24 and s.endswith("==") and len(base64.b64decode(s)) == 16
    assert p.stdout == (
        '# Start of tarnctl.conf\nkey "tarnctl-key" {\n\talgorithm hmac-md5;\n'
        f'\tsecret "{s}";\n}};\n\noptions {{\n\tdefault-key "tarnctl-key";\n'
        '\tdefault-server 127.0.0.1;\n\tdefault-port 953;\n};\n# End of tarnctl.conf\n\n'
        '# Use with the following in tarnsrv.conf, adjusting the allow list as needed:\n'
        f'# key "tarnctl-key" {{\n# \talgorithm hmac-md5;\n# \tsecret "{s}";\n# }};\n# \n'
        '# controls {\n# \tinet 127.0.0.1 port 953\n'
        '# \t\tallow { 127.0.0.1; } keys { "tarnctl-key"; };\n# };\n# End of tarnsrv.conf\n')


def test_tarnctl_setup_options(program):
    p = run(program, "tarnctl-setup", *RANDOM, "-s", "::1", "-p", "65535", "-k", "k2")
    assert p.returncode == 0, p.stderr
    assert "\tdefault-server ::1;\n\tdefault-port 65535;\n" in p.stdout
    assert "# \tinet ::1 port 65535\n# \t\tallow { ::1; } keys { \"k2\"; };\n" in p.stdout
    big = run(program, "tarnctl-setup", *RANDOM, "-b", "512")
    assert len(secret_of(big.stdout)) == 88
    odd = run(program, "tarnctl-setup", *RANDOM, "-b", "100")
    assert len(base64.b64decode(secret_of(odd.stdout))) == 13


@pytest.mark.parametrize("argv,message", [
    (["-b", "0"], "-b must be in the range 1 through 512"),
    (["-b", "513"], "-b must be in the range 1 through 512"),
    (["-b", "-1"], "-b requires a non-negative number"),
    (["-b", "12x"], "-b requires a non-negative number"),
    (["-p", "65536"], "port '65536' out of range"),
    (["-p", "-1"], "port '-1' out of range"),
    (["-s", "localhost"], "-s should be an IPv4 or IPv6 address"),
])
def test_tarnctl_setup_refusals(program, argv, message):
    p = run(program, "tarnctl-setup", *RANDOM, *argv)
    assert p.returncode == 1
    assert p.stderr == f"tarnctl-setup: {message}\n"
    assert p.stdout == ""


def test_tarnctl_setup_usage(program):
    p = run(program, "tarnctl-setup", "extra")
    assert p.returncode == 1
    assert p.stderr.startswith("Usage:\n tarnctl-setup [-a] [-b bits] [-c keyfile]")
    assert "  -a:\t\t generate just the key clause and write it to keyfile " \
           "(/usr/local/etc/tarnctl.key)\n" in p.stderr
    assert "default 128; total length" in p.stderr
    assert run(program, "tarnctl-setup", "-h").returncode == 0
    bad = run(program, "tarnctl-setup", "-x")
    assert bad.returncode == 1 and bad.stderr.startswith("tarnctl-setup: invalid argument -x\n")


def check_key_file(path, keyname="tarnctl-key"):
    st = os.lstat(path)
    assert stat.S_ISREG(st.st_mode)
    assert stat.S_IMODE(st.st_mode) == 0o600
    text = path.read_text()
    s = secret_of(text)
    assert text == f'key "{keyname}" {{\n\talgorithm hmac-md5;\n\tsecret "{s}";\n}};\n'
    return s


def test_key_file_is_new_and_private(program, tmp_path):
    key = tmp_path / "ctl.key"
    p = run(program, "tarnctl-setup", *RANDOM, "-a", "-c", str(key), umask=0)
    assert p.returncode == 0, p.stderr
    assert p.stderr == f'wrote key file "{key}"\n'
    first = check_key_file(key)

    # Over an old 0644 file: the new secret lands in a new 0600 file, and
    # the old file (still open here) never sees it.
    os.chmod(key, 0o644)
    with open(key) as old:
        p = run(program, "tarnctl-setup", *RANDOM, "-a", "-c", str(key), umask=0)
        assert p.returncode == 0, p.stderr
        assert secret_of(old.read()) == first
    assert check_key_file(key) != first

    # Over a planted link: the link is replaced, its target untouched.
    target = tmp_path / "elsewhere"
    target.write_text("precious\n")
    os.chmod(target, 0o644)
    link = tmp_path / "linked.key"
    link.symlink_to(target)
    p = run(program, "tarnctl-setup", *RANDOM, "-a", "-c", str(link), umask=0)
    assert p.returncode == 0, p.stderr
    check_key_file(link)
    assert target.read_text() == "precious\n"
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o644
    assert sorted(x.name for x in tmp_path.iterdir()) == ["ctl.key", "elsewhere", "linked.key"]


def test_key_file_created_private_and_exclusive(program, tmp_path):
    """The create itself asks for exclusivity, no link following and mode
    0600, so no moment exists in which the secret is readable by others."""
    strace = shutil.which("strace")
    if strace is None:
        pytest.skip("strace is not installed")
    key = tmp_path / "traced.key"
    p = subprocess.run([strace, "-f", "-e", "trace=openat,open,creat,rename,renameat,renameat2",
                        str(program("tarnctl-setup")), *RANDOM, "-a", "-c", str(key)],
                       capture_output=True, text=True, timeout=120,
                       env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))  # no LSan under ptrace
    assert p.returncode == 0, p.stderr
    creates = [line for line in p.stderr.splitlines()
               if str(tmp_path) in line and "O_CREAT" in line]
    assert len(creates) == 1, p.stderr
    assert "O_EXCL" in creates[0] and "O_NOFOLLOW" in creates[0] and "0600" in creates[0]
    assert str(key) not in creates[0]  # a temporary name, renamed over the key file
    assert any("rename" in line and str(key) in line for line in p.stderr.splitlines())
    check_key_file(key)


def test_key_file_in_chroot_too(program, tmp_path):
    root = tmp_path / "root"
    key = tmp_path / "top.key"
    (root / str(tmp_path).lstrip("/")).mkdir(parents=True)
    p = run(program, "tarnctl-setup", *RANDOM, "-a", "-c", str(key), "-t", str(root),
            "-u", "nobody")
    assert p.returncode == 0, p.stderr
    inner = root / str(key).lstrip("/")
    assert check_key_file(key) == check_key_file(inner)
    if os.geteuid() == 0:
        # Only the copy inside the chroot directory gets the named owner.
        assert os.stat(inner).st_uid == 65534
        assert os.stat(key).st_uid == 0


def test_named_owner_of_the_single_key_file(program, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("changing a file's owner needs root")
    key = tmp_path / "owned.key"
    p = run(program, "tarnctl-setup", *RANDOM, "-a", "-c", str(key), "-u", "nobody")
    assert p.returncode == 0, p.stderr
    check_key_file(key)
    assert os.stat(key).st_uid == 65534


def test_unknown_user_writes_nothing(program, tmp_path):
    key = tmp_path / "u.key"
    key.write_text("old\n")
    p = run(program, "tarnctl-setup", *RANDOM, "-a", "-c", str(key), "-u", "no-such-user-here")
    assert p.returncode == 1
    assert p.stderr.startswith("tarnctl-setup: unable to set file owner")
    assert key.read_text() == "old\n"
    assert sorted(x.name for x in tmp_path.iterdir()) == ["u.key"]


def test_verbose_steps(program, tmp_path):
    p = run(program, "tarnctl-setup", *RANDOM, "-V", "-a", "-c", str(tmp_path / "v.key"))
    assert p.returncode == 0
    steps = ["create memory context", "create entropy context", "start entropy source",
             "initialize dst library", "generate key", "dump key to buffer",
             "bsse64 encode secret", "create keyfile"]
    assert p.stderr.splitlines()[:len(steps)] == steps


def zpatch_text(secret, name="ddns-key", alg="hmac-sha256", hint=None):
    head = ("# To activate this key, place the following in tarnsrv.conf, and\n"
            "# in a separate keyfile on the system or systems from which zpatch\n"
            "# will be run:\n")
    key = f'key "{name}" {{\n\talgorithm {alg};\n\tsecret "{secret}";\n}};\n'
    tail = ("\n# After the keyfile has been placed, the following command will\n"
            "# execute zpatch using this key:\nzpatch -k <keyfile>\n")
    return head + key + hint + tail


def test_zpatch_setup_texts(program):
    p = run(program, "zpatch-setup", *RANDOM)
    assert p.returncode == 0, p.stderr
    s = secret_of(p.stdout)
    assert len(s) == 44 and s.endswith("=") and len(base64.b64decode(s)) == 32
    assert p.stdout == zpatch_text(s, hint=(
        '\n# Then, in the "zone" statement for each zone you wish to dynamically\n'
        '# update, place an "update-policy" statement granting update permission\n'
        '# to this key.  For example, the following statement grants this key\n'
        '# permission to update any name within the zone:\n'
        'update-policy {\n\tgrant ddns-key zonesub ANY;\n};\n'))

    p = run(program, "zpatch-setup", *RANDOM, "-s", "host.example")
    s = secret_of(p.stdout)
    assert p.stdout == zpatch_text(s, name="ddns-key.host.example", hint=(
        '\n# Then, in the "zone" statement for the zone containing the\n'
        '# name "host.example", place an "update-policy" statement\n'
        '# like this one, adjusted as needed for your preferred permissions:\n'
        'update-policy {\n\t  grant ddns-key.host.example name host.example ANY;\n};\n'))

    p = run(program, "zpatch-setup", *RANDOM, "-z", "example.org", "-k", "mine")
    s = secret_of(p.stdout)
    assert p.stdout == zpatch_text(s, name="mine", hint=(
        '\n# Then, in the "zone" definition statement for "example.org",\n'
        '# place an "update-policy" statement like this one, adjusted as \n'
        '# needed for your preferred permissions:\n'
        'update-policy {\n\t  grant mine zonesub ANY;\n};\n'))

    q = run(program, "zpatch-setup", *RANDOM, "-q", "-a", "hmac-md5")
    s = secret_of(q.stdout)
    assert len(s) == 24
    assert q.stdout == f'key "ddns-key" {{\n\talgorithm hmac-md5;\n\tsecret "{s}";\n}};\n'


@pytest.mark.parametrize("argv,status,message", [
    (["-a", "hmac-sha512"], 1, "zpatch-setup: unsupported algorithm 165\n\n"),
    (["-a", "hmac-sha1"], 1, "zpatch-setup: unsupported algorithm 161\n\n"),
    (["-a", "HMAC-MD5"], 1, "zpatch-setup: Unsupported algorithm 'HMAC-MD5'\n"),
])
def test_zpatch_setup_refusals(program, argv, status, message):
    p = run(program, "zpatch-setup", *RANDOM, *argv)
    assert p.returncode == status
    assert p.stderr == message
    assert p.stdout == ""


def test_zpatch_setup_usage(program):
    p = run(program, "zpatch-setup", "-s", "a", "-z", "b")
    assert p.returncode == 1
    assert p.stderr.startswith("Usage:\n zpatch-setup [-a alg] [-k keyname] [-r randomfile] "
                               "[-q] [-s name | -z zone]\n  -a alg:        algorithm "
                               "(default hmac-sha256)\n")
    assert run(program, "zpatch-setup", "stray").returncode == 1
    assert run(program, "zpatch-setup", "-h").returncode == 0


def test_zpatch_setup_key_parses_as_a_key_file(program, tmp_path):
    """The printed statement is a valid control key file: tarnctl reads it
    and only then refuses its algorithm."""
    p = run(program, "zpatch-setup", *RANDOM, "-q")
    (tmp_path / "z.key").write_text(p.stdout)
    t = subprocess.run([str(program("tarnctl")), "-c", str(tmp_path / "none.conf"),
                        "-k", str(tmp_path / "z.key"), "status"],
                       capture_output=True, text=True, timeout=60)
    assert t.returncode == 1
    assert t.stderr == "tarnctl: unsupported algorithm: hmac-sha256\n"


ZONE = """$TTL 300
@ IN SOA ns.example.test. admin.example.test. 1 3600 600 86400 300
@ IN NS ns.example.test.
ns IN A 127.0.0.1
www IN A 192.0.2.1
"""


@pytest.mark.parametrize("alg", ["hmac-sha256", "hmac-md5"])
def test_zpatch_setup_key_signs_queries_knotd_verifies(program, tmp_path, alg):
    knotd = shutil.which("knotd", path=os.environ.get("PATH", "") + ":/usr/sbin")
    kdig = shutil.which("kdig")
    if knotd is None or kdig is None:
        pytest.skip("knot is not installed")
    p = run(program, "zpatch-setup", *RANDOM, "-q", "-a", alg, "-k", "xfr-key")
    secret = secret_of(p.stdout)
    port = free_port()
    (tmp_path / "db").mkdir()
    (tmp_path / "example.test.zone").write_text(ZONE)
    (tmp_path / "knot.conf").write_text(f"""server:
    rundir: "{tmp_path}"
    listen: 127.0.0.1@{port}
database:
    storage: "{tmp_path}/db"
log:
  - target: stderr
    any: info
key:
  - id: xfr-key
    algorithm: {alg}
    secret: {secret}
acl:
  - id: signed
    address: 127.0.0.1
    key: xfr-key
    action: transfer
zone:
  - domain: example.test
    file: "{tmp_path}/example.test.zone"
    storage: "{tmp_path}"
    acl: signed
""")
    log = open(tmp_path / "knot.log", "a")
    proc = subprocess.Popen([knotd, "-c", str(tmp_path / "knot.conf")],
                            stdout=subprocess.DEVNULL, stderr=log)
    try:
        base = [kdig, "@127.0.0.1", "-p", str(port), "+timeout=1", "+retry=0"]
        deadline = time.monotonic() + 30
        while True:
            assert proc.poll() is None, (tmp_path / "knot.log").read_text()
            up = subprocess.run(base + ["example.test", "SOA", "+short"],
                                capture_output=True, text=True, timeout=30)
            if "ns.example.test." in up.stdout:
                break
            assert time.monotonic() < deadline, "knotd did not start serving"
        signed = subprocess.run(base + ["+tcp", "-y", f"{alg}:xfr-key:{secret}",
                                        "example.test", "AXFR"],
                                capture_output=True, text=True, timeout=30)
        assert signed.returncode == 0, signed.stdout + signed.stderr
        assert "www.example.test." in signed.stdout and "192.0.2.1" in signed.stdout
        assert "TSIG" in signed.stdout
        wrong = base64.b64encode(bytes(len(base64.b64decode(secret)))).decode()
        forged = subprocess.run(base + ["+tcp", "-y", f"{alg}:xfr-key:{wrong}",
                                        "example.test", "AXFR"],
                                capture_output=True, text=True, timeout=30)
        assert "192.0.2.1" not in forged.stdout
    finally:
        proc.terminate()
        proc.wait(30)
        log.close()
