"""The lookup tools inside a private network and mount namespace
(unshare -rmn): servers on 127.0.0.x port 53, a private hosts file and
resolver file. +trace over a root -> TLD -> zone chain of nsd and knotd,
+nssearch and host -C with one SOA per server, host's phrases, follow-ups,
zone listings and exit codes, and the search list of the resolver file."""
import os
import re
import shlex
import shutil
import subprocess

import pytest

from lookup_peers import run, tool

ROOT = """$TTL 3600
.       IN SOA a.root.test. h.root.test. 1 3600 600 86400 300
.       IN NS  a.root.test.
a.root.test. IN A 127.0.0.2
test.   IN NS  ns.test.
ns.test. IN A 127.0.0.3
"""
TLD = """$ORIGIN test.
$TTL 3600
@       IN SOA ns.test. h.test. 1 3600 600 86400 300
@       IN NS  ns.test.
ns      IN A   127.0.0.3
example IN NS  ns1.example.test.
example IN NS  ns2.example.test.
ns1.example IN A 127.0.0.4
ns2.example IN A 127.0.0.4
"""
ZONE = """$ORIGIN example.test.
$TTL 3600
@       IN SOA ns1.example.test. h.example.test. 7 3600 600 86400 300
@       IN NS  ns1.example.test.
@       IN NS  ns2.example.test.
@       IN MX  10 mail.example.test.
ns1     IN A   127.0.0.4
ns2     IN A   127.0.0.4
mail    IN A   192.0.2.25
www     IN A   192.0.2.80
www     IN AAAA 2001:db8::80
www     IN MX  5 mail.example.test.
alias   IN CNAME www
txt     IN TXT "hello"
hinfo   IN HINFO "PC" "Linux"
loc     IN LOC 52 22 23.000 N 4 53 32.000 E -2.00m 0.00m 10000m 10m
srv     IN SRV 0 5 80 www.example.test.
noaaaa  IN A   192.0.2.90
"""
# One name whose records' text passes 4096 bytes.
for i in range(24):
    ZONE += f'bigtxt  IN TXT "{i:02d}{"y" * 240}"\n'
REVERSE = """$ORIGIN 2.0.192.in-addr.arpa.
$TTL 3600
@   IN SOA ns1.example.test. h.example.test. 1 3600 600 86400 300
@   IN NS  ns1.example.test.
80  IN PTR www.example.test.
"""
HOSTS = """127.0.0.1 localhost
127.0.0.2 a.root.test
127.0.0.3 ns.test
127.0.0.4 ns1.example.test ns2.example.test
"""


def nsd_conf(d, addr, zones):
    text = f"""server:
    ip-address: {addr}@53
    port: 53
    username: ""
    chroot: ""
    zonesdir: "{d}"
    pidfile: "{d}/nsd.pid"
    database: ""
    xfrdfile: "{d}/xfrd.state"
    xfrdir: "{d}"
    zonelistfile: "{d}/zone.list"
    logfile: "{d}/nsd.log"
    server-count: 1
remote-control:
    control-enable: no
"""
    for name, fname in zones:
        text += f'zone:\n    name: "{name}"\n    zonefile: "{d}/{fname}"\n'
    return text


def knot_conf(d, addr, zones):
    text = f"""server:
    rundir: "{d}"
    listen: {addr}@53
database:
    storage: "{d}/db"
log:
  - target: stderr
    any: info
acl:
  - id: all
    address: 127.0.0.0/8
    action: [query, transfer]
zone:
"""
    for name, fname in zones:
        text += f'  - domain: {name}\n    file: "{d}/{fname}"\n    storage: "{d}"\n    acl: [all]\n'
    return text


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    for b in ("nsd", "knotd", "unshare", "ip", "kdig"):
        if shutil.which(b, path=os.environ.get("PATH", "") + ":/usr/sbin") is None:
            pytest.skip(f"{b} is not installed")
    if subprocess.run(["unshare", "-rmn", "true"]).returncode != 0:
        pytest.skip("no user namespaces")
    tmp = tmp_path_factory.mktemp("ns")
    for name in ("root", "tld", "zone"):
        (tmp / name).mkdir()
    (tmp / "root" / "root.zone").write_text(ROOT)
    (tmp / "root" / "nsd.conf").write_text(nsd_conf(tmp / "root", "127.0.0.2", [(".", "root.zone")]))
    (tmp / "tld" / "test.zone").write_text(TLD)
    (tmp / "tld" / "nsd.conf").write_text(nsd_conf(tmp / "tld", "127.0.0.3", [("test", "test.zone")]))
    (tmp / "zone" / "db").mkdir()
    (tmp / "zone" / "example.zone").write_text(ZONE)
    (tmp / "zone" / "reverse.zone").write_text(REVERSE)
    (tmp / "zone" / "knot.conf").write_text(knot_conf(
        tmp / "zone", "127.0.0.4",
        [("example.test", "example.zone"), ("2.0.192.in-addr.arpa", "reverse.zone")]))
    (tmp / "hosts").write_text(HOSTS)
    (tmp / "resolv.conf").write_text("search example.test\nnameserver 127.0.0.4\n")
    (tmp / "hints").write_text(". 3600 IN NS a.root.test.\na.root.test. 3600 IN A 127.0.0.2\n")
    return tmp


def in_namespace(world, commands, timeout=240):
    """Runs each command inside the namespace; returns (stdout, stderr, rc)
    per command."""
    out = world / "out"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    lines = [
        "set -u",
        "ip link set lo up",
        # glibc's AI_ADDRCONFIG ignores loopback: names resolve only when
        # some other interface has an address.
        "ip link add d0 type dummy 2>/dev/null && ip addr add 10.255.0.1/24 dev d0 && ip link set d0 up",
        f"mount --bind {world}/hosts /etc/hosts",
        f"mount --bind {world}/resolv.conf /etc/resolv.conf",
        f"nsd -d -c {world}/root/nsd.conf 2>{world}/root/err & P1=$!",
        f"nsd -d -c {world}/tld/nsd.conf 2>{world}/tld/err & P2=$!",
        f"knotd -c {world}/zone/knot.conf 2>{world}/zone/err & P3=$!",
        # Wait (bounded) until each server answers.
        "for a in '127.0.0.2 .' '127.0.0.3 test.' '127.0.0.4 example.test.'; do set -- $a;"
        " n=0; until kdig +short +time=1 +retry=0 @$1 $2 SOA | grep -q .; do n=$((n+1));"
        " [ $n -gt 300 ] && echo never >&2 && break; done; done",
    ]
    for i, c in enumerate(commands):
        lines.append(f"{c} >{out}/{i}.out 2>{out}/{i}.err </dev/null; echo $? >{out}/{i}.rc")
    lines.append("kill $P1 $P2 $P3; wait")
    script = world / "script.sh"
    script.write_text("\n".join(lines) + "\n")
    env = dict(os.environ, TZ="UTC", HOME=str(world), PATH=os.environ.get("PATH", "") + ":/usr/sbin")
    p = subprocess.run(["unshare", "-rmn", "sh", str(script)], capture_output=True, text=True,
                       timeout=timeout, env=env)
    assert "never" not in p.stderr, p.stderr
    res = []
    for i in range(len(commands)):
        o = (out / f"{i}.out").read_text()
        e = (out / f"{i}.err").read_text()
        assert "AddressSanitizer" not in e and "runtime error" not in e, e
        res.append((o, e, int((out / f"{i}.rc").read_text())))
    return res


def q(*args):
    return " ".join(shlex.quote(a) for a in args)


def test_trace_follows_the_delegations(world):
    quarry = tool("quarry")
    cmds = [q(quarry, "@127.0.0.2", "www.example.test", "+trace")]
    have_drill = shutil.which("drill") is not None
    if have_drill:
        cmds.append(q("drill", "-T", "-r", str(world / "hints"), "www.example.test"))
    res = in_namespace(world, cmds)
    out, err, rc = res[0]
    assert rc == 0, out + err
    # The steps: root NS from the given server, then each referral.
    assert re.search(r"^\.\s+3600\s+IN\s+NS\s+a\.root\.test\.$", out, re.M), out
    assert re.search(r"^test\.\s+3600\s+IN\s+NS\s+ns\.test\.$", out, re.M)
    assert re.search(r"^example\.test\.\s+3600\s+IN\s+NS\s+ns[12]\.example\.test\.$", out, re.M)
    assert re.search(r"^www\.example\.test\.\s+3600\s+IN\s+A\s+192\.0\.2\.80$", out, re.M)
    received = re.findall(r"^;; Received \d+ bytes from (\S+)\((\S+)\) in \d+ ms$", out, re.M)
    assert [r[0] for r in received] == ["127.0.0.2#53", "127.0.0.2#53", "127.0.0.3#53",
                                        "127.0.0.4#53"], out
    assert "BAD" not in out
    if have_drill:
        dout = res[1][0]
        zones = [z for z in ("test.", "example.test.") if re.search(rf"^{re.escape(z)}\s+\d+\s+IN\s+NS", dout, re.M)]
        assert zones == ["test.", "example.test."], dout
        assert re.search(r"^www\.example\.test\.\s+\d+\s+IN\s+A\s+192\.0\.2\.80", dout, re.M)


def test_nssearch_and_host_compare_soas(world):
    res = in_namespace(world, [q(tool("quarry"), "@127.0.0.4", "example.test", "+nssearch"),
                               q(tool("host"), "-C", "example.test")])
    out, err, rc = res[0]
    soa = [ln for ln in out.splitlines() if ln.startswith("SOA ")]
    assert len(soa) == 2, out + err
    assert all(ln.startswith("SOA ns1.example.test. h.example.test. 7 3600 600 86400 300 from server ns")
               for ln in soa)
    out, err, rc = res[1]
    assert out.count("Nameserver 127.0.0.4#53:\n\texample.test has SOA record ns1.example.test. "
                     "h.example.test. 7 3600 600 86400 300") == 2, out + err
    assert rc == 0


HOST_PHRASES = [
    (["www.example.test"], ["www.example.test has address 192.0.2.80",
                            "www.example.test has IPv6 address 2001:db8::80",
                            "www.example.test mail is handled by 5 mail.example.test."]),
    (["alias.example.test"], ["alias.example.test is an alias for www.example.test.",
                              "www.example.test has address 192.0.2.80",
                              "www.example.test has IPv6 address 2001:db8::80",
                              "www.example.test mail is handled by 5 mail.example.test."]),
    (["-t", "NS", "example.test"], ["example.test name server ns1.example.test.",
                                    "example.test name server ns2.example.test."]),
    (["-t", "TXT", "txt.example.test"], ['txt.example.test descriptive text "hello"']),
    (["-t", "HINFO", "hinfo.example.test"], ['hinfo.example.test host information "PC" "Linux"']),
    (["-t", "LOC", "loc.example.test"], ["loc.example.test location 52 22 23.000 N 4 53 32.000 E -2.00m 0.00m 10000m 10m"]),
    (["-t", "SRV", "srv.example.test"], ["srv.example.test has SRV record 0 5 80 www.example.test."]),
    (["-t", "MX", "noaaaa.example.test"], ["noaaaa.example.test has no MX record"]),
    (["noaaaa.example.test"], ["noaaaa.example.test has address 192.0.2.90"]),
    (["192.0.2.80"], ["80.2.0.192.in-addr.arpa domain name pointer www.example.test."]),
    (["-t", "MX", "192.0.2.80"], ["80.2.0.192.in-addr.arpa domain name pointer www.example.test."]),
    (["www"], ["www.example.test has address 192.0.2.80",
               "www.example.test has IPv6 address 2001:db8::80",
               "www.example.test mail is handled by 5 mail.example.test."]),
]


def test_host_phrases_and_exit_codes(world):
    host = tool("host")
    cmds = [q(host, *args) for args, _ in HOST_PHRASES]
    cmds += [
        q(host, "nope.example.test"),
        q(host, "-t", "BOGUSTYPE", "www.example.test"),
        q(host, "-c", "BOGUSCLASS", "www.example.test"),
        q(host, "-l", "example.test", "no-such-server.invalid"),
        q(host, "-l", "example.test"),
        q(host, "-l", "-t", "MX", "example.test"),
        q(host, "-l", "-a", "example.test"),
        q(host, "-W", "1", "-R", "0", "www.example.test", "127.0.0.9"),
        q(host, "-x"),
    ]
    res = in_namespace(world, cmds)
    for (args, want), (out, err, rc) in zip(HOST_PHRASES, res):
        assert out.splitlines() == want, (args, out, err)
        assert rc == 0
    nx, badtype, badclass, fatal_l, listing, list_mx, list_all, silent, badopt = res[len(HOST_PHRASES):]
    assert nx[0] == "Host nope.example.test not found: 3(NXDOMAIN)\n" and nx[2] == 1
    assert badtype[2] == 2 and "invalid type: BOGUSTYPE" in badtype[1]
    assert badclass[2] == 2 and "invalid class: BOGUSCLASS" in badclass[1]
    assert fatal_l[2] == 3, fatal_l
    lines = listing[0].splitlines()
    assert "example.test name server ns1.example.test." in lines
    assert "www.example.test has address 192.0.2.80" in lines
    assert "www.example.test has IPv6 address 2001:db8::80" in lines
    assert not any("mail is handled" in ln or "descriptive" in ln for ln in lines), listing
    assert listing[2] == 0
    assert list_mx[0].splitlines() == ["example.test mail is handled by 10 mail.example.test.",
                                       "www.example.test mail is handled by 5 mail.example.test."]
    assert re.search(r"\tTXT\t\"hello\"", list_all[0]) and re.search(r"\tHINFO\t", list_all[0])
    assert silent[2] == 1 and ";; connection timed out; no servers could be reached" in silent[0]
    assert badopt[2] == 1 and "Usage: host [-aCdlriTwv]" in badopt[1]


def test_host_verbose_prints_a_name_past_4096_bytes(world):
    (out, err, rc), = in_namespace(world, [q(tool("host"), "-v", "-t", "TXT", "bigtxt.example.test")])
    assert rc == 0, out + err
    answer = out.split(";; ANSWER SECTION:\n")[1].split("\n\n")[0].splitlines()
    assert len(answer) == 24
    assert sorted(ln.split('"')[1][:2] for ln in answer) == [f"{i:02d}" for i in range(24)]


def test_search_list_from_the_resolver_file(world):
    res = in_namespace(world, [
        q(tool("quarry"), "www", "+search", "+short"),
        q(tool("quarry"), "www", "+short"),
        q(tool("asker"), "www"),
        q(tool("quarry"), "www", "+search", "+showsearch", "+nocmd", "+nostats"),
    ])
    assert res[0][0].splitlines() == ["192.0.2.80"]
    assert res[1][0].strip() == ""   # without the search list: www. has no data
    assert "Name:\twww.example.test\nAddress: 192.0.2.80\n" in res[2][0]
    assert "Server:\t\t127.0.0.4\nAddress:\t127.0.0.4#53\n" in res[2][0]
