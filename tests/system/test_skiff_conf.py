"""The resolver file as the lightweight-resolver library reads it: for
well-formed files the name servers, search list, local domain and ndots
equal what dnspython's resolver reads from the same file, and a few
fixtures show the printed form of what the reader keeps."""
import ipaddress
import random

import dns.name
import dns.resolver
import pytest

from skiff_model import driver, run_driver

SEED = 1603
N_FILES = 300


def ours(driver, path, flags=0):
    lines = run_driver(driver, "conf", path, flags).splitlines()
    assert lines[0].startswith("result=")
    conf = {"result": int(lines[0].split("=")[1]), "nameservers": [], "domain": None, "search": [],
            "ndots": None, "lines": lines[1:]}
    for line in lines[1:]:
        words = line.split()
        if words[0] == "nameserver":
            conf["nameservers"].append(ipaddress.ip_address(words[1]))
        elif words[0] == "domain":
            conf["domain"] = dns.name.from_text(words[1])
        elif words[0] == "search":
            conf["search"] = [dns.name.from_text(w) for w in words[1:]]
        elif words[0] == "options" and words[1].startswith("ndots:"):
            conf["ndots"] = int(words[1].split(":")[1])
    return conf


def label(rng):
    return "".join(rng.choice("abcdefghijklmnopqrstuvwxyz0123456789-") for _ in range(rng.randint(1, 12))).strip("-") or "x"


def name(rng):
    return ".".join(label(rng) for _ in range(rng.randint(1, 4))) + rng.choice(["", "."])


def address(rng):
    if rng.random() < 0.6:
        return str(ipaddress.IPv4Address(rng.getrandbits(32) | 0x01000000))
    return str(ipaddress.IPv6Address(rng.getrandbits(128) | (1 << 120)))


def gap(rng):
    return rng.choice([" ", "  ", "\t", " \t "])


def well_formed(rng):
    """A file every resolver reads the same way: at most 3 name servers and
    8 search names, no comment after a list, one word after nameserver and
    domain, lines that end in newlines."""
    lines = []
    for _ in range(rng.randint(1, 3)):
        lines.append(f"nameserver{gap(rng)}{address(rng)}")
    for _ in range(rng.randint(0, 3)):
        k = rng.random()
        if k < 0.3:
            lines.append(f"domain{gap(rng)}{name(rng)}")
        elif k < 0.7:
            lines.append("search" + "".join(gap(rng) + name(rng) for _ in range(rng.randint(1, 8))))
        else:
            opts = [f"ndots:{rng.randint(0, 15)}"] + rng.sample(["rotate", "debug", "timeout:3", "edns0"], 2)
            rng.shuffle(opts)
            lines.append("options" + "".join(gap(rng) + o for o in opts))
    for _ in range(rng.randint(0, 2)):
        lines.insert(rng.randint(0, len(lines)), rng.choice(["", "# a comment", "; another", "   "]))
    rng.shuffle(lines)
    return "".join(l + rng.choice(["", " ", "\t"]) + "\n" for l in lines)


def test_well_formed_files_read_as_dnspython_reads_them(driver, tmp_path):
    rng = random.Random(SEED)
    for i in range(N_FILES):
        text = well_formed(rng)
        path = tmp_path / f"resolv{i}.conf"
        path.write_text(text)
        peer = dns.resolver.Resolver(filename=str(path))
        got = ours(driver, path)
        assert got["result"] == 0, text
        assert got["nameservers"] == [ipaddress.ip_address(a) for a in peer.nameservers], text
        if peer.search:
            assert got["search"] == peer.search and got["domain"] is None, text
        elif any(l.split()[:1] == ["domain"] for l in text.splitlines()):
            assert got["domain"] == peer.domain and got["search"] == [], text
        else:
            assert got["domain"] is None and got["search"] == [], text
        if peer.ndots is not None:
            # ndots 0 is kept but printed only above 0.
            assert got["ndots"] == (peer.ndots or None), text
        else:
            assert got["ndots"] == 1, text


@pytest.mark.parametrize("text,flags,result,printed", [
    ("", 0, 0, ["options ndots:1"]),
    ("nameserver 10.1\nnameserver 0.0.0.0\nnameserver nowhere\n", 0, 0,
     ["nameserver 10.0.0.1", "nameserver 127.0.0.1", "options ndots:1"]),
    ("nameserver ::1\nskiffserver ::1\nnameserver 192.0.2.1\n", 0x3, 0,
     ["nameserver 192.0.2.1", "skiffserver ::1", "options ndots:1"]),
    ("search a b c d e f g h i j\ndomain d.example.\nsearch s.example.\n", 0, 0,
     ["search s.example.", "options ndots:1"]),
    ("search\n\nsortlist 10.0.0.0/255.0.0.0 192.0.2.7\n", 0, 5,
     ["sortlist 10.0.0.0/255.0.0.0 192.0.2.7", "options ndots:1"]),
    ("nameserver 192.0.2.1\r\noptions ndots:256\n", 0, 5, ["options ndots:1"]),
], ids=["empty", "address-forms", "ipv4-only", "search-limits", "sortlist", "crlf-and-range"])
def test_fixtures_print_what_was_kept(driver, tmp_path, text, flags, result, printed):
    path = tmp_path / "resolv.conf"
    path.write_text(text)
    got = ours(driver, path, flags)
    assert got["result"] == result
    assert got["lines"] == printed


def test_missing_file(driver, tmp_path):
    got = ours(driver, tmp_path / "absent.conf")
    assert got["result"] == 3
    assert got["lines"] == ["options ndots:1"]
