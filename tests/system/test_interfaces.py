"""The interface list inside a network namespace of our own, with dummy
interfaces whose addresses we chose, matches what `ip` reports."""
import os
import shutil
import subprocess
import uuid

import pytest


def sh(*args, check=True):
    return subprocess.run(args, capture_output=True, text=True, check=check)


@pytest.fixture
def netns():
    if shutil.which("ip") is None or os.geteuid() != 0:
        pytest.skip("network namespaces need root and iproute2")
    name = "tarn-" + uuid.uuid4().hex[:8]
    if sh("ip", "netns", "add", name, check=False).returncode != 0:
        pytest.skip("network namespaces cannot be made here")
    try:
        yield name
    finally:
        sh("ip", "netns", "del", name, check=False)


def test_namespace_interfaces_listed(program, netns):
    ex = ["ip", "netns", "exec", netns]
    sh(*ex, "ip", "link", "set", "lo", "up")
    # Both ends of a veth pair stay in the namespace: two interfaces of ours.
    if sh(*ex, "ip", "link", "add", "dm0", "type", "veth", "peer", "name", "dm1",
          check=False).returncode != 0:
        pytest.skip("virtual interfaces are not available")
    sh(*ex, "ip", "addr", "add", "192.0.2.1/24", "dev", "dm0")
    sh(*ex, "ip", "addr", "add", "198.51.100.7/30", "dev", "dm1")
    sh(*ex, "ip", "-6", "addr", "add", "2001:db8::1/64", "dev", "dm0", "nodad")
    sh(*ex, "ip", "-6", "addr", "add", "2001:db8:1::9/127", "dev", "dm1", "nodad")
    sh(*ex, "ip", "link", "set", "dm0", "up")
    sh(*ex, "ip", "link", "set", "dm1", "up")

    env = dict(os.environ, OMU_IFTEST_EXPECT=",".join([
        "dm0 192.0.2.1/24", "dm1 198.51.100.7/30", "dm0 2001:db8::1/64",
        "dm1 2001:db8:1::9/127", "lo 127.0.0.1/8"]))
    r = subprocess.run([*ex, str(program("omu_interfaceiter_test")),
                        "--gtest_filter=Interfaces.*"], capture_output=True, text=True, env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "[  PASSED  ] 1 test" in r.stdout
