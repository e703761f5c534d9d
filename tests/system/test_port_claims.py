"""The harness's free ports: one handed to a process is kept from every
other test process (the unit tests' helper claims them the same way) until
that process ends, since two servers that both found a port free would both
bind it with the port-sharing option and split its datagrams."""
import pathlib
import subprocess
import sys

from daemon_harness import claim_port, free_port

HERE = pathlib.Path(__file__).resolve().parent

# Another test process: tries to claim the port given, then takes a free
# port of its own, prints both outcomes and holds on until its input closes.
OTHER = """
import sys
sys.path.insert(0, sys.argv[1])
from daemon_harness import claim_port, free_port
print(claim_port(int(sys.argv[2])), free_port(), flush=True)
sys.stdin.read()
"""


def test_a_claimed_port_is_kept_from_other_processes_while_its_holder_lives():
    mine = free_port()
    assert not claim_port(mine), "claimed twice by one process"
    other = subprocess.Popen([sys.executable, "-c", OTHER, str(HERE), str(mine)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        took, theirs = other.stdout.readline().split()
        theirs = int(theirs)
        assert took == "False", "the other process took this one's claim"
        assert theirs != mine
        assert not claim_port(theirs), "this process took the other's claim"
    finally:
        other.stdin.close()
        other.wait(timeout=60)
    # The claim went with its process.
    assert claim_port(theirs)
