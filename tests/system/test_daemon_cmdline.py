"""tarnsrv's command line as an operator meets it: exit status, standard
output and standard error of every refusal, of -?, -v and -V, and of the
skiffd personality."""
import subprocess

import pytest

TARNSRV_USAGE = (
    "usage: tarnsrv [-4|-6] [-c conffile] [-d debuglevel] [-E engine] [-f|-g]\n"
    "             [-n number_of_cpus] [-p port] [-s] [-t chrootdir] [-u username]\n"
    "             [-m {usage|trace|record|size|mctx}]\n")
SKIFFD_USAGE = (
    "usage: skiffd [-4|-6] [-c conffile | -C resolvconffile] [-d debuglevel]\n"
    "              [-f|-g] [-n number_of_cpus] [-p port] [-P listen-port] [-s]\n"
    "              [-t chrootdir] [-u username] [-i pidfile]\n"
    "              [-m {usage|trace|record|size|mctx}]\n")


def run(binary, *args):
    return subprocess.run([str(binary), *args], capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("args,status,stderr", [
    (["-4", "-6"], 1, "tarnsrv: cannot specify -4 and -6\n"),
    (["-c", "a.conf", "-C", "resolv.conf"], 1, "tarnsrv: cannot specify -c and -C\n"),
    (["-C", "resolv.conf", "-c", "a.conf"], 1, "tarnsrv: cannot specify -c and -C\n"),
    (["-p", "0"], 1, "tarnsrv: port '0' out of range\n"),
    (["-p", "65536"], 1, "tarnsrv: port '65536' out of range\n"),
    (["-p", "53x"], 1, "tarnsrv: port '53x' must be numeric\n"),
    (["-d", "-1"], 1, "tarnsrv: debug level '-1' out of range\n"),
    (["-m", "trace,"], 1, "tarnsrv: unrecognized flag ''\n"),
    (["-?"], 0, TARNSRV_USAGE),
    (["-F"], 1, TARNSRV_USAGE + "tarnsrv: unknown option '-F'\n"),
    (["-c"], 1, TARNSRV_USAGE + "tarnsrv: unknown option '-c'\n"),
    (["-x", "a"], 1, "tarnsrv: parsing options returned 120\n"),
    (["-f", "extra"], 1, TARNSRV_USAGE + "tarnsrv: extra command line arguments\n"),
])
def test_refusals(program, args, status, stderr):
    r = run(program("tarnsrv"), *args)
    assert (r.returncode, r.stdout, r.stderr) == (status, "", stderr)


def test_version_texts(program):
    r = run(program("tarnsrv"), "-v")
    assert (r.returncode, r.stdout, r.stderr) == (0, "TARN 1.0.0\n", "")
    r = run(program("tarnsrv"), "-V")
    assert (r.returncode, r.stdout) == (0, "TARN 1.0.0 built with default build\n")


def test_memory_flags_are_accepted(program, tmp_path):
    # A valid word list: the start goes on to the (missing)
    # configuration file, which fails the first load.
    r = run(program("tarnsrv"), "-g", "-m", "usage,size", "-c", str(tmp_path / "none.conf"),
            "-p", "5399")
    assert r.returncode == 1
    assert "unrecognized flag" not in r.stderr
    assert "none.conf" in r.stderr


@pytest.mark.parametrize("name,args", [("skiffd", ["-q"]), ("tarnsrv", ["-l", "-q"])])
def test_skiffd_personality(program, name, args):
    r = run(program(name), *args)
    prog = "skiffd" if name == "skiffd" else "tarnsrv"
    assert (r.returncode, r.stderr) == (1, SKIFFD_USAGE + f"{prog}: unknown option '-q'\n")
