"""tarnsrv-lint as an operator runs it: the table of good and bad
configurations in lint_cases/ (each NAME.conf with NAME.out holding the
exit status and the exact standard output), and the command line: -p, -t,
-z, -j, -v, -h, bad options and file names.
"""
import os
import pathlib
import shutil
import subprocess

import pytest

CASES = pathlib.Path(__file__).parent / "lint_cases"


def lint(program, *args, cwd=None):
    return subprocess.run([str(program("tarnsrv-lint")), *args], cwd=cwd,
                          capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("name", sorted(p.stem for p in CASES.glob("*.conf")))
def test_table_of_configurations(program, tmp_path, name):
    shutil.copy(CASES / f"{name}.conf", tmp_path / "named.conf")
    want = (CASES / f"{name}.out").read_text().splitlines(keepends=True)
    assert want[0].startswith("# exit ")
    run = lint(program, "named.conf", cwd=tmp_path)
    assert run.stdout == "".join(want[1:])
    assert run.returncode == int(want[0].split()[2])
    assert run.stderr == ""
    # No report quotes a secret, whatever went wrong with it.
    assert "TOPSECRET" not in run.stdout


GOOD = (CASES / "good.conf").read_text()


def test_good_file_is_silent_and_bad_file_reports_on_stdout(program, tmp_path):
    (tmp_path / "good.conf").write_text(GOOD)
    run = lint(program, "good.conf", cwd=tmp_path)
    assert (run.returncode, run.stdout, run.stderr) == (0, "", "")
    (tmp_path / "bad.conf").write_text('options { cleaning-interval 99999; };\n')
    run = lint(program, "bad.conf", cwd=tmp_path)
    assert run.returncode == 1
    assert run.stdout == "bad.conf:1: cleaning-interval '99999' is out of range (0..40320)\n"
    assert run.stderr == ""


def test_print_after_syntax_or_check_error_prints_nothing(program, tmp_path):
    (tmp_path / "syntax.conf").write_text('options { recursion maybe; };\n')
    run = lint(program, "-p", "syntax.conf", cwd=tmp_path)
    assert run.returncode == 1
    assert run.stdout.startswith("syntax.conf:1: ")
    assert "options {" not in run.stdout
    (tmp_path / "check.conf").write_text('acl any { 10/8; };\n')
    run = lint(program, "-p", "check.conf", cwd=tmp_path)
    assert run.returncode == 1
    assert run.stdout == "check.conf:1: attempt to redefine builtin acl 'any'\n"


def test_printed_configuration_passes_and_prints_identically(program, tmp_path):
    (tmp_path / "a.conf").write_text(GOOD)
    first = lint(program, "-p", "a.conf", cwd=tmp_path)
    assert first.returncode == 0 and first.stderr == ""
    assert 'zone "example.com"' in first.stdout and "sortlist" in first.stdout
    (tmp_path / "b.conf").write_text(first.stdout)
    second = lint(program, "-p", "b.conf", cwd=tmp_path)
    assert second.returncode == 0
    assert second.stdout == first.stdout


def test_version_help_bad_option_and_two_files(program, tmp_path):
    run = lint(program, "-v")
    assert run.returncode == 0 and run.stdout.strip() != "" and run.stdout.endswith("\n")
    usage = "usage: tarnsrv-lint [-h] [-j] [-p] [-v] [-z] [-t directory] [tarnsrv.conf]\n"
    run = lint(program, "-h")
    assert (run.returncode, run.stdout, run.stderr) == (1, "", usage)
    run = lint(program, "-x")
    assert (run.returncode, run.stderr) == (1, "tarnsrv-lint: invalid argument -x\n" + usage)
    run = lint(program, "-t")
    assert (run.returncode, run.stderr) == (1, "tarnsrv-lint: invalid argument -t\n" + usage)
    (tmp_path / "a.conf").write_text(GOOD)
    run = lint(program, "a.conf", "a.conf", cwd=tmp_path)
    assert (run.returncode, run.stdout, run.stderr) == (1, "", usage)


def test_default_file_and_empty_argument(program, tmp_path):
    if os.path.exists("/usr/local/etc/tarnsrv.conf"):
        pytest.skip("this host has a real configuration")
    for args in ((), ("",)):
        run = lint(program, *args, cwd=tmp_path)
        assert run.returncode == 1
        assert run.stdout.endswith("open: /usr/local/etc/tarnsrv.conf: file not found\n")


@pytest.mark.skipif(os.geteuid() != 0, reason="changing the root needs root")
def test_chroot_reads_default_file_inside_new_root(program, tmp_path):
    etc = tmp_path / "usr" / "local" / "etc"
    etc.mkdir(parents=True)
    (etc / "tarnsrv.conf").write_text('options { heartbeat-interval 50000; };\n')
    run = lint(program, "-t", str(tmp_path))
    assert run.returncode == 1
    assert run.stdout == ("/usr/local/etc/tarnsrv.conf:1: heartbeat-interval '50000' is out "
                          "of range (0..40320)\n")
    run = lint(program, "-t", str(tmp_path / "nosuch"))
    assert run.returncode == 1 and run.stderr.startswith("omu_dir_chroot: ")


def test_directory_that_cannot_be_entered_fails_the_parse(program, tmp_path):
    (tmp_path / "a.conf").write_text('options { directory "nosuch"; };\n')
    run = lint(program, "a.conf", cwd=tmp_path)
    assert run.returncode == 1
    assert run.stdout.startswith("a.conf:1: change directory to 'nosuch' failed: ")


ZONE = """$TTL 300
@ IN SOA ns hostmaster 1 3600 600 86400 300
  IN NS ns
ns IN A 192.0.2.1
"""


def write_zone_setup(tmp_path, zones_text, files):
    data = tmp_path / "data"
    data.mkdir()
    for name, text in files.items():
        (data / name).write_text(text)
    (tmp_path / "a.conf").write_text(f'options {{ directory "{data}"; }};\n' + zones_text)


def test_z_loads_master_zones_relative_to_directory(program, tmp_path):
    write_zone_setup(tmp_path,
                     'zone "example.com" { type master; file "example.com.db"; };\n'
                     'zone "s.example" { type slave; masters { 192.0.2.1; }; };\n'
                     'zone "d.example" { type master; database "other"; };\n',
                     {"example.com.db": ZONE})
    run = lint(program, "-z", "a.conf", cwd=tmp_path)
    assert (run.returncode, run.stderr) == (0, "")


def test_z_reports_a_bad_zone_with_view_zone_and_class(program, tmp_path):
    write_zone_setup(tmp_path,
                     'zone "example.com" { type master; file "example.com.db"; };\n'
                     'zone "b.example" { type master; file "missing.db"; };\n',
                     {"example.com.db": ZONE + "bad name with spaces IN BOGUS x\n"})
    run = lint(program, "-z", "a.conf", cwd=tmp_path)
    assert run.returncode == 1
    lines = run.stderr.splitlines()
    assert lines[0].startswith("_default/example.com/IN: ")
    assert lines[1] == "_default/b.example/IN: file not found"
    assert len(lines) == 2
    # Without -z the zones are not read at all.
    assert lint(program, "a.conf", cwd=tmp_path).returncode == 0


def test_z_in_views_names_the_view(program, tmp_path):
    write_zone_setup(tmp_path,
                     'view "inside" { zone "b.example" { type master; file "missing.db"; }; };\n',
                     {})
    run = lint(program, "-z", "a.conf", cwd=tmp_path)
    assert run.returncode == 1
    assert run.stderr == "inside/b.example/IN: file not found\n"


BADNAME = ZONE + "under_score IN A 192.0.2.2\n"


@pytest.mark.parametrize("where,text,ok", [
    ("zone wins over global", 'options { directory "%s"; check-names master fail; };\n'
     'zone "example.com" { type master; file "z.db"; check-names ignore; };\n', True),
    ("zone fail", 'options { directory "%s"; };\n'
     'zone "example.com" { type master; file "z.db"; check-names fail; };\n', False),
    ("global master entry", 'options { directory "%s"; check-names master ignore; };\n'
     'zone "example.com" { type master; file "z.db"; };\n', True),
    ("global slave entry does not count", 'options { directory "%s"; check-names slave ignore;'
     ' check-names master fail; };\n'
     'zone "example.com" { type master; file "z.db"; };\n', False),
])
def test_z_check_names_levels(program, tmp_path, where, text, ok):
    data = tmp_path / "data"
    data.mkdir()
    (data / "z.db").write_text(BADNAME.replace("under_score", "under_score.host"))
    (data / "z.db").write_text(ZONE + "bad_host IN A 192.0.2.2\n"
                               "@ IN MX 10 bad_host\n")
    (tmp_path / "a.conf").write_text(text % data)
    run = lint(program, "-z", "a.conf", cwd=tmp_path)
    assert (run.returncode == 0) == ok, (where, run.stdout, run.stderr)
