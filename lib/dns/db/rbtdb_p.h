// The insides of the tree database shared by its source files: the
// database, bucket, version, change-record and header structures, the tree
// lock, and the internal operations one file offers the others (node
// references and cleaning, header release, association with rdatasets).
#pragma once

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/name.h>
#include <dns/rbt.h>
#include <dns/rbtdb.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/stats.h>
#include <omu/event.h>
#include <omu/heap.h>
#include <omu/list.h>
#include <omu/mem.h>
#include <omu/mutex.h>
#include <omu/rwlock.h>
#include <omu/task.h>
#include <omu/util.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace dns__rbtdb {

// Version serials are 64 bits wide in both builds; the 32-bit build stops
// at the 32-bit limit (a counter that would wrap is a fatal check).
typedef omu_uint64_t serial_t;

// Type key: the record type in the low 16 bits, the covered type above.
typedef omu_uint32_t rdatatype_t;
constexpr rdatatype_t typekey(dns_rdatatype_t base, dns_rdatatype_t ext) {
    return (static_cast<rdatatype_t>(ext) << 16) | base;
}
constexpr dns_rdatatype_t keybase(rdatatype_t t) {
    return static_cast<dns_rdatatype_t>(t & 0xFFFF);
}
constexpr dns_rdatatype_t keyext(rdatatype_t t) {
    return static_cast<dns_rdatatype_t>(t >> 16);
}
constexpr rdatatype_t sigkey(dns_rdatatype_t covered) {
    return typekey(46, covered);
}

inline constexpr rdatatype_t KEY_NS = 2, KEY_CNAME = 5, KEY_SIG = 24, KEY_KEY = 25, KEY_DNAME = 39,
                             KEY_RRSIG = 46, KEY_NSEC = 47, KEY_DNSKEY = 48, KEY_NSEC3 = 50,
                             KEY_NSEC3PARAM = 51, KEY_ANY = 255;
inline constexpr rdatatype_t KEY_SIGCNAME = sigkey(5), KEY_SIGDNAME = sigkey(39),
                             KEY_SIGNSEC = sigkey(47), KEY_SIGNSEC3 = sigkey(50);
inline constexpr rdatatype_t KEY_NXDOMAIN = typekey(0, 255);

// Header attribute bits.
inline constexpr omu_uint16_t HEADER_ATTR_NONEXISTENT = 0x0001;  // deletion marker
inline constexpr omu_uint16_t HEADER_ATTR_STALE = 0x0002;        // cache: replaced or expired
inline constexpr omu_uint16_t HEADER_ATTR_IGNORE = 0x0004;       // written by a rolled-back version
inline constexpr omu_uint16_t HEADER_ATTR_RETAIN = 0x0008;       // cache: spared by forced expiry
inline constexpr omu_uint16_t HEADER_ATTR_NXDOMAIN = 0x0010;     // cache: nonexistent name
inline constexpr omu_uint16_t HEADER_ATTR_RESIGN = 0x0020;       // zone: in the re-sign heap
inline constexpr omu_uint16_t HEADER_ATTR_STATCOUNT = 0x0040;    // counted in rrsetstats
inline constexpr omu_uint16_t HEADER_ATTR_OPTOUT = 0x0080;       // cache: opt-out proof
inline constexpr omu_uint16_t HEADER_ATTR_RETIRED = 0x0100;      // off its node, awaiting reclaim
// Carved with its slab from a load block (see setblock): its bytes go with
// the database, never back to the memory context on their own. A slab made
// from it by a byte copy of the header (a merge, a subtraction) is a block
// of its own and must drop the bit.
inline constexpr omu_uint16_t HEADER_ATTR_CARVED = 0x0200;

// Database state bits.
inline constexpr unsigned int RBTDB_STATE_LOADED = 0x01;
inline constexpr unsigned int RBTDB_STATE_LOADING = 0x02;

// Security state of a version.
typedef enum {
    dns_db_insecure = 0,
    dns_db_partial = 1,
    dns_db_secure = 2,
} dns_db_secure_t;

// Event types of the background work.
inline constexpr omu_eventtype_t DNS_EVENT_RBTPRUNE = 0x40029;
inline constexpr omu_eventtype_t DNS_EVENT_RBTDEADNODES = 0x4001f;
inline constexpr omu_eventtype_t DNS_EVENT_FREESTORAGE = 0x40024;

// Bucket counts. Writers hold a bucket exclusively while they change its
// nodes, and wait for its shared holders first, so with few buckets a
// writer stalls lookups of unrelated names. Zones therefore get about four
// buckets per hardware thread (a prime, at least 7 and below the 1024 a
// node's locknum can name).
inline constexpr unsigned int ZONE_NODE_LOCK_COUNT_MIN = 7;
unsigned int zone_node_lock_count();

// A proof attached to a cache header.
struct noqname {
    dns_name_t name;        // owner of the proof (owned copy)
    unsigned char *neg;     // bare slab of the NSEC or NSEC3 rdataset
    unsigned char *negsig;  // bare slab of its RRSIG rdataset
    dns_rdatatype_t type;   // NSEC or NSEC3
};

// One additional-cache slot per record.
struct acachectl {
    void *entry;  // additional-cache entry, or null
    void *cbarg;  // its callback argument, or null
};

// One stored rdataset version; its slab follows it in the same block
// (none for a NONEXISTENT marker). Every field except `count` is guarded
// by the bucket lock of `node`. Taken off its node, a header is retired
// (HEADER_ATTR_RETIRED, its `link` on a reclaim list) and freed only when
// no rdataset handed out over it can remain.
struct rdatasetheader {
    // What a lookup never reads comes first; what it reads lies together
    // at the end, right before the slab it reads too. A cache hit reads
    // the 48 bytes from `rdh_ttl` on and the slab's first two: one line
    // for two of the eight places an 8-byte aligned block can start at,
    // two for the others (with `serial` and `down` among them it read 58
    // bytes, one line for one place of eight). A zone hit reads `serial`
    // too, right before them. `down` is followed only past a version
    // that the reader does not see, rarely on a hit.
    acachectl *additional_auth;     // additional-cache slots (authority), or null
    acachectl *additional_glue;     // additional-cache slots (glue), or null
    dns_rbtnode_t *node;            // the owning node
    OMU_LINK(rdatasetheader) link;  // cache LRU list, or a writer's resigned_list
    unsigned int heap_index;        // place in the bucket heap; 0 when not in it
    omu_stdtime_t resign;           // zone: re-sign time (read with HEADER_ATTR_RESIGN only)
    rdatasetheader *down;           // next older version of the same type

    serial_t serial;          // the version that wrote it (1 in a cache)
    dns_ttl_t rdh_ttl;        // zone: the TTL; cache: absolute expiry time
    rdatatype_t type;         // type key
    omu_uint16_t attributes;  // HEADER_ATTR_* bits
    dns_trust_t trust;        // trust of the data
    omu_stdtime_t last_used;  // cache: last use
    // First rotation start of the set, set when it is stored; readers add
    // their own per-thread step (see associate_rdataset) and never write it.
    std::atomic<omu_uint32_t> count;
    noqname *noqname_;     // cache: no-such-name proof, or null
    noqname *closest;      // cache: closest-encloser proof, or null
    rdatasetheader *next;  // chain top: next chain's top; below: its successor
};
typedef OMU_LIST(rdatasetheader) headerlist_t;

// A block that a large zone load carves headers with their slabs from, one
// after the other: one get (and one fill) of the memory context for some
// thousands of sets instead of one each, and for the tear-down one put
// instead of one a set. The blocks go when the database goes, after its
// trees (every header in them is dead by then).
struct setblock {
    setblock *next;  // the block made before it
    size_t size;     // bytes of the block, this header included
};

inline unsigned char *header_slab(rdatasetheader *h) {
    return reinterpret_cast<unsigned char *>(h + 1);
}
inline rdatasetheader *slab_header(void *slab) {
    return reinterpret_cast<rdatasetheader *>(slab) - 1;
}

// One record of a version's change list.
struct changed {
    dns_rbtnode_t *node;  // the changed node (one reference held)
    bool dirty;           // an older version of some rdataset was superseded
    OMU_LINK(changed) link;
};
typedef OMU_LIST(changed) changedlist_t;

struct version {
    serial_t serial;  // headers written in it carry this
    std::atomic<omu_uint32_t> references;
    // Counted in the database's cells (refcells) as well: only the
    // current version, set and cleared under the gate's write side.
    std::atomic<bool> percell{false};
    bool writer;                 // the open writer version
    bool commit_ok;              // false once a change record could not be made
    changedlist_t changed_list;  // guarded by the database lock
    headerlist_t resigned_list;  // headers taken out of the re-sign heap
    OMU_LINK(version) link;      // place in open_versions
    dns_db_secure_t secure;
    bool havensec3;  // the origin has a usable NSEC3PARAM
    dns_hash_t hash;
    omu_uint8_t flags;
    omu_uint16_t iterations;
    omu_uint8_t salt_length;
    unsigned char salt[255];
};
typedef OMU_LIST(version) versionlist_t;
typedef OMU_LIST(dns_rbtnode_t) nodelist_t;

// Reader slots of the tree lock and the bucket locks.
inline constexpr unsigned int READER_SLOTS = 16;
// The reader slot of the calling thread, the same for every lock. A
// thread claims the lowest free slot and gives it back when it ends, so
// that up to READER_SLOTS live threads never share one (threads of a pool
// that is rebuilt would otherwise pile onto the same slots); beyond that,
// slots are shared round-robin. Only the line of a slot is written by its
// readers; sharing one costs speed, never correctness.
class reader_slot_claim {
   public:
    reader_slot_claim() {
        omu_uint32_t used = in_use().load(std::memory_order_relaxed);
        for (;;) {
            omu_uint32_t free = ~used & ((omu_uint32_t(1) << READER_SLOTS) - 1);
            if (free == 0) {
                static std::atomic<unsigned int> next{0};
                slot = next.fetch_add(1, std::memory_order_relaxed) % READER_SLOTS;
                owned = false;
                return;
            }
            unsigned int s = static_cast<unsigned int>(__builtin_ctz(free));
            if (in_use().compare_exchange_weak(used, used | (omu_uint32_t(1) << s),
                                               std::memory_order_relaxed)) {
                slot = s;
                owned = true;
                return;
            }
        }
    }
    ~reader_slot_claim() {
        if (owned) in_use().fetch_and(~(omu_uint32_t(1) << slot), std::memory_order_relaxed);
    }
    reader_slot_claim(const reader_slot_claim &) = delete;
    reader_slot_claim &operator=(const reader_slot_claim &) = delete;
    unsigned int slot = 0;

   private:
    static std::atomic<omu_uint32_t> &in_use() {
        static std::atomic<omu_uint32_t> mask{0};
        return mask;
    }
    bool owned = false;
};
inline unsigned int reader_slot() {
    thread_local reader_slot_claim mine;
    return mine.slot;
}

// The tree lock. Its read side is taken by every lookup on every core, so
// readers announce themselves in one of several counters, each on its own
// cache line, picked by thread: a read hold writes only that line, and
// readers on different cores never pull one line back and forth. A writer
// raises the writer flag (new readers then back off and wait) and waits for
// every counter to drain. Writers are serialised by a mutex.
//
// Holds on either side are short (a lookup, or a cache adding one name),
// so a waiter first spins a bounded while before it sleeps, and each side
// wakes the other only when somebody has said it sleeps: a cache that adds
// a new name for every answer would otherwise make a wake-up system call
// at every release while lookups run beside it.
class treelock {
   public:
    static constexpr unsigned int SLOTS = READER_SLOTS;

    void rdlock() {
        slot &s = slots_[myslot()];
        for (;;) {
            s.readers.fetch_add(1, std::memory_order_seq_cst);
            if (writer_.load(std::memory_order_seq_cst) == 0) return;
            release(s);
            wait_writer();
        }
    }
    void rdunlock() { release(slots_[myslot()]); }

    void wrlock() {
        if (!wmutex_.try_lock() && !spin_until([this] { return wmutex_.try_lock(); }))
            wmutex_.lock();
        writer_.store(1, std::memory_order_seq_cst);
        for (slot &s : slots_) {
            if (s.readers.load(std::memory_order_seq_cst) == 0) continue;
            spin_until([&s] { return s.readers.load(std::memory_order_seq_cst) == 0; });
            omu_uint32_t v;
            while ((v = s.readers.load(std::memory_order_seq_cst)) != 0) {
                // Said before the count is read again: a reader that leaves
                // after that read sees it and wakes us.
                wsleeps_.store(1, std::memory_order_seq_cst);
                if ((v = s.readers.load(std::memory_order_seq_cst)) == 0) break;
                s.readers.wait(v, std::memory_order_seq_cst);
            }
        }
        wsleeps_.store(0, std::memory_order_relaxed);
    }
    void wrunlock() {
        writer_.store(0, std::memory_order_seq_cst);
        if (rsleepers_.load(std::memory_order_seq_cst) != 0) writer_.notify_all();
        wmutex_.unlock();
    }
    // Write hold without waiting: true on success.
    bool trywrlock() {
        if (!wmutex_.try_lock()) return false;
        writer_.store(1, std::memory_order_seq_cst);
        if (sum() == 0) return true;
        wrunlock();
        return false;
    }
    // Read hold to write hold when the caller is the only reader.
    bool tryupgrade() {
        if (!wmutex_.try_lock()) return false;
        writer_.store(1, std::memory_order_seq_cst);
        if (sum() == 1) {
            slots_[myslot()].readers.fetch_sub(1, std::memory_order_seq_cst);
            return true;
        }
        wrunlock();
        return false;
    }
    void downgrade() {
        slots_[myslot()].readers.fetch_add(1, std::memory_order_seq_cst);
        wrunlock();
    }
    void lock(omu_rwlocktype_t t) { t == omu_rwlocktype_write ? wrlock() : rdlock(); }
    void unlock(omu_rwlocktype_t t) { t == omu_rwlocktype_write ? wrunlock() : rdunlock(); }

   private:
    // Spun for at most this long before sleeping: longer than most holds,
    // far shorter than a sleep and its wake-up. Bounded by the clock, not a
    // count of pauses, whose cost differs a hundredfold between machines
    // (under some hypervisors each one exits to the host).
    static constexpr std::chrono::nanoseconds SPIN_FOR{2000};
    struct alignas(64) slot {
        std::atomic<omu_uint32_t> readers{0};
    };
    static unsigned int myslot() { return reader_slot(); }
    // True as soon as done() holds, false when the spin's time ran out.
    template <typename F>
    static bool spin_until(F done) {
        auto until = std::chrono::steady_clock::now() + SPIN_FOR;
        do {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#elif defined(__aarch64__)
            __asm__ __volatile__("yield");
#endif
            if (done()) return true;
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }
    void release(slot &s) {
        if (s.readers.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
            writer_.load(std::memory_order_seq_cst) != 0 &&
            wsleeps_.load(std::memory_order_seq_cst) != 0)
            s.readers.notify_all();
    }
    // A reader backed off: wait until no writer holds or wants the lock.
    void wait_writer() {
        if (spin_until([this] { return writer_.load(std::memory_order_seq_cst) == 0; })) return;
        // Counted before the flag is read again: a writer that lets go
        // after that read sees the count and wakes us.
        rsleepers_.fetch_add(1, std::memory_order_seq_cst);
        writer_.wait(1, std::memory_order_seq_cst);
        rsleepers_.fetch_sub(1, std::memory_order_seq_cst);
    }
    omu_uint32_t sum() {
        omu_uint32_t n = 0;
        for (slot &s : slots_) n += s.readers.load(std::memory_order_seq_cst);
        return n;
    }
    slot slots_[SLOTS];
    alignas(64) std::atomic<omu_uint32_t> writer_{0};
    std::atomic<omu_uint32_t> wsleeps_{0};    // the writer sleeps on a reader count
    std::atomic<omu_uint32_t> rsleepers_{0};  // readers asleep on the writer flag
    std::mutex wmutex_;
};

// The per-thread counts of a database's references and of its current
// version's. A database that an owner holds for good (a zone that serves
// it) and the version that is current are referenced and released by
// every query on every worker: one count would be a line they all write.
// Instead, while the owner's reference (the database's own, for its
// current version) keeps the one count above 0, each thread adds and
// takes in a cell of its own line. A cell is read and counted under the
// read side of refs_gate(), which writes only a line of the calling
// thread's own; the mode of each count changes only under its write side,
// where the cells' sum is folded into the one count, so a release after
// that sees the count reach 0 as before. A cell may go below 0: a
// reference taken on one thread is often released on another.
//
// The gate is one for every database and lives for the process: a
// release holds it while its count may reach 0 and the database go, so
// it must not live in the database.
struct refcells {
    struct alignas(64) slot {
        std::atomic<omu_int64_t> dbrefs{0};   // this thread's share of the database's count
        std::atomic<omu_int64_t> verrefs{0};  // its share of the current version's
    };
    slot slots[READER_SLOTS];

    slot &mine() { return slots[reader_slot()]; }
    // Under the write side (or with no reader left): the sum of one kind
    // of cell, each set back to 0.
    omu_int64_t take(std::atomic<omu_int64_t> slot::*cell) {
        omu_int64_t sum = 0;
        for (slot &s : slots) sum += (s.*cell).exchange(0, std::memory_order_acquire);
        return sum;
    }
};
treelock &refs_gate();

// One node-lock bucket, a reader-writer lock built like the tree lock:
// lookups that only read headers and take pins or node references hold it
// shared, everything that changes headers, lists or the dead-node list
// holds it exclusively. A shared hold writes nothing on this line: the
// reader counts live in the database's slot table (see bucketslot), so
// readers of a hot bucket on different cores do not pull a lock line back
// and forth. The write side is a mutex and a flag here.
struct alignas(64) nodelock {
    std::mutex wmutex;                    // serialises the exclusive holds
    std::atomic<omu_uint32_t> writer{0};  // an exclusive hold is wanted or held
    bool exiting = false;  // set when the last external reference went; under the exclusive hold
};

// One thread slot's share of one bucket: its shared holds and its part of
// the count of the bucket's referenced nodes. A slot's entries for all
// buckets lie side by side, so one thread's shared holds and counts write
// only its own row of lines. The bucket's count of nodes with references
// > 0 is the sum over the slots (exact under the exclusive hold only): a
// node first referenced through one slot may be released through another.
struct bucketslot {
    std::atomic<omu_uint32_t> readers{0};
    std::atomic<omu_int32_t> refs{0};
};

// Deferred reclamation. An rdataset handed out by the database holds no
// node reference: it holds a pin, one count in the calling thread's own
// line of `slots`, taken in the parity of the current epoch. A header or
// node taken off the tree is not freed but retired into the list of the
// epoch it was retired in; it is freed once the epoch has moved on twice,
// and the epoch moves from e to e + 1 only when no pin of parity e - 1
// remains. So a reader that saw an object keeps it alive until it lets go
// of its pin, whatever the writers do meanwhile, and readers write no line
// that another core writes. Reclamation is opportunistic (writers after a
// retire, the last reader of an old epoch on its way out) and never waits;
// the database's release frees whatever is left.
//
// Pins outlive the database's own references (an rdataset may be held
// after the last detach), so the release of the database goes through
// `drain`: the releasing thread marks every pin count with DRAINING and
// moves the counts it found into `drain`; a pin dropped after the mark
// takes one from `drain`, and whoever takes it to 0 frees the database.
struct reclaimer {
    static constexpr omu_uint64_t DRAINING = omu_uint64_t(1) << 63;
    struct alignas(64) slot {
        std::atomic<omu_uint64_t> pins[2]{};  // pins taken in epochs of each parity
    };
    slot slots[READER_SLOTS];
    // Read by every pin; written when the epoch moves and when objects
    // are retired, far less often than it is read.
    alignas(64) std::atomic<omu_uint64_t> epoch{2};
    std::atomic<bool> pending{false};     // some object waits in a list
    std::atomic<bool> draining{false};    // the database is being released
    alignas(64) std::mutex lock;          // guards the lists and the epoch's moves
    headerlist_t headers[2];              // retired headers (through `link`), by parity
    nodelist_t nodes[2];                  // retired nodes (through `deadlink`), by parity
    std::atomic<size_t> held{0};          // bytes retired and not yet freed
    size_t held_peak = 0;                 // the most `held` reached (under lock)
    size_t report_at = size_t(16) << 20;  // `held` logged when it reaches this
    std::atomic<omu_uint64_t> drain{0};
};

// A pin as an rdataset carries it: bit 0 the parity, bits 1-4 the slot,
// bit 5 set. It lives in the upper half of the rdataset's privateuint4,
// whose lower half is the record cursor.
inline constexpr unsigned int PIN_SHIFT = 16;
inline constexpr unsigned int PIN_MARK = 0x20;
inline constexpr unsigned int CURSOR_MASK = 0xFFFF;

struct rbtdb {
    dns_db_t common;
    void *self_block;    // the memory-context block the object was placed in
    omu_mutex_t lock;    // database lock: serials, versions, change lists
    treelock tree_lock;  // shape of the three trees
    unsigned int node_lock_count;
    nodelock *node_locks;
    void *node_locks_block;  // the allocation the aligned locks lie in
    // READER_SLOTS rows of `bucket_stride` entries (node_lock_count
    // rounded up to whole cache lines), the row of each slot line-aligned.
    bucketslot *bucket_slots;
    unsigned int bucket_stride;
    void *bucket_slots_block;  // the allocation the aligned table lies in
    // Lookups take shared bucket holds (set for zones and caches alike;
    // without it every hold would be exclusive, a plain mutex).
    bool shared_buckets;
    dns_rbtnode_t *origin_node;
    dns_stats_t *rrsetstats;
    unsigned int active;  // buckets not yet drained after the last detach
    // The count of external references; while `refs_percell` it holds an
    // owner's and the rest are spread over `cells`.
    std::atomic<omu_uint32_t> references;
    std::atomic<bool> refs_percell{false};
    unsigned int refs_owners = 0;  // owners that mounted it (under the gate's write side)
    unsigned int attributes;  // RBTDB_STATE_*
    serial_t current_serial;
    serial_t least_serial;
    serial_t next_serial;
    // The committed version new readers get. Lookups without a version
    // read it under the tree lock without taking a reference: a commit
    // waits for those readers (one pass of the tree write lock) before it
    // cleans or frees what they might still be reading.
    std::atomic<version *> current_version;
    // The per-thread counts (see refcells). currentversion loads
    // current_version and counts its reference under refs_gate()'s read
    // side, instead of the database lock every query would otherwise
    // queue on; a commit passes its write side once (after the tree
    // lock's) before the superseded version may lose the database's
    // reference, and folds the version cells there.
    refcells cells;
    // The version the version cells count for (the current one once
    // every commit has passed the gate); under the gate's write side.
    version *cell_version = nullptr;
    version *future_version;
    versionlist_t open_versions;
    std::atomic<bool> overmem;
    omu_task_t *task;
    headerlist_t *rdatasets;  // caches: per-bucket LRU lists
    nodelist_t *deadnodes;
    omu_heap_t **heaps;
    dns_rbt_t *tree;
    dns_rbt_t *nsec;
    dns_rbt_t *nsec3;
    unsigned int quantum;
    serial_t serial_limit;  // the largest serial a writer may get
    // Bumped, under the tree write lock, whenever nodes are added to or
    // removed from a tree: adding can split a node and move it a level
    // down, so a paused node iterator that sees a new value finds its
    // place again rather than walk a stale chain.
    std::atomic<omu_uint64_t> tree_generation;
    // A number no other database of the process has had. With the tree's
    // generation and a committed version's serial it names exactly what a
    // lookup saw, for the per-thread memo of the last zone cut met (the
    // database's address alone could be that of one freed before).
    omu_uint64_t uid = 0;
    // Set from the start of a load to its end: the load writes into the
    // current version in place, so what a lookup of it saw may change
    // under the same serial and generation, and the memo is not used.
    std::atomic<bool> loading{false};
    // One rdataset iterator's memory kept from its destruction for the
    // next `allrdatasets`: a walk over every node (a transfer, a dump)
    // would otherwise take and give back a block, under the memory
    // context's lock, for each node. Freed with the database.
    std::atomic<void *> spare_rdatasetiter{nullptr};
    reclaimer reclaim;
    // The blocks of carved headers (HEADER_ATTR_CARVED), newest first;
    // written by the load alone, freed with the database.
    setblock *setblocks = nullptr;
    // Caches: bumped, under the node's bucket lock, whenever what a lookup
    // at a given second hands out may change other than by that second
    // passing: a header entered, marked stale, its expiry or trust changed,
    // a proof attached; also when a stored header or a node is retired, so
    // that readers keeping sets (and their pins) let them go and the epoch
    // can move.
    // While it reads the same, sets kept from a lookup at one second are
    // what the same lookup at that second gives. On a line of its own: the
    // adds of all workers write it.
    // Starts at 1: dns_rbtdb_cachechanges gives 0 for a database with no
    // such count.
    alignas(64) std::atomic<omu_uint64_t> cache_changes{1};
};

inline void tree_changed(rbtdb *db) {
    db->tree_generation.fetch_add(1, std::memory_order_relaxed);
}

inline void cache_changed(rbtdb *db) {
    db->cache_changes.fetch_add(1, std::memory_order_release);
}

inline bool is_cache(const rbtdb *db) {
    return (db->common.attributes & DNS_DBATTR_CACHE) != 0;
}
inline bool is_stub(const rbtdb *db) {
    return (db->common.attributes & DNS_DBATTR_STUB) != 0;
}
inline bool valid_rbtdb(const rbtdb *db) {
    return db != nullptr && db->common.magic == DNS_DB_MAGIC &&
           (db->common.impmagic == DNS_RBTDB_MAGIC || db->common.impmagic == DNS_RBTDB64_MAGIC);
}
#define VALID_RBTDB(db) dns__rbtdb::valid_rbtdb(db)

// ---- Bucket locks ----

inline unsigned int bucket_stride_for(unsigned int buckets) {
    constexpr unsigned int per_line = 64 / sizeof(bucketslot);
    return (buckets + per_line - 1) / per_line * per_line;
}
inline size_t bucket_slots_block_size(unsigned int buckets) {
    return READER_SLOTS * bucket_stride_for(buckets) * sizeof(bucketslot) + 64;
}
inline bucketslot &bucket_slot(rbtdb *db, unsigned int slot, unsigned int b) {
    return db->bucket_slots[slot * db->bucket_stride + b];
}
// A shared hold met a writer: the count is taken back (waking the writer
// when it waits for it), and the hold is tried again once the writer has
// let go (rbtdb.cc). Out of line, so that the holds themselves set up
// nothing for the wait: inline, the compiler worked out the waiter's
// place before every hold's count went up.
void bucket_rdlock_wait(rbtdb *db, unsigned int b);
inline void bucket_rdlock(rbtdb *db, unsigned int b) {
    INSIST(db->shared_buckets);
    bucketslot &s = bucket_slot(db, reader_slot(), b);
    s.readers.fetch_add(1, std::memory_order_seq_cst);
    if (__builtin_expect(db->node_locks[b].writer.load(std::memory_order_seq_cst) != 0, 0))
        bucket_rdlock_wait(db, b);
}
inline void bucket_rdunlock(rbtdb *db, unsigned int b) {
    bucketslot &s = bucket_slot(db, reader_slot(), b);
    if (s.readers.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        db->node_locks[b].writer.load(std::memory_order_seq_cst) != 0)
        s.readers.notify_all();
}
inline void bucket_wrlock(rbtdb *db, unsigned int b) {
    nodelock &l = db->node_locks[b];
    l.wmutex.lock();
    if (!db->shared_buckets) return;
    l.writer.store(1, std::memory_order_seq_cst);
    for (unsigned int i = 0; i < READER_SLOTS; i++) {
        bucketslot &s = bucket_slot(db, i, b);
        omu_uint32_t v;
        while ((v = s.readers.load(std::memory_order_seq_cst)) != 0)
            s.readers.wait(v, std::memory_order_seq_cst);
    }
}
inline void bucket_wrunlock(rbtdb *db, unsigned int b) {
    nodelock &l = db->node_locks[b];
    if (db->shared_buckets) {
        l.writer.store(0, std::memory_order_seq_cst);
        l.writer.notify_all();
    }
    l.wmutex.unlock();
}
inline void lock_node(rbtdb *db, const dns_rbtnode_t *node) {
    bucket_wrlock(db, node->locknum);
}
inline void unlock_node(rbtdb *db, const dns_rbtnode_t *node) {
    bucket_wrunlock(db, node->locknum);
}
// The shared hold of lookups: it writes only the caller's slot line.
inline void rdlock_node(rbtdb *db, const dns_rbtnode_t *node) {
    bucket_rdlock(db, node->locknum);
}
inline void rdunlock_node(rbtdb *db, const dns_rbtnode_t *node) {
    bucket_rdunlock(db, node->locknum);
}
// A change of the bucket's count of referenced nodes, in the caller's slot
// (any hold of the bucket).
inline void bucket_refs_add(rbtdb *db, unsigned int b, omu_int32_t d) {
    bucket_slot(db, reader_slot(), b).refs.fetch_add(d, std::memory_order_relaxed);
}
// The bucket's count of referenced nodes (exclusive hold).
inline omu_int64_t bucket_refs(rbtdb *db, unsigned int b) {
    omu_int64_t n = 0;
    for (unsigned int i = 0; i < READER_SLOTS; i++)
        n += bucket_slot(db, i, b).refs.load(std::memory_order_relaxed);
    return n;
}
inline rdatasetheader *node_data(dns_rbtnode_t *node) {
    return static_cast<rdatasetheader *>(node->data.load(std::memory_order_acquire));
}
inline void set_node_data(dns_rbtnode_t *node, rdatasetheader *h) {
    node->data.store(h, std::memory_order_release);
}

inline bool exists(const rdatasetheader *h) {
    return (h->attributes & HEADER_ATTR_NONEXISTENT) == 0;
}
inline bool ignored(const rdatasetheader *h) {
    return (h->attributes & HEADER_ATTR_IGNORE) != 0;
}

// The header a version with `serial` sees in the chain topped by `top`
// (null when none qualifies); the caller tests NONEXISTENT.
inline rdatasetheader *visible(rdatasetheader *top, serial_t serial) {
    for (rdatasetheader *h = top; h != nullptr; h = h->down)
        if (h->serial <= serial && !ignored(h)) return h;
    return nullptr;
}
// The same, null also for a deletion marker.
inline rdatasetheader *visible_existing(rdatasetheader *top, serial_t serial) {
    rdatasetheader *h = visible(top, serial);
    return h != nullptr && exists(h) ? h : nullptr;
}

inline dns_rbtnode_t *as_node(dns_dbnode_t *n) {
    return static_cast<dns_rbtnode_t *>(n);
}
inline version *as_version(dns_dbversion_t *v) {
    return static_cast<version *>(v);
}

// ---- Versions (rbtdb_version.cc) ----

// Under the write side of refs_gate() (or with no reader left):
// folds the version cells into the version they counted for and hands
// them to `to` (null: to none).
void version_cells_move(rbtdb *db, version *to);

// ---- Owned references (rbtdb.cc) ----

// An owner that holds a reference to `db` for as long as it serves it
// (a zone's current database) starts and ends that here; in between the
// other references are counted per thread. Another database type is left
// alone. `owned_end` comes before the owner lets its reference go.
void owned_begin(dns_db_t *db);
void owned_end(dns_db_t *db);

// ---- Deferred reclamation (rbtdb.cc) ----

// A new pin in the current epoch, in the caller's slot.
unsigned int pin(rbtdb *db);
// One more pin on the count `code` names (the caller holds a pin there).
void pin_again(rbtdb *db, unsigned int code);
// Drops a pin. May free the database when it is being released and this
// was the last pin: the caller must not touch it afterwards.
void unpin(rbtdb *db, unsigned int code);
// Frees what the epochs allow (never waits; `mine` is a pin the caller is
// about to drop, or 0).
void reclaim_poll(rbtdb *db, unsigned int mine);
// Retires a node taken out of a tree (the trees' node_retire function).
void retire_node(dns_rbtnode_t *node, void *arg);
// Bytes retired and not yet freed, and the most ever held at once.
size_t reclaim_held(rbtdb *db);
size_t reclaim_peak(rbtdb *db);
// Frees every retired object now (no pin may remain).
void reclaim_all(rbtdb *db);

// ---- Shared internal operations (rbtdb.cc) ----

// Node references. Callers hold the node's bucket lock except for
// attach_held, which only needs a reference of its own.
void new_reference(rbtdb *db, dns_rbtnode_t *node);
void attach_held(dns_rbtnode_t *node);
void reactivate_node(rbtdb *db, dns_rbtnode_t *node, omu_rwlocktype_t treelocked);
bool decrement_reference(rbtdb *db, dns_rbtnode_t *node, serial_t least_serial,
                         omu_rwlocktype_t nlock, omu_rwlocktype_t tlock, bool pruning);
void cleanup_dead_nodes(rbtdb *db, unsigned int bucketnum);

// Headers.
rdatasetheader *new_rdataset(rbtdb *db, omu_mem_t *mctx);
void init_rdataset(rdatasetheader *h);
void free_rdataset(rbtdb *db, omu_mem_t *mctx, rdatasetheader *h);
void rollback_node(dns_rbtnode_t *node, serial_t serial);
omu_result_t resign_insert(rbtdb *db, unsigned int idx, rdatasetheader *h);
void set_ttl(rbtdb *db, rdatasetheader *h, dns_ttl_t newttl);
omu_uint32_t next_init_count();
// Frees every older version below a chain's top header (bucket lock held).
void clean_stale_headers(rbtdb *db, omu_mem_t *mctx, rdatasetheader *top);

// Wildcard marks (tree lock held for writing, or loading).
omu_result_t add_wildcard_magic(rbtdb *db, const dns_name_t *name);
omu_result_t add_empty_wildcards(rbtdb *db, const dns_name_t *name);

// Node methods (also used internally).
void attachnode(dns_db_t *db, dns_dbnode_t *source, dns_dbnode_t **targetp);
void detachnode(dns_db_t *db, dns_dbnode_t **targetp);
void maybe_free_rbtdb(rbtdb *db);
// The dead-node event of a cleanup (null without a task or memory), and
// sending it with a database reference of its own.
omu_event_t *allocate_deadnodes_event(rbtdb *db);
void send_deadnodes_event(rbtdb *db, omu_event_t *event);

// Sizes the name table before a load from a file (dns__rbtdb_loadhint).
void loadhint(dns_db_t *db, omu_uint64_t bytes, dns_masterformat_t format);

// ---- rbtdb_rdataset.cc ----
void associate_rdataset(rbtdb *db, dns_rbtnode_t *node, rdatasetheader *h, omu_stdtime_t now,
                        dns_rdataset_t *rdataset);
omu_result_t createiterator(dns_db_t *db, unsigned int options, dns_dbiterator_t **iteratorp);
// Gives back the rdataset iterator memory kept for reuse (database release).
void free_spare_rdatasetiter(rbtdb *db);
omu_result_t allrdatasets(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                          omu_stdtime_t now, dns_rdatasetiter_t **iteratorp);

// ---- rbtdb_find.cc ----
omu_result_t findnode(dns_db_t *db, const dns_name_t *name, omu_boolean_t create,
                      dns_dbnode_t **nodep);
omu_result_t findnsec3node(dns_db_t *db, const dns_name_t *name, omu_boolean_t create,
                           dns_dbnode_t **nodep);
omu_result_t zone_find(dns_db_t *db, const dns_name_t *name, dns_dbversion_t *version,
                       dns_rdatatype_t type, unsigned int options, omu_stdtime_t now,
                       dns_dbnode_t **nodep, dns_name_t *foundname, dns_rdataset_t *rdataset,
                       dns_rdataset_t *sigrdataset);
omu_result_t zone_findzonecut(dns_db_t *db, const dns_name_t *name, unsigned int options,
                              omu_stdtime_t now, dns_dbnode_t **nodep, dns_name_t *foundname,
                              dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset);
// The full name (wire form, its length in *length) of the zone cut the
// calling thread's lookups last noted for `db` and may still take up, or
// null: for the tests, which check that the memo is in use.
const unsigned char *lastcut_name(const rbtdb *db, unsigned int *length);

// ---- rbtdb_update.cc ----
// A header with every field at its empty value, owned by `node`.
void init_header(rdatasetheader *h, dns_rbtnode_t *node);
// The slab of an rdataset with a header in front (TTL, key, trust and the
// re-sign time copied), or the slab's failure.
omu_result_t make_header(rbtdb *db, dns_rbtnode_t *node, dns_rdataset_t *rdataset,
                         rdatasetheader **hp);
omu_result_t add(rbtdb *db, dns_rbtnode_t *node, version *ver, rdatasetheader *newheader,
                 unsigned int options, bool loading, dns_rdataset_t *addedrdataset,
                 omu_stdtime_t now);
bool delegating_type(rbtdb *db, dns_rbtnode_t *node, dns_rdatatype_t type);
// Puts `newheader` on top of the chain topped by `topheader` (whose
// predecessor in the type list is `prev`), keeping the old versions below
// it for the readers that still see them.
void put_on_top(dns_rbtnode_t *node, rdatasetheader *prev, rdatasetheader *topheader,
                rdatasetheader *newheader);
// Enters the node's name in the NSEC tree (if not there yet) and marks
// the node as having an NSEC record. The caller holds the tree write lock
// and the node's lock.
omu_result_t mark_nsec_node(rbtdb *db, dns_rbtnode_t *node);
omu_result_t zone_findrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                               dns_rdatatype_t type, dns_rdatatype_t covers, omu_stdtime_t now,
                               dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset);
omu_result_t addrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                         omu_stdtime_t now, dns_rdataset_t *rdataset, unsigned int options,
                         dns_rdataset_t *addedrdataset);
omu_result_t subtractrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                              dns_rdataset_t *rdataset, unsigned int options,
                              dns_rdataset_t *newrdataset);
omu_result_t deleterdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                            dns_rdatatype_t type, dns_rdatatype_t covers);

// ---- rbtdb_cache.cc ----
omu_result_t cache_find(dns_db_t *db, const dns_name_t *name, dns_dbversion_t *version,
                        dns_rdatatype_t type, unsigned int options, omu_stdtime_t now,
                        dns_dbnode_t **nodep, dns_name_t *foundname, dns_rdataset_t *rdataset,
                        dns_rdataset_t *sigrdataset);
omu_result_t cache_findzonecut(dns_db_t *db, const dns_name_t *name, unsigned int options,
                               omu_stdtime_t now, dns_dbnode_t **nodep, dns_name_t *foundname,
                               dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset);
omu_result_t cache_findrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                dns_rdatatype_t type, dns_rdatatype_t covers, omu_stdtime_t now,
                                dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset);
// See dns_rbtdb_cachefindsets.
omu_result_t cache_findsets(dns_db_t *db, const dns_name_t *name, unsigned int options,
                            omu_stdtime_t now, dns_name_t *foundname, unsigned int count,
                            const dns_rdatatype_t *types, dns_rdataset_t *const *rdatasets,
                            dns_rdataset_t *const *sigrdatasets, omu_result_t *results);
omu_result_t cache_addrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                               omu_stdtime_t now, dns_rdataset_t *rdataset, unsigned int options,
                               dns_rdataset_t *addedrdataset);
omu_result_t cache_deleterdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                  dns_rdatatype_t type, dns_rdatatype_t covers);

// Seconds a cache header is kept after its expiry before the scans that
// meet it, the memory-pressure purge and the cleaner may remove it.
inline constexpr omu_stdtime_t CACHE_GRACE = 300;
// A hit moves a header to the head of its bucket's LRU list only when its
// last move is at least this old: the list order stays good enough for
// the purge, and a hot header costs its readers no write to shared lines.
inline constexpr omu_stdtime_t CACHE_LRU_INTERVAL = 60;
// True when a cache header expired CACHE_GRACE seconds or more before now
// (computed without the wrap-around of "now - 300" on a small clock).
inline bool long_expired(const rdatasetheader *h, omu_stdtime_t now) {
    return static_cast<omu_uint64_t>(h->rdh_ttl) + CACHE_GRACE <= now;
}
// Stores a prepared cache header at a node (no version): the trust and
// negative-entry decisions, replacement and LRU/heap entry. Bucket lock
// held; owns `newheader` from the call on.
omu_result_t cache_add(rbtdb *db, dns_rbtnode_t *node, rdatasetheader *newheader,
                       unsigned int options, dns_rdataset_t *addedrdataset, omu_stdtime_t now);
// Expires a header at once (TTL 0, stale) and cleans its node when no one
// holds it. Bucket lock held; `tree_locked` when the tree write lock is.
void expire_header(rbtdb *db, rdatasetheader *h, bool tree_locked);
// Memory pressure: expires up to two headers of the buckets other than
// `locknum_start` (long-expired heap tops first, then LRU tails). No bucket
// lock held by the caller.
void overmem_purge(rbtdb *db, unsigned int locknum_start, omu_stdtime_t now, bool tree_locked);
// Puts a cache header at the head of its bucket's LRU list and into its
// heap (bucket lock held).
omu_result_t cache_enter(rbtdb *db, rdatasetheader *h);
// The statistics key a cache header is counted under.
dns_rdatastatstype_t stats_type(const rdatasetheader *h);

// ---- rbtdb_version.cc ----
version *allocate_version(omu_mem_t *mctx, serial_t serial, unsigned int references, bool writer);
void free_version(omu_mem_t *mctx, version *v);
changed *add_changed(rbtdb *db, version *ver, dns_rbtnode_t *node);
void iszonesecure(rbtdb *db, version *ver, dns_rbtnode_t *origin);
void currentversion(dns_db_t *db, dns_dbversion_t **versionp);
bool iscurrentversion(dns_db_t *db, dns_dbversion_t *version);
omu_result_t newversion(dns_db_t *db, dns_dbversion_t **versionp);
void attachversion(dns_db_t *db, dns_dbversion_t *source, dns_dbversion_t **targetp);
void closeversion(dns_db_t *db, dns_dbversion_t **versionp, omu_boolean_t commit);
omu_result_t getnsec3parameters(dns_db_t *db, dns_dbversion_t *version, dns_hash_t *hash,
                                omu_uint8_t *flags, omu_uint16_t *iterations, unsigned char *salt,
                                size_t *salt_length);
omu_boolean_t issecure(dns_db_t *db);
omu_boolean_t isdnssec(dns_db_t *db);

}  // namespace dns__rbtdb
