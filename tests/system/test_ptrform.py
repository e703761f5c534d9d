"""ptrform prints reverse names; the first bad address ends the run with 1."""
import ipaddress
import subprocess

import pytest


def run(program, *args):
    return subprocess.run([str(program("ptrform")), *args], capture_output=True, text=True)


@pytest.mark.parametrize("address", ["192.0.2.1", "0.0.0.0", "255.255.255.255", "::1",
                                     "2001:db8::1", "::ffff:192.0.2.1", "fe80::abcd:ef01"])
def test_matches_python_reverse_pointer(program, address):
    r = run(program, address)
    assert r.returncode == 0
    assert r.stdout == ipaddress.ip_address(address).reverse_pointer.upper() + "\n"


def test_exact_forms(program):
    r = run(program, "192.0.2.1", "::1")
    lines = r.stdout.splitlines()
    assert lines[0] == "1.2.0.192.IN-ADDR.ARPA"
    assert lines[1] == "1." + "0." * 31 + "IP6.ARPA"
    assert len(lines[1]) == 72
    assert run(program, "2001:db8::1").stdout.endswith("8.B.D.0.1.0.0.2.IP6.ARPA\n")


@pytest.mark.parametrize("args,out", [
    (["10.1"], ""),
    (["192.0.2.1", "bogus", "10.0.0.1"], "1.2.0.192.IN-ADDR.ARPA\n"),
    (["01.2.3.4"], ""),
])
def test_bad_address_stops_with_status_1(program, args, out):
    r = run(program, *args)
    assert r.returncode == 1
    assert r.stdout == out
    assert r.stderr == ""


def test_no_arguments(program):
    r = run(program)
    assert r.returncode == 0 and r.stdout == ""
