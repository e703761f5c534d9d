// Loading a zone into the tree database, in one run over one generated
// zone of about a million records (addresses, mail, text records and
// delegations with glue):
//   - the text load (dns_db_load), records/s;
//   - the raw-format load of the same zone (dumped raw once first),
//     records/s, and its ratio to the text load;
//   - a text dump of the loaded database, records/s, against the load;
//   - resident memory per record of the loaded database (VmRSS after the
//     first load minus before, over the records), next to the memory
//     context's own count of bytes in use.
// Each timing is the best of a few repetitions (loads alternate text and
// raw, so a noisy neighbour hurts both alike). A plain program rather than
// timed loops: the figures depend on one another (the dump needs the
// loaded database, the memory figure needs the first load in a clean
// process). Options of the benchmark runner (--benchmark_*) are accepted
// and ignored; --json prints the figures as one JSON object;
// --reps=N sets the repetitions (default 3); --records=N the zone size;
// --load=FILE only loads FILE (text, origin example.) once and exits, so a
// script can time the whole process the way it times a peer's checker
// (--load-raw=FILE the same for a raw file; with --reps=N it loads N times
// in turn, printing each load). With ZONE_LOAD_BENCH_RAW set
// the raw dump is written there and kept.
// With ZONE_LOAD_BENCH_ZONE set the zone is written there and kept, so a
// script can give the same file to peers in the same run.
#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/master.h>
#include <dns/masterdump.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/result.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zonegen.h"

namespace {

void check(omu_result_t r, const char *what) {
    if (r != OMU_R_SUCCESS) {
        fprintf(stderr, "zone_load_bench: %s: %s\n", what, omu_result_totext(r));
        exit(1);
    }
}


// VmRSS of this process in bytes, 0 when unreadable.
long rss_bytes() {
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    long kb = 0;
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (strncmp(line, "VmRSS:", 6) == 0) {
            kb = strtol(line + 6, nullptr, 10);
            break;
        }
    }
    fclose(f);
    return kb * 1024;
}

double now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

dns_name_t *origin_name() {
    static unsigned char wire[] = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
    static unsigned char offsets[] = {0, 8};
    static dns_name_t origin = DNS_NAME_INITABSOLUTE(wire, offsets);
    return &origin;
}

dns_db_t *new_db(omu_mem_t *mctx) {
    dns_db_t *db = nullptr;
    check(dns_db_create(mctx, "rbt", origin_name(), dns_dbtype_zone, 1, 0, nullptr, &db),
          "dns_db_create");
    return db;
}

// Records of the current version, counted through the iterators, so a
// load that dropped or duplicated records cannot pass for a fast one.
long count_records(dns_db_t *db) {
    dns_dbversion_t *ver = nullptr;
    dns_db_currentversion(db, &ver);
    dns_dbiterator_t *it = nullptr;
    check(dns_db_createiterator(db, 0, &it), "dns_db_createiterator");
    long n = 0;
    for (omu_result_t r = dns_dbiterator_first(it); r == OMU_R_SUCCESS;
         r = dns_dbiterator_next(it)) {
        dns_dbnode_t *node = nullptr;
        check(dns_dbiterator_current(it, &node, nullptr), "dns_dbiterator_current");
        dns_rdatasetiter_t *rit = nullptr;
        check(dns_db_allrdatasets(db, node, ver, 0, &rit), "dns_db_allrdatasets");
        for (omu_result_t s = dns_rdatasetiter_first(rit); s == OMU_R_SUCCESS;
             s = dns_rdatasetiter_next(rit)) {
            dns_rdataset_t rds;
            dns_rdataset_init(&rds);
            dns_rdatasetiter_current(rit, &rds);
            n += dns_rdataset_count(&rds);
            dns_rdataset_disassociate(&rds);
        }
        dns_rdatasetiter_destroy(&rit);
        dns_db_detachnode(db, &node);
    }
    dns_dbiterator_destroy(&it);
    dns_db_closeversion(db, &ver, false);
    return n;
}

// Loads `path` into a new database; the seconds it took.
double timed_load(omu_mem_t *mctx, const std::string &path, dns_masterformat_t format,
                  dns_db_t **dbp) {
    dns_db_t *db = new_db(mctx);
    double t0 = now_s();
    check(dns_db_load2(db, path.c_str(), format),
          format == dns_masterformat_raw ? "raw load" : "text load");
    double t = now_s() - t0;
    *dbp = db;
    return t;
}

void verify(dns_db_t *db, long records, const char *what) {
    long n = count_records(db);
    if (n != records) {
        fprintf(stderr, "zone_load_bench: %s holds %ld records, the zone has %ld\n", what, n,
                records);
        exit(1);
    }
}

}  // namespace

int main(int argc, char **argv) {
    bool json = false;
    int reps = 3;
    bool reps_given = false;
    long target = 1000000;
    const char *load_only = nullptr;
    dns_masterformat_t load_format = dns_masterformat_text;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--json") == 0) {
            json = true;
        } else if (strncmp(argv[i], "--reps=", 7) == 0) {
            reps = std::max(1, atoi(argv[i] + 7));
            reps_given = true;
        } else if (strncmp(argv[i], "--records=", 10) == 0) {
            target = std::max(10L, atol(argv[i] + 10));
        } else if (strncmp(argv[i], "--load=", 7) == 0) {
            load_only = argv[i] + 7;
        } else if (strncmp(argv[i], "--load-raw=", 11) == 0) {
            load_only = argv[i] + 11;
            load_format = dns_masterformat_raw;
        } else if (strncmp(argv[i], "--benchmark_", 12) == 0) {
            // The runner's options: this program times one pass per figure.
        } else {
            fprintf(stderr,
                    "usage: %s [--json] [--reps=N] [--records=N] [--load=FILE] "
                    "[--load-raw=FILE]\n",
                    argv[0]);
            return 2;
        }
    }

    dns_result_register();
    omu_mem_t *mctx = nullptr;
    check(omu_mem_create(0, 0, &mctx), "omu_mem_create");

    if (load_only != nullptr) {
        // The load's seconds, then those of tearing the database down, one
        // line per repetition (one unless --reps is given: a later one runs
        // in a process that has had the memory before, as the figures of
        // the full run do).
        int n = reps_given ? reps : 1;
        for (int r = 0; r < n; r++) {
            dns_db_t *db = nullptr;
            double load = timed_load(mctx, load_only, load_format, &db);
            double t0 = now_s();
            dns_db_detach(&db);
            printf("%.6f %.6f\n", load, now_s() - t0);
        }
        omu_mem_detach(&mctx);
        return 0;
    }

    const char *keep = getenv("ZONE_LOAD_BENCH_ZONE");
    char tmpl[] = "/tmp/zone_load_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    std::string dir = tmpl;
    std::string text = keep != nullptr ? std::string(keep) : dir + "/example.zone";
    const char *keep_raw = getenv("ZONE_LOAD_BENCH_RAW");
    std::string raw = keep_raw != nullptr ? std::string(keep_raw) : dir + "/example.raw";
    std::string dumped = dir + "/example.dump";
    long records = zonegen::write_zone(text, target);
    long text_bytes = 0;
    if (FILE *f = fopen(text.c_str(), "r")) {
        fseek(f, 0, SEEK_END);
        text_bytes = ftell(f);
        fclose(f);
    }

    // First text load in a fresh process: its resident memory.
    size_t inuse0 = omu_mem_inuse(mctx);
    long rss0 = rss_bytes();
    dns_db_t *db = nullptr;
    double best_text = timed_load(mctx, text, dns_masterformat_text, &db);
    long rss1 = rss_bytes();
    size_t inuse1 = omu_mem_inuse(mctx);
    verify(db, records, "the text-loaded database");

    // Text dumps of the loaded database, to a plain stream (no fsync: the
    // write path, not the disk, is measured).
    double best_dump = 1e30;
    for (int r = 0; r < reps; r++) {
        FILE *f = fopen(dumped.c_str(), "w");
        if (f == nullptr) {
            perror(dumped.c_str());
            return 1;
        }
        double t0 = now_s();
        check(dns_master_dumptostream(mctx, db, nullptr, &dns_master_style_default, f),
              "text dump");
        if (fflush(f) != 0) check(OMU_R_UNEXPECTED, "flush of the dump");
        best_dump = std::min(best_dump, now_s() - t0);
        fclose(f);
    }
    check(dns_db_dump2(db, nullptr, raw.c_str(), dns_masterformat_raw), "raw dump");
    dns_db_detach(&db);
    long raw_bytes = 0;
    if (FILE *f = fopen(raw.c_str(), "r")) {
        fseek(f, 0, SEEK_END);
        raw_bytes = ftell(f);
        fclose(f);
    }

    // The dumped text must load back to the same records.
    timed_load(mctx, dumped, dns_masterformat_text, &db);
    verify(db, records, "the database loaded from the text dump");
    dns_db_detach(&db);

    double best_raw = 1e30;
    for (int r = 0; r < reps; r++) {
        if (r > 0) {
            best_text = std::min(best_text, timed_load(mctx, text, dns_masterformat_text, &db));
            dns_db_detach(&db);
        }
        best_raw = std::min(best_raw, timed_load(mctx, raw, dns_masterformat_raw, &db));
        if (r == 0) verify(db, records, "the raw-loaded database");
        dns_db_detach(&db);
    }

    if (keep_raw == nullptr) unlink(raw.c_str());
    unlink(dumped.c_str());
    if (keep == nullptr) unlink(text.c_str());
    rmdir(dir.c_str());
    omu_mem_detach(&mctx);

    double text_rps = records / best_text;
    double raw_rps = records / best_raw;
    double dump_rps = records / best_dump;
    double rss_per = static_cast<double>(rss1 - rss0) / records;
    double inuse_per = static_cast<double>(inuse1 - inuse0) / records;
    if (json) {
        printf("{\"records\": %ld, \"text_bytes\": %ld, \"raw_bytes\": %ld, \"reps\": %d,\n"
               " \"text_load_s\": %.6f, \"raw_load_s\": %.6f, \"text_dump_s\": %.6f,\n"
               " \"text_load_rps\": %.0f, \"raw_load_rps\": %.0f, \"text_dump_rps\": %.0f,\n"
               " \"rss_before\": %ld, \"rss_after\": %ld, \"rss_per_record\": %.2f,\n"
               " \"inuse_per_record\": %.2f}\n",
               records, text_bytes, raw_bytes, reps, best_text, best_raw, best_dump, text_rps,
               raw_rps, dump_rps, rss0, rss1, rss_per, inuse_per);
    } else {
        printf("zone: %ld records, text %.1f MB, raw %.1f MB; best of %d\n", records,
               text_bytes / 1e6, raw_bytes / 1e6, reps);
        printf("%-34s %10.3f s %12.0f records/s\n", "text load (dns_db_load)", best_text,
               text_rps);
        printf("%-34s %10.3f s %12.0f records/s  raw/text %.2fx (target >= 3)\n",
               "raw load (dns_db_load2 raw)", best_raw, raw_rps, raw_rps / text_rps);
        printf("%-34s %10.3f s %12.0f records/s  dump/load %.2fx (target >= 1)\n",
               "text dump (dumptostream)", best_dump, dump_rps, dump_rps / text_rps);
        printf("%-34s %10.1f bytes/record (VmRSS %.1f -> %.1f MB; context in use %.1f)\n",
               "resident memory after text load", rss_per, rss0 / 1e6, rss1 / 1e6, inuse_per);
    }
    return 0;
}
