"""The lightweight-resolver service answering through recursion: inside a
private network namespace, a root (nsd) -> TLD (nsd) -> zone (knotd) chain
on 127.0.0.x port 53 and tarnsrv recursing from hints; get-addresses,
get-name and get-rdata answer what kdig gets from the same daemon's DNS
port, and the validated flag stays clear for the unsigned chain, as AD
does."""
import os
import shlex

import pytest

from conftest import build_dir
from test_lookup_namespace import in_namespace, world  # noqa: F401  (the namespace fixture)

NAMES = ["www.example.test.", "alias.example.test.", "noaaaa.example.test.", "txt.example.test.",
         "nx.example.test.", "mail.example.test."]


def q(*args):
    return " ".join(shlex.quote(str(a)) for a in args)


@pytest.fixture(scope="module")
def answers(world):  # noqa: F811
    tarnsrv = build_dir() / "bin" / "tarnsrv" / "tarnsrv"
    drv = build_dir() / "lib" / "skiff" / "skiff_driver"
    assert drv.is_file() and os.access(drv, os.X_OK), f"skiff_driver is not built in {build_dir()}"
    d = world / "recursor"
    d.mkdir(exist_ok=True)
    (d / "tarnsrv.conf").write_text(
        f'options {{ directory "{d}"; pid-file "{d}/tarnsrv.pid"; '
        f'session-keyfile "{d}/session.key"; listen-on port 53 {{ 127.0.0.1; }}; '
        'listen-on-v6 { none; }; recursion yes; allow-recursion { 127.0.0.1; }; '
        # The documentation prefix of the reverse zone is no empty zone here.
        'dnssec-validation no; empty-zones-enable no; };\n'
        f'zone "." {{ type hint; file "{world}/hints"; }};\n'
        # The root has no reverse tree: the reverse zone is reached by
        # forwarding to the server that has it.
        'zone "2.0.192.in-addr.arpa" { type forward; forward only; '
        'forwarders { 127.0.0.4; }; };\n'
        'skiff { listen-on port 921 { 127.0.0.1; }; };\n')
    (d / "resolv.conf").write_text("nameserver 127.0.0.1\n")
    start = q("sh", "-c", f"{q(tarnsrv, '-g', '-c', d / 'tarnsrv.conf', '-p', 53)} "
                          f">{d}/log 2>&1 & echo $! >{d}/pid")
    ready = q("sh", "-c", "n=0; until kdig +short +time=1 +retry=0 @127.0.0.1 . NS | grep -q .;"
                          " do n=$((n+1)); [ $n -gt 300 ] && exit 1; done; true")
    cmds = [start, ready]
    lookups = []
    for name in NAMES:
        for rdtype in ("A", "AAAA"):
            lookups.append(("dig", name, rdtype))
            cmds.append(q("kdig", "+short", "+timeout=5", "@127.0.0.1", name, rdtype))
        lookups.append(("gabn", name))
        cmds.append(q(drv, "lookup", d / "resolv.conf", 921, 20, "gabn", name, 3))
    for name, rdtype, num in (("www.example.test.", "A", 1), ("txt.example.test.", "TXT", 16)):
        lookups.append(("digad", name, rdtype))
        cmds.append(q("kdig", "+dnssec", "+timeout=5", "@127.0.0.1", name, rdtype))
        lookups.append(("grbn", name, rdtype))
        cmds.append(q(drv, "lookup", d / "resolv.conf", 921, 20, "grbn", name, 1, num, 0))
    lookups.append(("digptr", "192.0.2.80"))
    cmds.append(q("kdig", "+short", "+timeout=5", "@127.0.0.1", "80.2.0.192.in-addr.arpa.", "PTR"))
    lookups.append(("gnba", "192.0.2.80"))
    cmds.append(q(drv, "lookup", d / "resolv.conf", 921, 20, "gnba", 1, "c0000250"))
    cmds.append(q("sh", "-c", f"kill $(cat {d}/pid); timeout 60 tail --pid=$(cat {d}/pid) "
                              "-f /dev/null"))
    res = in_namespace(world, cmds)
    assert res[1][2] == 0, (d / "log").read_text()
    log = (d / "log").read_text()
    for report in ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer"):
        assert report not in log, log
    return dict(zip(lookups, (r[0] for r in res[2:-1])))


def parse(out):
    lines = out.splitlines()
    result = int(lines[0].split("=")[1])
    fields = dict(w.split("=", 1) for w in lines[1].split()) if len(lines) > 1 and lines[1] else {}
    return result, fields


def hexname(text):
    return text.rstrip(".").encode().hex()


@pytest.mark.parametrize("name", NAMES)
def test_addresses_follow_the_daemons_recursion(answers, name):
    result, f = parse(answers[("gabn", name)])
    v4 = [w for w in answers[("dig", name, "A")].split() if not w.endswith(".")]
    v6 = [w for w in answers[("dig", name, "AAAA")].split() if not w.endswith(".")]
    chain = [w for w in answers[("dig", name, "A")].split() if w.endswith(".")]
    if not v4 and not v6:
        assert result == 3
        return
    assert result == 0
    assert f["realname"] == hexname(chain[-1] if chain else name)
    import socket
    want = [socket.inet_aton(a).hex() for a in v4] + [socket.inet_pton(socket.AF_INET6, a).hex()
                                                      for a in v6]
    got = [a.split("/")[2] for a in f["addrs"].split(",")]
    assert sorted(got) == sorted(want)


@pytest.mark.parametrize("name,rdtype", [("www.example.test.", "A"), ("txt.example.test.", "TXT")])
def test_rdata_and_the_validated_flag_follow_the_daemon(answers, name, rdtype):
    result, f = parse(answers[("grbn", name, rdtype)])
    dig = answers[("digad", name, rdtype)]
    assert result == 0 and f["realname"] == hexname(name)
    ad = " ad" in dig.split("Flags:")[1].split(";")[0] if "Flags:" in dig else False
    assert (int(f["flags"]) & 1 == 1) == ad
    if rdtype == "A":
        assert f["rdatas"] == "xc0000250"


def test_name_by_address_through_recursion(answers):
    result, f = parse(answers[("gnba", "192.0.2.80")])
    assert answers[("digptr", "192.0.2.80")].split() == ["www.example.test."]
    assert (result, f["realname"], f["aliases"]) == (0, hexname("www.example.test"), "-")
