"""The zone checker tarnsrv-vet and its compile mode tarnsrv-compilezone.

A corpus of small good and bad zones is checked by us, kzonecheck and
nsd-checkzone; the verdict and the kinds of findings must agree, except
where a case lists an intended difference: then either the options that
make ours agree with that peer are given (and are tried), or the
difference is one the peer makes and no option of ours follows (and the
test checks the difference is still there, so the table stays true).

Then the modes (check-names failing only when compiling), the compile
round trips text -> raw -> text and text -> text in both styles, read back
by dnspython and ldns-read-zone, dumps cut short at chosen points, and the
zone on standard output with the messages on standard error.
"""
import re
import resource
import shutil
import signal
import subprocess
from pathlib import Path

import dns.zone
import pytest

CASES_DIR = Path(__file__).resolve().parent / "vet_cases"
ORIGIN = "example.com"

HEAD = """$TTL 300
@ SOA ns hostmaster 1 3600 600 86400 300
@ NS ns
ns A 192.0.2.1
"""

IPSECKEY = "10 3 2 {}.example.com. AQNRU3mG7TVTO2BkR47usntb102uFJtugbo6BSGvgqt4AQ=="

# name: (zone text, our exit status, our kinds of findings). The checks
# run with -i local: no lookups of names outside the zone.
CORPUS = {
    "good": (HEAD + "www A 192.0.2.2\nmail MX 10 ns\n", 0, set()),
    "cname_and_other_data": (HEAD + "www CNAME ns\nwww A 192.0.2.2\n", 1, {"cname-other"}),
    "two_soa": (HEAD + "@ SOA ns2 hostmaster 2 3600 600 86400 300\n", 1, {"two-soa"}),
    "no_soa": ("$TTL 300\n@ NS ns\nns A 192.0.2.1\n", 1, {"no-soa"}),
    "bad_owner_name": (HEAD + "b_ad A 192.0.2.3\n", 0, {"check-names"}),
    "ns_target_address": (HEAD + "sub NS 192.0.2.7\n", 0, {"address-target", "missing-glue"}),
    "mx_target_address": (HEAD + "@ MX 10 192.0.2.8\n", 0, {"address-target", "no-address"}),
    "missing_glue": (HEAD + "sub NS ns.sub\n", 0, {"missing-glue"}),
    "apex_ns_without_address": (HEAD + "@ NS ns.missing\n", 1, {"missing-glue"}),
    "duplicate_records": (HEAD + "@ IPSECKEY " + IPSECKEY.format("gw") + "\n"
                          "@ IPSECKEY " + IPSECKEY.format("GW") + "\n", 0, {"duplicate"}),
    "nonterminal_wildcard": (HEAD + "*.a A 192.0.2.2\nx.*.a TXT \"t\"\n", 0, {"wildcard"}),
    "mx_target_alias": (HEAD + "@ MX 10 alias\nalias CNAME ns\n", 0, {"alias-target"}),
    "srv_target_alias": (HEAD + "_s._tcp SRV 0 0 53 alias\nalias CNAME ns\n", 0,
                         {"alias-target"}),
    "data_below_cut": (HEAD + "sub NS ns.sub\nns.sub A 192.0.2.5\nwww.sub A 192.0.2.6\n", 0,
                       set()),
}

# (case, peer): (our options that give the peer's verdict and findings, or
# None when the difference is the peer's own, and why).
INTENDED = {
    ("two_soa", "kzonecheck"): (None, "kzonecheck loads a second apex SOA without a word; "
                                      "the daemon refuses it"),
    ("bad_owner_name", "kzonecheck"): (["-k", "ignore"], "check-names is ours"),
    ("bad_owner_name", "nsd-checkzone"): (["-k", "ignore"], "check-names is ours"),
    ("ns_target_address", "kzonecheck"): (None, "kzonecheck fails a delegation without glue; "
                                                "we report it and load, as the daemon does"),
    ("ns_target_address", "nsd-checkzone"): (["-n", "ignore", "-i", "none"],
                                             "address-like targets and glue are ours"),
    ("mx_target_address", "kzonecheck"): (["-m", "ignore", "-i", "none"],
                                          "address-like MX targets and their addresses are ours"),
    ("mx_target_address", "nsd-checkzone"): (["-m", "ignore", "-i", "none"],
                                             "address-like MX targets and their addresses are ours"),
    ("missing_glue", "kzonecheck"): (None, "kzonecheck fails a delegation without glue; we "
                                           "report it and load, as the daemon does"),
    ("missing_glue", "nsd-checkzone"): (["-i", "none"], "nsd-checkzone checks no glue"),
    ("apex_ns_without_address", "nsd-checkzone"): (None, "the daemon refuses a zone whose apex "
                                                         "name server has no address; "
                                                         "nsd-checkzone checks no addresses"),
    ("duplicate_records", "kzonecheck"): (["-r", "ignore"], "duplicates differing in case only"),
    ("duplicate_records", "nsd-checkzone"): (["-r", "ignore"], "duplicates differing in case only"),
    ("nonterminal_wildcard", "kzonecheck"): (["-W", "ignore"], "the wildcard report is ours"),
    ("nonterminal_wildcard", "nsd-checkzone"): (["-W", "ignore"], "the wildcard report is ours"),
    ("mx_target_alias", "kzonecheck"): (["-M", "ignore"], "alias policies are ours"),
    ("mx_target_alias", "nsd-checkzone"): (["-M", "ignore"], "alias policies are ours"),
    ("srv_target_alias", "kzonecheck"): (["-S", "ignore"], "alias policies are ours"),
    ("srv_target_alias", "nsd-checkzone"): (["-S", "ignore"], "alias policies are ours"),
}

OURS = [
    ("CNAME and other data", "cname-other"),
    ("multiple RRs of singleton type", "two-soa"),
    ("has 0 SOA records", "no-soa"),
    ("(check-names)", "check-names"),
    ("appears to be an address", "address-target"),
    ("MX is an address", "address-target"),
    ("has no REQUIRED GLUE", "missing-glue"),
    (re.compile(r"NS '[^']*' has no address records"), "missing-glue"),
    (re.compile(r"/(MX|SRV) '[^']*' has no address records"), "no-address"),
    ("non-terminal wildcard", "wildcard"),
    ("is a CNAME (illegal)", "alias-target"),
    ("semantically identical", "duplicate"),
]
KNOT = [
    ("another record exists beside CNAME", "cname-other"),
    ("missing SOA at the zone apex", "no-soa"),
    ("missing glue record", "missing-glue"),
]
NSD = [
    ("CNAME and other data", "cname-other"),
    ("SOA record was already encountered", "two-soa"),
    ("has no SOA record", "no-soa"),
]


def classify(table, text, prefix):
    for pattern, kind in table:
        if (pattern.search(text) if isinstance(pattern, re.Pattern) else pattern in text):
            return kind
    return prefix + text  # an unknown finding is a kind of its own: it shows in a mismatch


def ours_findings(out):
    kinds = set()
    for line in out.splitlines():
        if (line == "OK" or line.endswith("not loaded due to errors.") or "loaded serial" in line
                or "loading from master file" in line):
            continue
        kinds.add(classify(OURS, line, "tarn: "))
    return kinds


def kzonecheck(path):
    run = subprocess.run(["kzonecheck", "-o", ORIGIN, str(path)], capture_output=True, text=True)
    kinds = {classify(KNOT, m.group(1), "knot: ")
             for m in re.finditer(r"^\[[^\]]*\] (.*)$", run.stdout + run.stderr, re.M)}
    return (0 if run.returncode == 0 else 1), kinds


def nsd_checkzone(path):
    run = subprocess.run(["nsd-checkzone", ORIGIN, str(path)], capture_output=True, text=True)
    kinds = {classify(NSD, m.group(1), "nsd: ")
             for m in re.finditer(r"error: [^:]*:\d+: (.*)$", run.stdout + run.stderr, re.M)}
    return (0 if run.returncode == 0 else 1), kinds


PEERS = {"kzonecheck": kzonecheck, "nsd-checkzone": nsd_checkzone}


@pytest.fixture
def vet(program):
    binary = program("tarnsrv-vet")

    def run(*args, name="tarnsrv-vet", **kw):
        return subprocess.run([str(binary.parent / name), *map(str, args)], capture_output=True,
                              text=True, **kw)

    return run


def check(vet, path, *options):
    run = vet("-i", "local", *options, ORIGIN, path)
    assert run.returncode in (0, 1), run.stderr
    return run.returncode, ours_findings(run.stdout)


@pytest.mark.skipif(not shutil.which("kzonecheck") or not shutil.which("nsd-checkzone"),
                    reason="needs kzonecheck and nsd-checkzone")
@pytest.mark.parametrize("case", sorted(CORPUS))
def test_verdicts_match_the_peers(vet, tmp_path, case):
    text, status, kinds = CORPUS[case]
    path = tmp_path / (case + ".zone")
    path.write_text(text)
    assert check(vet, path) == (status, kinds)
    for peer, run_peer in PEERS.items():
        theirs = run_peer(path)
        if (case, peer) not in INTENDED:
            assert theirs == (status, kinds), peer
            continue
        options, why = INTENDED[(case, peer)]
        if options is None:
            assert theirs != (status, kinds), f"{peer} now agrees: {why}"
        else:
            assert check(vet, path, *options) == theirs, f"{peer} with {options}: {why}"


def write(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    return path


def test_compile_fails_an_illegal_host_name_check_only_warns(vet, tmp_path):
    zone = write(tmp_path, "z", CORPUS["bad_owner_name"][0])
    out = tmp_path / "out"
    checked = vet("-i", "local", ORIGIN, zone)
    assert checked.returncode == 0 and checked.stdout.splitlines()[-1] == "OK"
    assert "b_ad.example.com: bad owner name (check-names)" in checked.stdout
    compiled = vet("-i", "local", "-o", out, ORIGIN, zone, name="tarnsrv-compilezone")
    assert compiled.returncode == 1 and "OK" not in compiled.stdout.splitlines()
    assert "bad owner name (check-names)" in compiled.stdout
    assert not out.exists()
    warned = vet("-i", "local", "-k", "warn", "-o", out, ORIGIN, zone, name="tarnsrv-compilezone")
    assert warned.returncode == 0, warned.stdout
    assert warned.stdout.splitlines()[-2:] == [f"dump zone to {out}...done", "OK"]
    assert "b_ad.example.com" in out.read_text()


def test_compile_reports_nonterminal_wildcards_and_fails_address_ns_targets(vet, tmp_path):
    # Compile mode adds the wildcard report and makes address-like NS
    # targets fatal; check mode has the report from the defaults too.
    out = tmp_path / "out"
    ns = write(tmp_path, "ns", CORPUS["ns_target_address"][0])
    assert vet("-i", "local", ORIGIN, ns).returncode == 0
    run = vet("-i", "local", "-o", out, ORIGIN, ns, name="tarnsrv-compilezone")
    assert run.returncode == 1 and "appears to be an address" in run.stdout
    assert vet("-i", "local", "-n", "warn", "-o", out, ORIGIN, ns,
               name="tarnsrv-compilezone").returncode == 0


def test_quiet_prints_nothing_and_keeps_the_status(vet, tmp_path):
    good = write(tmp_path, "good", CORPUS["good"][0])
    bad = write(tmp_path, "bad", CORPUS["cname_and_other_data"][0])
    for path, status in ((good, 0), (bad, 1)):
        run = vet("-q", "-i", "local", ORIGIN, path)
        assert (run.returncode, run.stdout, run.stderr) == (status, "", "")
    # No progress lines either when compiling.
    out = tmp_path / "out"
    run = vet("-q", "-i", "local", "-o", out, ORIGIN, good, name="tarnsrv-compilezone")
    assert (run.returncode, run.stdout, run.stderr) == (0, "", "")
    assert "www.example.com." in out.read_text()


def test_integrity_none_drops_the_integrity_findings(vet, tmp_path):
    path = write(tmp_path, "z", CORPUS["missing_glue"][0] + "@ MX 10 alias\nalias CNAME ns\n")
    assert check(vet, path) == (0, {"missing-glue", "alias-target"})
    assert check(vet, path, "-i", "none") == (0, set())
    # The zone's own apex check is not one of them.
    path = write(tmp_path, "apex", CORPUS["apex_ns_without_address"][0])
    assert check(vet, path, "-i", "none") == (1, {"missing-glue"})


SIBLING = HEAD + "child NS ns.other\nother NS ns1.other\nns1.other A 192.0.2.9\n"


# The full modes differ from these only by the resolver checks, which
# test_vet_targets.py runs in a namespace of its own (here they would ask
# the machine's resolver).
@pytest.mark.parametrize("mode, sibling, integrity", [
    ("local", True, True), ("local-sibling", False, True), ("none", False, False),
])
def test_integrity_modes(vet, tmp_path, mode, sibling, integrity):
    # ns.other lies below the sibling delegation "other", which has no
    # glue for it; mail.gone has no address in the zone.
    path = write(tmp_path, "z", SIBLING + "@ MX 10 mail.gone\n")
    run = vet("-i", mode, ORIGIN, path)
    assert run.returncode == 0 and run.stdout.splitlines()[-1] == "OK"
    assert ("'ns.other.example.com' has no SIBLING GLUE" in run.stdout) == sibling, run.stdout
    assert ("MX 'mail.gone.example.com' has no address records" in run.stdout) == integrity


USAGE_HEAD = "usage: tarnsrv-vet [-djqvD] [-c class]"


@pytest.mark.parametrize("args, status, err", [
    (["-i", "LOCAL"], 1, "invalid argument to -i: LOCAL\n"),
    (["-k", "Warn"], 1, "invalid argument to -k: Warn\n"),
    (["-m", "x"], 1, "invalid argument to -m: x\n"),
    (["-n", "FAIL"], 1, "invalid argument to -n: FAIL\n"),
    (["-r", "no"], 1, "invalid argument to -r: no\n"),
    (["-M", "Ignore"], 1, "invalid argument to -M: Ignore\n"),
    (["-S", "off"], 1, "invalid argument to -S: off\n"),
    (["-f", "binary"], 1, "unknown file format: binary\n"),
    (["-F", "xml"], 1, "unknown file format: xml\n"),
    (["-s", "short"], 1, "unknown or unsupported style: short\n"),
    (["-w", "/nonexistent/dir"], 1, "omu_dir_chdir: /nonexistent/dir: file not found\n"),
    (["-t", "/nonexistent/dir"], 1, "omu_dir_chroot: /nonexistent/dir: file not found\n"),
    # A class or zone name that cannot be read ends the load before the
    # file is opened, with nothing but the missing "OK".
    (["-c", "BOGUS"], 1, ""),
])
def test_bad_option_values(vet, tmp_path, args, status, err):
    good = write(tmp_path, "good", CORPUS["good"][0])
    run = vet(*args, ORIGIN, good)
    assert (run.returncode, run.stderr, run.stdout) == (status, err, "")


def test_unreadable_zone_name_and_working_directory(vet, tmp_path):
    good = write(tmp_path, "good", CORPUS["good"][0])
    run = vet("-i", "local", "a..b", good)
    assert (run.returncode, run.stdout, run.stderr) == (1, "", "")
    # Relative file names are taken from the -w directory; -d says what loads.
    run = vet("-d", "-i", "local", "-w", tmp_path, ORIGIN, "good", cwd="/")
    assert run.returncode == 0 and run.stdout.splitlines()[-1] == "OK"
    assert run.stderr == f'loading "{ORIGIN}" from "good" class "IN"\n'


def test_journal_is_applied_only_with_j(vet, tmp_path):
    from test_ledger import helper_env  # the journal written through the library

    zone = write(tmp_path, "example.db",
                 "$TTL 3600\n@ SOA ns hostmaster 1 3600 600 86400 300\n@ NS ns\nns A 192.0.2.1\n")
    soa = "ns.example. hostmaster.example. {} 3600 600 86400 300"
    journal = helper_env(tmp_path, [
        ([("example.", 3600, "SOA", soa.format(1))],
         [("example.", 3600, "SOA", soa.format(2)), ("new.example.", 300, "A", "192.0.2.9")])])
    assert journal.name == zone.name + ".jnl"
    merged = vet("-i", "local", "-j", "-D", "example.", zone)
    plain = vet("-i", "local", "-D", "example.", zone)
    assert merged.returncode == 0 and plain.returncode == 0
    assert "new.example." in merged.stdout and "new.example." not in plain.stdout
    assert "loaded serial 2" in merged.stderr and "loaded serial 1" in plain.stderr


def test_usage_and_version(vet, tmp_path):
    good = write(tmp_path, "good", CORPUS["good"][0])
    for args in (["-x", ORIGIN, good], ["-c"], [ORIGIN], [ORIGIN, good, "extra"], ["-h"]):
        run = vet(*args)
        assert run.returncode == 1 and run.stdout == ""
        assert run.stderr.splitlines()[-1].startswith(USAGE_HEAD), args
        assert run.stderr.splitlines()[-1].endswith("[-o filename] zonename filename")
    assert vet("-x").stderr.startswith("tarnsrv-vet: invalid argument -x\n")
    run = vet("-v")
    assert run.returncode == 0 and run.stdout.strip() != ""
    # A misspelled -W word is passed over.
    assert vet("-i", "local", "-W", "warning", ORIGIN, good).returncode == 0
    run = vet(ORIGIN, good, name="tarnsrv-compilezone")
    assert run.returncode == 1
    assert run.stderr.splitlines()[0] == "output file required, but not specified"
    assert run.stderr.splitlines()[1].endswith(" -o filename zonename filename")


def test_mode_follows_the_program_name(vet, tmp_path):
    # Any other name is the check mode: nothing is written without -o.
    good = write(tmp_path, "good", CORPUS["good"][0])
    binary = Path(vet("-v").args[0])
    for name, compiles in (("TARNSRV-COMPILEZONE.EXE", True), ("lt-tarnsrv-compilezone", True),
                           ("zonecheck", False), ("tarnsrv-vet.exe", False)):
        link = tmp_path / name
        link.symlink_to(binary.resolve())
        run = subprocess.run([str(link), "-i", "local", ORIGIN, str(good)], capture_output=True,
                             text=True)
        if compiles:
            assert run.returncode == 1 and "output file required" in run.stderr, name
        else:
            assert run.returncode == 0 and run.stdout.splitlines()[-1] == "OK", name


HOSTILE = CASES_DIR / "hostile_every_type.zone"


def records(path):
    return dns.zone.from_file(str(path), "example.", relativize=False)


def ldns_records(path, text=None):
    # With text given, ldns-read-zone reads it from its standard input.
    run = subprocess.run(["ldns-read-zone", "-c"] + ([] if text is not None else [str(path)]),
                         input=text, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    return sorted(run.stdout.splitlines())


def compile_zone(vet, src, dst, *options, origin=ORIGIN):
    run = vet("-q", "-i", "local", "-k", "ignore", *options, "-o", dst, origin, src,
              name="tarnsrv-compilezone")
    assert run.returncode == 0, run.stdout + run.stderr
    return dst


@pytest.mark.skipif(not shutil.which("ldns-read-zone"), reason="needs ldns-read-zone")
@pytest.mark.parametrize("route", ["raw", "full", "relative"])
def test_compile_round_trips_keep_every_record(vet, tmp_path, route):
    if route == "raw":
        raw = compile_zone(vet, HOSTILE, tmp_path / "z.raw", "-F", "raw", origin="example.")
        assert not raw.read_bytes().startswith(b"$ORIGIN")
        out = compile_zone(vet, raw, tmp_path / "z.txt", "-f", "raw", origin="example.")
    else:
        out = compile_zone(vet, HOSTILE, tmp_path / "z.txt", "-s", route, origin="example.")
    original = records(HOSTILE)
    assert len(list(original.iterate_rdatas())) > 50
    assert records(out) == original
    text = out.read_text()
    if route == "relative":
        # ldns-read-zone reads neither a relative IPSECKEY gateway nor the
        # key of a name gateway split over lines (dnspython above reads
        # both): those two records are written on one line with the name
        # in full for it. (The signature's original TTL is its TTL: ldns
        # gives a signature written without a TTL its original TTL.)
        def one_line(m):
            f = m.group(1).split()
            if f[1] == "3" and not f[3].endswith("."):
                f[3] += ".example."
            return "IPSECKEY " + " ".join(f[:4]) + " " + "".join(f[4:])

        text, n = re.subn(r"IPSECKEY \(([^)]*)\)", one_line, text)
        assert n == 2
    assert ldns_records(None, text) == ldns_records(HOSTILE)
    # Types without a text form come out in the generic form.
    assert re.search(r"^private(\.example\.)?\s.*TYPE65280\s+\\# 4 \(? ?0A000001", text,
                     re.I | re.M)


def test_dump_to_standard_output(vet, tmp_path):
    good = write(tmp_path, "good", CORPUS["good"][0])
    for target in ("-", "/dev/stdout"):
        run = vet("-i", "local", "-o", target, ORIGIN, good, name="tarnsrv-compilezone")
        assert run.returncode == 0
        assert run.stderr.splitlines()[-2:] == [f"dump zone to {target}...done", "OK"]
        zone = dns.zone.from_text(run.stdout, ORIGIN + ".", relativize=False)
        assert zone == dns.zone.from_text(CORPUS["good"][0], ORIGIN + ".", relativize=False)
    # Check mode with -D and no file: the zone on standard output too.
    run = vet("-i", "local", "-D", ORIGIN, good)
    assert run.returncode == 0 and run.stderr.splitlines()[-1] == "OK"
    assert "dump zone" not in run.stderr and "www.example.com." in run.stdout


def big_zone(n):
    return HEAD + "".join(f"h{i} A 192.0.{i // 250 % 250}.{i % 250 + 1}\n" for i in range(n))


@pytest.mark.parametrize("ignore_signal", [False, True])
def test_interrupted_dump_leaves_the_previous_output(vet, tmp_path, ignore_signal):
    # The file size limit stops the dump at a chosen byte: by the signal it
    # sends (the process dies at that point) or, with the signal ignored,
    # by a failed write. Either way the earlier output stands whole.
    old = write(tmp_path, "old.zone", CORPUS["good"][0])
    out = tmp_path / "out.zone"
    compile_zone(vet, old, out)
    before = out.read_bytes()
    src = write(tmp_path, "big.zone", big_zone(3000))
    full = compile_zone(vet, src, tmp_path / "full.zone").stat().st_size

    for limit in (0, 1, 4096, full // 2, full - 1):
        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
            if ignore_signal:
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

        run = subprocess.run([vet("-v").args[0].replace("tarnsrv-vet", "tarnsrv-compilezone"),
                              "-i", "local", "-o", str(out), ORIGIN, str(src)],
                             capture_output=True, text=True, preexec_fn=limited)
        if ignore_signal:
            assert run.returncode == 1, (limit, run.stdout, run.stderr)
            assert f'could not write output file "{out}"' in run.stderr
            # A failed dump cleans up after itself.
            assert sorted(p.name for p in tmp_path.iterdir()) == [
                "big.zone", "full.zone", "old.zone", "out.zone"]
        else:
            assert run.returncode == -signal.SIGXFSZ, (limit, run.stdout, run.stderr)
        assert out.read_bytes() == before, limit
    compile_zone(vet, src, out)
    assert out.stat().st_size == full


def test_dump_keeps_the_output_mode_and_symlink(vet, tmp_path):
    good = write(tmp_path, "good", CORPUS["good"][0])
    target = tmp_path / "real.zone"
    target.write_text("old\n")
    target.chmod(0o640)
    link = tmp_path / "link.zone"
    link.symlink_to(target)
    compile_zone(vet, good, link)
    assert link.is_symlink() and (target.stat().st_mode & 0o777) == 0o640
    assert "www.example.com." in target.read_text()


def test_raw_input_and_output_formats(vet, tmp_path):
    good = write(tmp_path, "good", CORPUS["good"][0])
    raw = compile_zone(vet, good, tmp_path / "z.raw", "-F", "RAW")
    run = vet("-i", "local", "-f", "raw", ORIGIN, raw)
    assert run.returncode == 0 and run.stdout.splitlines()[-1] == "OK"
    # A raw file read as text is refused.
    assert vet("-i", "local", ORIGIN, raw).returncode == 1
