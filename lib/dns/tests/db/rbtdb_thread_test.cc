// The tree database under threads: readers on every core look names up in
// the versions they hold while one writer commits and rolls back versions
// in a loop. Each reader checks that a version is a snapshot (the pair of
// names a commit writes together always agree, and what it read once it
// reads again) and that no rolled-back value is ever seen. Run under
// ThreadSanitizer by `make tsan`.

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/rbtdb.h>
#include <dns/rdatasetiter.h>
#include <dns/result.h>
#include <gtest/gtest.h>
#include <omu/event.h>
#include <omu/task.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/rbtdb_p.h"
#include "rbtdb_testutil.h"

namespace {

using namespace rbtdbtest;

constexpr int NAMES = 64;
constexpr int COMMITS = 300;

std::string owner(int i) {
    return "n" + std::to_string(i) + ".example.";
}
// The A record a version writes: the last octet's parity tells committed
// (even) from rolled-back (odd) values.
std::string value(int v) {
    return "10.0." + std::to_string(v / 256 % 256) + "." + std::to_string(v % 256);
}

// The A record at a name in a version, or "" when there is none.
std::string read(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name) {
    Name found;
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    dns_dbnode_t *node = nullptr;
    omu_result_t result = dns_db_find(db, name, ver, 1, 0, 0, &node, found.name, &rds, nullptr);
    std::string out;
    if (result == OMU_R_SUCCESS) {
        std::vector<std::string> recs = records(&rds);
        out = recs.size() == 1 ? recs[0] : "<" + std::to_string(recs.size()) + " records>";
    }
    if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
    if (node != nullptr) dns_db_detachnode(db, &node);
    return out;
}

// The same through the node: its set of one type in a version (the lookup
// answers use for additional data), "" when there is none.
std::string read_set(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name) {
    dns_dbnode_t *node = nullptr;
    if (dns_db_findnode(db, name, OMU_FALSE, &node) != OMU_R_SUCCESS) return "";
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    std::string out;
    if (dns_db_findrdataset(db, node, ver, 1, 0, 0, &rds, nullptr) == OMU_R_SUCCESS) {
        std::vector<std::string> recs = records(&rds);
        out = recs.size() == 1 ? recs[0] : "<" + std::to_string(recs.size()) + " records>";
    }
    if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
    dns_db_detachnode(db, &node);
    return out;
}

// Writers on several threads keep a pair of plain counters equal, each
// hold made by write(w, i, pair), which adds one to both and may count a
// pair it sees unequal; readers read the pair with read(pair) and must
// always see it equal and never falling. The sum at the end counts every
// write hold once.
struct Pair {
    long a = 0, b = 0;  // only under the write side
    std::atomic<long> bad{0};
};
template <class Write, class Read>
void pairs_hold(int writers, int readers, int holds, Write write, Read read) {
    Pair pair;
    std::atomic<bool> go{false};
    std::atomic<int> writers_left{writers};
    std::atomic<long> reads{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; w++) {
        threads.emplace_back([&, w] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < holds; i++) write(w, i, pair);
            writers_left--;
        });
    }
    for (int r = 0; r < readers; r++) {
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            long last = 0;
            do {
                auto [x, y] = read(pair);
                if (x != y || x < last) pair.bad++;
                last = x;
                reads++;
            } while (writers_left.load() > 0);
        });
    }
    go.store(true);
    for (auto &t : threads) t.join();
    EXPECT_EQ(pair.bad.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(pair.a, long(writers) * holds);
    EXPECT_EQ(pair.b, pair.a);
}

// A hold now and then long enough that readers and other writers outlast
// their spin and go to sleep.
void longhold(int i) {
    if (i % 64 == 0)
        for (int k = 0; k < 2000; k++) std::atomic_signal_fence(std::memory_order_seq_cst);
}

// The tree lock alone, with holds short enough that waiters mostly spin
// and long enough that some sleep; some write holds are handed down to a
// read hold.
TEST(RbtdbThreads, TreeLockSidesExcludeEachOther) {
    dns__rbtdb::treelock lock;
    pairs_hold(
        4, 6, 20000,
        [&](int w, int i, Pair &p) {
            bool tried = (i + w) % 5 == 0 && lock.trywrlock();
            if (!tried) lock.wrlock();
            p.a++;
            longhold(i);
            p.b++;
            if (i % 7 == 0) {
                lock.downgrade();
                if (p.a != p.b) p.bad++;
                lock.rdunlock();
            } else {
                lock.wrunlock();
            }
        },
        [&](Pair &p) {
            lock.rdlock();
            std::pair<long, long> seen{p.a, p.b};
            lock.rdunlock();
            return seen;
        });
}

// A bucket's shared and exclusive holds, the same way: readers arriving
// while a writer holds the bucket back off and wait for it.
TEST(RbtdbThreads, BucketHoldSidesExcludeEachOther) {
    Mem mem;
    Zone z(mem.mctx, "example.");
    auto *db = reinterpret_cast<dns__rbtdb::rbtdb *>(z.db);
    ASSERT_TRUE(db->shared_buckets);
    const unsigned int bucket = db->node_lock_count - 1;
    pairs_hold(
        2, 6, 20000,
        [&](int, int i, Pair &p) {
            dns__rbtdb::bucket_wrlock(db, bucket);
            p.a++;
            longhold(i);
            p.b++;
            dns__rbtdb::bucket_wrunlock(db, bucket);
        },
        [&](Pair &p) {
            dns__rbtdb::bucket_rdlock(db, bucket);
            long x = p.a;
            for (int k = 0; k < 50; k++) std::atomic_signal_fence(std::memory_order_seq_cst);
            std::pair<long, long> seen{x, p.b};
            dns__rbtdb::bucket_rdunlock(db, bucket);
            return seen;
        });
}

TEST(RbtdbThreads, ReadersOnAllCoresAndOneWriter) {
    Mem mem;
    Zone z(mem.mctx, "example.");
    std::vector<Name *> names;
    for (int i = 0; i < NAMES; i++) names.push_back(new Name(owner(i)));
    {
        dns_dbversion_t *ver = nullptr;
        ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
        for (int i = 0; i < NAMES; i++)
            ASSERT_EQ(put(z, mem.mctx, ver, owner(i), "A", 300, {value(0)}), OMU_R_SUCCESS);
        dns_db_closeversion(z.db, &ver, OMU_TRUE);
    }

    std::atomic<bool> done{false};
    std::atomic<int> started{0};
    std::atomic<long> failures{0};
    std::atomic<long> lookups{0};
    unsigned int nreaders = std::thread::hardware_concurrency();
    if (nreaders < 2) nreaders = 2;
    if (nreaders > 32) nreaders = 32;

    auto reader = [&](unsigned int seed) {
        started.fetch_add(1);
        unsigned int x = seed * 2654435761u + 1;
        // Keep reading until the writer is done, and at least a few rounds.
        for (int round = 0; round < 20 || !done.load(); round++) {
            dns_dbversion_t *ver = nullptr;
            dns_db_currentversion(z.db, &ver);
            x = x * 1103515245u + 12345u;
            int pair = static_cast<int>((x >> 8) % (NAMES / 2));
            std::string a = read(z.db, ver, names[2 * pair]->name);
            std::string b = read(z.db, ver, names[2 * pair + 1]->name);
            // A commit writes both names of a pair; a version shows both or neither.
            if (a != b) failures.fetch_add(1);
            // Rolled-back versions wrote odd values: never visible.
            if (a.empty() || a.find('.') == std::string::npos ||
                std::stoi(a.substr(a.rfind('.') + 1)) % 2 != 0)
                failures.fetch_add(1);
            // The version does not change under its reader, whichever way
            // it is read.
            if (read(z.db, ver, names[2 * pair]->name) != a) failures.fetch_add(1);
            if (read_set(z.db, ver, names[2 * pair + 1]->name) != a) failures.fetch_add(1);
            dns_dbnode_t *origin = nullptr;
            if (dns_db_getoriginnode(z.db, &origin) != OMU_R_SUCCESS)
                failures.fetch_add(1);
            else
                dns_db_detachnode(z.db, &origin);
            dns_db_closeversion(z.db, &ver, OMU_FALSE);
            // Without a version: whatever is current, never a rolled-back value.
            std::string c = read(z.db, nullptr, names[(x >> 4) % NAMES]->name);
            if (c.empty() || std::stoi(c.substr(c.rfind('.') + 1)) % 2 != 0) failures.fetch_add(1);
            lookups.fetch_add(4, std::memory_order_relaxed);
        }
    };

    // One more reader walks every node and its rdatasets, pausing between
    // nodes as callers must, while names come and go.
    std::atomic<long> walked{0};
    auto walker = [&]() {
        for (int round = 0; round < 3 || !done.load(); round++) {
            dns_dbiterator_t *it = nullptr;
            if (dns_db_createiterator(z.db, 0, &it) != OMU_R_SUCCESS) {
                failures.fetch_add(1);
                return;
            }
            for (omu_result_t r = dns_dbiterator_first(it); r == OMU_R_SUCCESS;
                 r = dns_dbiterator_next(it)) {
                dns_dbnode_t *node = nullptr;
                if (dns_dbiterator_current(it, &node, nullptr) != OMU_R_SUCCESS) break;
                if (dns_dbiterator_pause(it) != OMU_R_SUCCESS) failures.fetch_add(1);
                dns_rdatasetiter_t *rit = nullptr;
                if (dns_db_allrdatasets(z.db, node, nullptr, 0, &rit) == OMU_R_SUCCESS) {
                    for (omu_result_t q = dns_rdatasetiter_first(rit); q == OMU_R_SUCCESS;
                         q = dns_rdatasetiter_next(rit)) {
                        dns_rdataset_t rds;
                        dns_rdataset_init(&rds);
                        dns_rdatasetiter_current(rit, &rds);
                        if (dns_rdataset_count(&rds) == 0) failures.fetch_add(1);
                        dns_rdataset_disassociate(&rds);
                    }
                    dns_rdatasetiter_destroy(&rit);
                }
                dns_db_detachnode(z.db, &node);
                walked.fetch_add(1, std::memory_order_relaxed);
            }
            dns_dbiterator_destroy(&it);
        }
    };

    std::vector<std::thread> threads;
    for (unsigned int i = 0; i < nreaders; i++) threads.emplace_back(reader, i + 1);
    threads.emplace_back(walker);

    for (int k = 1; k <= COMMITS; k++) {
        dns_dbversion_t *ver = nullptr;
        ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
        int pair = k % (NAMES / 2);
        // Even values are committed, odd ones rolled back; encode k so that
        // the last octet's parity says which.
        int v = 2 * k + (k % 3 == 0 ? 1 : 0);
        for (int j = 0; j < 2; j++)
            ASSERT_EQ(put(z, mem.mctx, ver, owner(2 * pair + j), "A", 300, {value(v)}),
                      OMU_R_SUCCESS);
        // A name that comes, and one that goes (its node emptied and removed).
        ASSERT_EQ(
            put(z, mem.mctx, ver, "t" + std::to_string(k) + ".sub.example.", "TXT", 300, {"\"x\""}),
            OMU_R_SUCCESS);
        if (k > 4) {
            Name gone("t" + std::to_string(k - 4) + ".sub.example.");
            dns_dbnode_t *node = nullptr;
            if (dns_db_findnode(z.db, gone.name, OMU_FALSE, &node) == OMU_R_SUCCESS) {
                omu_result_t r = dns_db_deleterdataset(z.db, node, ver, 16, 0);
                EXPECT_TRUE(r == OMU_R_SUCCESS || r == DNS_R_UNCHANGED);
                dns_db_detachnode(z.db, &node);
            }
        }
        dns_db_closeversion(z.db, &ver, k % 3 == 0 ? OMU_FALSE : OMU_TRUE);
    }
    done.store(true);
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(lookups.load(), 0);
    EXPECT_GT(walked.load(), 0);
    EXPECT_EQ(started.load(), static_cast<int>(nreaders));
    for (Name *n : names) delete n;
}

// A walker that holds the tree between pauses, as an outgoing transfer
// does for the records of one message: it takes no node reference for
// the nodes of a run, so a writer that adds names (splitting nodes one
// level down) and empties and removes others while the walker is paused
// must find the walker's place intact. Every round sees each name that
// stays exactly once, in ascending order, and only names that exist.
TEST(RbtdbThreads, WalkerInRunsWhileNamesComeAndGo) {
    constexpr int STAY = 200;
    constexpr int ROUNDS_OF_CHANGES = 400;
    Mem mem;
    Zone z(mem.mctx, "example.");
    {
        dns_dbversion_t *ver = nullptr;
        ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
        for (int i = 0; i < STAY; i++)
            ASSERT_EQ(put(z, mem.mctx, ver, "s" + std::to_string(i) + ".example.", "A", 300,
                          {value(2 * i)}),
                      OMU_R_SUCCESS);
        dns_db_closeversion(z.db, &ver, OMU_TRUE);
    }
    std::atomic<bool> done{false};
    std::atomic<long> failures{0};
    std::atomic<long> rounds{0};

    auto walker = [&](unsigned int run) {
        for (int round = 0; round < 3 || !done.load(); round++) {
            dns_dbiterator_t *it = nullptr;
            if (dns_db_createiterator(z.db, 0, &it) != OMU_R_SUCCESS) {
                failures.fetch_add(1);
                return;
            }
            std::vector<int> seen(STAY, 0);
            dns_fixedname_t prevf, curf;
            dns_name_t *prev = dns_fixedname_initname(&prevf);
            dns_name_t *cur = dns_fixedname_initname(&curf);
            bool first = true;
            unsigned int n = 0;
            omu_result_t r;
            for (r = dns_dbiterator_first(it); r == OMU_R_SUCCESS; r = dns_dbiterator_next(it)) {
                dns_dbnode_t *node = nullptr;
                if (dns_dbiterator_current(it, &node, cur) != OMU_R_SUCCESS) {
                    failures.fetch_add(1);
                    break;
                }
                if (!first && dns_name_compare(prev, cur) >= 0) failures.fetch_add(1);
                first = false;
                if (dns_name_copy(cur, prev, nullptr) != OMU_R_SUCCESS) failures.fetch_add(1);
                std::string t = text(cur);
                size_t dot = t.find('.');
                if (t[0] == 's' && dot > 1 && t.substr(dot) == ".example." &&
                    t.find_first_not_of("0123456789", 1) == dot) {
                    int i = std::stoi(t.substr(1, dot - 1));
                    if (i < STAY) seen[i]++;
                }
                dns_db_detachnode(z.db, &node);
                if (++n % run == 0 && dns_dbiterator_pause(it) != OMU_R_SUCCESS)
                    failures.fetch_add(1);
            }
            if (r != OMU_R_NOMORE) failures.fetch_add(1);
            for (int c : seen)
                if (c != 1) failures.fetch_add(1);
            dns_dbiterator_destroy(&it);
            rounds.fetch_add(1);
        }
    };
    // Runs of several lengths: a pause after each node, after a few, and
    // a walk that never pauses (it holds the writer off for its round).
    std::vector<std::thread> threads;
    for (unsigned int run : {1u, 7u, 64u, 100000u}) threads.emplace_back(walker, run);

    for (int k = 1; k <= ROUNDS_OF_CHANGES; k++) {
        dns_dbversion_t *ver = nullptr;
        ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
        // Below a name that stays (its node splits), and beside them.
        std::string below = "x" + std::to_string(k) + ".s" + std::to_string(k % STAY) + ".example.";
        std::string beside = "s" + std::to_string(k % STAY) + "t" + std::to_string(k) + ".example.";
        ASSERT_EQ(put(z, mem.mctx, ver, below, "TXT", 300, {"\"x\""}), OMU_R_SUCCESS);
        ASSERT_EQ(put(z, mem.mctx, ver, beside, "TXT", 300, {"\"y\""}), OMU_R_SUCCESS);
        if (k > 3) {
            for (const std::string &gone :
                 {"x" + std::to_string(k - 3) + ".s" + std::to_string((k - 3) % STAY) + ".example.",
                  "s" + std::to_string((k - 3) % STAY) + "t" + std::to_string(k - 3) +
                      ".example."}) {
                Name g(gone);
                dns_dbnode_t *node = nullptr;
                if (dns_db_findnode(z.db, g.name, OMU_FALSE, &node) == OMU_R_SUCCESS) {
                    omu_result_t r = dns_db_deleterdataset(z.db, node, ver, 16, 0);
                    EXPECT_TRUE(r == OMU_R_SUCCESS || r == DNS_R_UNCHANGED);
                    dns_db_detachnode(z.db, &node);
                }
            }
        }
        dns_db_closeversion(z.db, &ver, OMU_TRUE);
    }
    done.store(true);
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GE(rounds.load(), 12);
}

// Waits, without sleeping, for an event the database's task runs.
struct Signal {
    std::mutex m;
    std::condition_variable cv;
    bool fired = false;
    static void action(omu_task_t *, omu_event_t *event) {
        auto *self = static_cast<Signal *>(event->ev_arg);
        omu_event_free(&event);
        std::lock_guard<std::mutex> g(self->m);
        self->fired = true;
        self->cv.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return fired; });
        fired = false;
    }
};

// With a task, emptied names alone on their level are pruned by events,
// and a released database with more nodes than one step destroys is freed
// over several steps of its task; both complete, and nothing is left.
TEST(RbtdbThreads, TaskPrunesAndFreesInSteps) {
    Mem mem;
    omu_taskmgr_t *mgr = nullptr;
    ASSERT_EQ(omu_taskmgr_create(mem.mctx, 2, 0, &mgr), OMU_R_SUCCESS);
    omu_task_t *task = nullptr;
    ASSERT_EQ(omu_task_create(mgr, 0, &task), OMU_R_SUCCESS);
    {
        Mem own;
        Zone z(own.mctx, "example.");
        dns_db_settask(z.db, task);
        dns_dbversion_t *ver = nullptr;
        ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
        for (int i = 0; i < 1500; i++)
            ASSERT_EQ(put(z, own.mctx, ver, "h" + std::to_string(i) + ".example.", "A", 300,
                          {"192.0.2.1"}),
                      OMU_R_SUCCESS);
        ASSERT_EQ(put(z, own.mctx, ver, "lonely.deep.down.example.", "A", 300, {"192.0.2.2"}),
                  OMU_R_SUCCESS);
        dns_db_closeversion(z.db, &ver, OMU_TRUE);
        unsigned int before = dns_db_nodecount(z.db);

        ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
        Name lonely("lonely.deep.down.example.");
        dns_dbnode_t *node = nullptr;
        ASSERT_EQ(dns_db_findnode(z.db, lonely.name, OMU_FALSE, &node), OMU_R_SUCCESS);
        EXPECT_EQ(dns_db_deleterdataset(z.db, node, ver, 1, 0), OMU_R_SUCCESS);
        dns_db_detachnode(z.db, &node);
        dns_db_closeversion(z.db, &ver, OMU_TRUE);

        // The task runs events in order: once this one ran, the cleanup and
        // pruning sent before it are done.
        Signal sig;
        for (int round = 0; round < 3; round++) {
            omu_event_t *ev = omu_event_allocate(mem.mctx, nullptr, OMU_EVENTCLASS_APP + 1,
                                                 Signal::action, &sig, sizeof(omu_event_t));
            ASSERT_NE(ev, nullptr);
            omu_task_send(task, &ev);
            sig.wait();
        }
        EXPECT_LT(dns_db_nodecount(z.db), before);
        omu_result_t result;
        Name found;
        result =
            dns_db_find(z.db, lonely.name, nullptr, 1, 0, 0, nullptr, found.name, nullptr, nullptr);
        EXPECT_EQ(result, DNS_R_NXDOMAIN);

        // Release: told through the destroy notification.
        omu_event_t *gone = omu_event_allocate(mem.mctx, nullptr, OMU_EVENTCLASS_APP + 2,
                                               Signal::action, &sig, sizeof(omu_event_t));
        ASSERT_NE(gone, nullptr);
        ASSERT_EQ(dns_db_ondestroy(z.db, task, &gone), OMU_R_SUCCESS);
        dns_db_detach(&z.db);
        sig.wait();
        EXPECT_EQ(omu_mem_inuse(own.mctx), 0u);
    }
    omu_task_detach(&task);
    omu_taskmgr_destroy(&mgr);
}

}  // namespace

// Referrals and glue read while a writer replaces delegations and their
// glue, and takes cuts away and back: the lookup holds no reference on the
// cut's node unless it hands the node out, so what it hands over must stay
// a snapshot of the version read. Each NS set names two servers written in
// one commit (`a<k>` and `b<k>` for commit k, never a rolled-back k), and
// the glue of the first is found in the same version with commit k's
// address.
TEST(RbtdbThreads, ReferralsWhileCutsChange) {
    constexpr int CUTS = 8;
    Mem mem;
    Zone z(mem.mctx, "example.");
    auto cut = [](int c) { return "d" + std::to_string(c) + ".example."; };
    auto server = [&](char which, int k, int c) {
        return std::string(1, which) + std::to_string(k) + "." + cut(c);
    };
    auto delegate = [&](dns_dbversion_t *ver, int c, int k) {
        ASSERT_EQ(put(z, mem.mctx, ver, cut(c), "NS", 300, {server('a', k, c), server('b', k, c)}),
                  OMU_R_SUCCESS);
        ASSERT_EQ(put(z, mem.mctx, ver, server('a', k, c), "A", 300, {value(k)}), OMU_R_SUCCESS);
        ASSERT_EQ(put(z, mem.mctx, ver, server('b', k, c), "A", 300, {value(k)}), OMU_R_SUCCESS);
    };
    auto drop = [&](dns_dbversion_t *ver, const std::string &owner, dns_rdatatype_t type) {
        Name n(owner);
        dns_dbnode_t *node = nullptr;
        if (dns_db_findnode(z.db, n.name, OMU_FALSE, &node) != OMU_R_SUCCESS) return;
        omu_result_t r = dns_db_deleterdataset(z.db, node, ver, type, 0);
        EXPECT_TRUE(r == OMU_R_SUCCESS || r == DNS_R_UNCHANGED);
        dns_db_detachnode(z.db, &node);
    };
    std::vector<int> live(CUTS, 0);  // the commit each cut's NS set is from
    {
        dns_dbversion_t *ver = nullptr;
        ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
        ASSERT_EQ(put(z, mem.mctx, ver, "example.", "NS", 300, {"ns.example."}), OMU_R_SUCCESS);
        ASSERT_EQ(put(z, mem.mctx, ver, "ns.example.", "A", 300, {value(0)}), OMU_R_SUCCESS);
        for (int c = 0; c < CUTS; c++) delegate(ver, c, 0);
        dns_db_closeversion(z.db, &ver, OMU_TRUE);
    }

    std::atomic<bool> done{false};
    std::atomic<long> failures{0}, referrals{0}, glues{0};
    std::vector<Name *> queries, cuts;
    for (int c = 0; c < CUTS; c++) {
        queries.push_back(new Name("www." + cut(c)));
        cuts.push_back(new Name(cut(c)));
    }
    unsigned int nreaders = std::thread::hardware_concurrency();
    if (nreaders < 2) nreaders = 2;
    if (nreaders > 16) nreaders = 16;

    auto reader = [&](unsigned int seed) {
        unsigned int x = seed * 2654435761u + 1;
        for (int round = 0; round < 50 || !done.load(); round++) {
            x = x * 1103515245u + 12345u;
            int c = static_cast<int>((x >> 8) % CUTS);
            bool want_node = (x >> 4) & 1;
            bool with_version = (x >> 5) & 1;
            dns_dbversion_t *ver = nullptr;
            if (with_version) dns_db_currentversion(z.db, &ver);
            Name found;
            dns_rdataset_t ns;
            dns_rdataset_init(&ns);
            dns_dbnode_t *node = nullptr;
            omu_result_t r = dns_db_find(z.db, queries[c]->name, ver, 1, 0, 0,
                                         want_node ? &node : nullptr, found.name, &ns, nullptr);
            if (r == DNS_R_DELEGATION) {
                referrals.fetch_add(1, std::memory_order_relaxed);
                if (!dns_name_equal(found.name, cuts[c]->name)) failures.fetch_add(1);
                if (want_node && node == nullptr) failures.fetch_add(1);
                std::vector<std::string> recs = records(&ns);
                int k = -1;
                if (recs.size() == 2 && recs[0].size() > 1) k = std::atoi(recs[0].c_str() + 1);
                std::vector<std::string> want = {server('a', k, c), server('b', k, c)};
                std::sort(recs.begin(), recs.end());
                if (k < 0 || (k % 3 == 0 && k != 0) || recs != want) failures.fetch_add(1);
                if (k >= 0 && ver != nullptr) {
                    // The glue of the set's first server, in the same version.
                    Name target(server('a', k, c));
                    Name gfound;
                    dns_rdataset_t glue;
                    dns_rdataset_init(&glue);
                    omu_result_t g = dns_db_find(z.db, target.name, ver, 1, DNS_DBFIND_ALLOWGLUE,
                                                 0, nullptr, gfound.name, &glue, nullptr);
                    std::vector<std::string> addr;
                    if (g == DNS_R_GLUE) addr = records(&glue);
                    if (g != DNS_R_GLUE || addr != std::vector<std::string>{value(k)})
                        failures.fetch_add(1);
                    glues.fetch_add(1, std::memory_order_relaxed);
                    if (dns_rdataset_isassociated(&glue)) dns_rdataset_disassociate(&glue);
                }
            } else if (r != DNS_R_NXDOMAIN) {
                // A cut that is away leaves nothing at or below its name.
                failures.fetch_add(1);
            }
            if (dns_rdataset_isassociated(&ns)) dns_rdataset_disassociate(&ns);
            if (node != nullptr) dns_db_detachnode(z.db, &node);
            if (ver != nullptr) dns_db_closeversion(z.db, &ver, OMU_FALSE);
        }
    };
    std::vector<std::thread> threads;
    for (unsigned int i = 0; i < nreaders; i++) threads.emplace_back(reader, i + 1);

    for (int k = 1; k <= COMMITS; k++) {
        dns_dbversion_t *ver = nullptr;
        ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
        int c = k % CUTS;
        bool commit = k % 3 != 0;
        // Every other pass over the cuts takes them away (set and glue);
        // the next one brings them back.
        int old = live[c];
        if (old >= 0) {
            drop(ver, server('a', old, c), 1);
            drop(ver, server('b', old, c), 1);
        }
        if ((k / CUTS) % 2 == 1) {
            drop(ver, cut(c), 2);
            if (commit) live[c] = -1;
        } else {
            drop(ver, cut(c), 2);
            delegate(ver, c, k);
            if (commit) live[c] = k;
        }
        dns_db_closeversion(z.db, &ver, commit ? OMU_TRUE : OMU_FALSE);
    }
    done.store(true);
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(referrals.load(), 0);
    EXPECT_GT(glues.load(), 0);
    for (Name *n : queries) delete n;
    for (Name *n : cuts) delete n;
}
