# The generated zone and the query mix that the authoritative benchmarks
# (auth_vs_peers.sh, auth_callgrind.sh) serve and send, built the same way
# for both: a heavy-tailed choice of names (a few take most queries) over
# addresses, MX, names that do not exist, types a name lacks, and names
# below delegations.
import random
import subprocess


def make(bdir, records, tmp):
    """Writes the zone and the mix's query file into tmp; returns the zone
    file, the query file, the number of zonegen's turns of four names and
    the number of queries in the mix."""
    zone = f"{tmp}/example.zone"
    subprocess.run([f"{bdir}/bench/zonegen", zone, str(records)], check=True,
                   stdout=subprocess.DEVNULL)
    # zonegen's names come in turns of four: h<i> (A, AAAA), m<i> (MX),
    # t<i> (TXT) and d<i> (a delegation with its glue).
    last = 0
    with open(zone) as f:
        for line in f:
            if line.startswith("d"):
                last = int(line.split()[0][1:])
    turns = last // 4

    def popular(rng):
        return min(turns - 1, int(rng.paretovariate(1.1)) - 1)

    rng = random.Random(1)
    mix = []
    for _ in range(200000):
        k, r = popular(rng), rng.random()
        if r < 0.40:
            mix.append(f"h{4 * k}.example. A")
        elif r < 0.55:
            mix.append(f"h{4 * k}.example. AAAA")
        elif r < 0.65:
            mix.append(f"m{4 * k + 1}.example. MX")
        elif r < 0.75:
            mix.append(f"nx{k}.example. A")
        elif r < 0.85:
            mix.append(f"h{4 * k}.example. MX")
        else:
            mix.append(f"www.d{4 * k + 3}.example. A")
    queries = f"{tmp}/queries"
    with open(queries, "w") as f:
        f.write("\n".join(mix) + "\n")
    return zone, queries, turns, len(mix)
