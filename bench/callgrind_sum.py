"""Sums of a callgrind profile for the daemon's counting scripts: the
calls of one function recorded in the profile, the program's total
instructions, and the costliest functions per unit of work."""
import re
import subprocess


def calls_of(out, prefix):
    """Calls recorded in the profile `out` of functions named `prefix`..."""
    calls = 0
    fn_ids = {}
    cur = None
    with open(out) as f:
        for line in f:
            if line.startswith("cfn="):
                m = re.match(r"cfn=\((\d+)\)(?: (.*))?", line.strip())
                if m:
                    if m.group(2):
                        fn_ids[m.group(1)] = m.group(2)
                    cur = fn_ids.get(m.group(1))
            elif line.startswith("fn="):
                m = re.match(r"fn=\((\d+)\)(?: (.*))?", line.strip())
                if m and m.group(2):
                    fn_ids[m.group(1)] = m.group(2)
                cur = None
            elif line.startswith("calls=") and cur is not None:
                if cur.startswith(prefix):
                    calls += int(line.split("=")[1].split()[0])
                cur = None
    return calls


def annotate(out):
    """The inclusive annotation of `out`: (total instructions, text)."""
    ann = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out],
                         capture_output=True, text=True, check=True).stdout
    total = 0
    for line in ann.splitlines():
        m = re.match(r"\s*([\d,]+) \(100\.0%\)\s+PROGRAM TOTALS", line)
        if m:
            total = int(m.group(1).replace(",", ""))
    return total, ann


def print_top(ann, units, top):
    """The `top` costliest functions of the annotation, per one of `units`."""
    if not units:
        return
    shown = 0
    for line in ann.splitlines():
        m = re.match(r"\s*([\d,]+) \(\s*[\d.]+%\)\s+[^:\s]*:(.*?)(?: \[[^\]]*\])?$", line)
        if m:
            print(f"{int(m.group(1).replace(',', '')) / units:10.0f}  {m.group(2)[:100]}")
            shown += 1
            if shown >= top:
                break
