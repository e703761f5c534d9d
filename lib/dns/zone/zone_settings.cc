// Zone settings: identity (class, type, origin, view), files and database
// words, the current database and serial, task and additional-section
// cache, source addresses, the primaries with their keys, the also-notify
// list, the six access lists and the small numeric and boolean settings.
#include <dns/acache.h>
#include <dns/acl.h>
#include <dns/answergen.h>
#include <dns/iptable.h>
#include <dns/result.h>
#include <dns/ssu.h>
#include <omu/error.h>
#include <omu/radix.h>

#include <cstring>

#include "zone/zone_p.h"

namespace {

// Stands for a class that is not set yet: dns_zone_setclass refuses it as a new value, and takes
// it as the one old value that may be replaced by a different class.
constexpr dns_rdataclass_t CLASS_NONE = 254;

// Whether an access list can let anybody in. "none" and a list with no
// entry at all both match nobody; only an allowing entry can match.
bool acl_matchesnothing(const dns_acl_t *acl) {
    // The order matters. The "none" list is recognised first, as it may hold an entry of its own;
    // after that, a non-zero length answers false without looking at what the entries say.
    if (dns_acl_isnone(acl)) return true;
    if (acl->length != 0) return false;
    // Address prefixes live in the radix tree and not among the counted entries, so a length of 0
    // proves nothing until the tree is known to be missing or empty.
    return acl->iptable == nullptr || acl->iptable->radix == nullptr ||
           acl->iptable->radix->num_added_node == 0;
}

// Shared by the setters that the ACL macro makes; field points into the zone. The zone takes its
// own reference and drops the one it held before. The caller must hold a reference of its own
// during the call, which also covers setting the list that is already in place.
void setacl(dns_zone_t *zone, dns_acl_t *acl, dns_acl_t **field) {
    REQUIRE(DNS_ZONE_VALID(zone));
    REQUIRE(acl != nullptr);
    LOCK_ZONE(zone);
    if (*field != nullptr) dns_acl_detach(field);
    dns_acl_attach(acl, field);
    UNLOCK_ZONE(zone);
    // The query lists decide who gets an answer: kept answers go.
    dns_answergen_bump();
}

// Leaves the field null, which means "no list set" and is not the same as a list that matches
// nobody. The matching getter returns null from then on.
void clearacl(dns_zone_t *zone, dns_acl_t **field) {
    REQUIRE(DNS_ZONE_VALID(zone));
    LOCK_ZONE(zone);
    if (*field != nullptr) dns_acl_detach(field);
    UNLOCK_ZONE(zone);
    // Bumped only after the field has changed. Bumping first would let an answer made from the old
    // list in between count as a current one.
    dns_answergen_bump();
}

// The address is copied whole under the lock, so the caller's structure may go away once the call
// returns.
void setsource(dns_zone_t *zone, omu_sockaddr_t *field, const omu_sockaddr_t *value) {
    REQUIRE(DNS_ZONE_VALID(zone));
    REQUIRE(value != nullptr);
    LOCK_ZONE(zone);
    *field = *value;
    UNLOCK_ZONE(zone);
}

// The journal name that goes with a master file: "<file>.jnl".
omu_result_t default_journal(dns_zone_t *zone) {
    // Without a master file there is no name to build on, so the journal name is reset along with
    // it.
    if (zone->masterfile == nullptr) return dns_zone_setstring(zone, &zone->journal, nullptr);
    // Four characters for ".jnl" and one for the closing NUL: "db.example" has 10 characters and
    // needs 15 bytes.
    size_t len = strlen(zone->masterfile) + 5;
    char *buf = static_cast<char *>(omu_mem_allocate(zone->mctx, len));
    if (buf == nullptr) return OMU_R_NOMEMORY;
    snprintf(buf, len, "%s.jnl", zone->masterfile);
    omu_result_t result = dns_zone_setstring(zone, &zone->journal, buf);
    // The buffer is only scratch space; dns_zone_setstring has to keep a copy of its own for the
    // journal field to outlive this line.
    omu_mem_free(zone->mctx, buf);
    return result;
}

// Runs with the zone lock held. masterscnt gives the length of all three arrays, and omu_mem_put
// must be told the size that was allocated, so the count may not change before the arrays are
// returned.
void free_masters(dns_zone_t *zone) {
    unsigned int count = zone->masterscnt;
    if (zone->masters != nullptr) {
        omu_mem_put(zone->mctx, zone->masters, count * sizeof(omu_sockaddr_t));
    }
    if (zone->masterkeynames != nullptr) {
        for (unsigned int i = 0; i < count; i++) {
            // A null slot belongs to a server that has no key.
            if (zone->masterkeynames[i] == nullptr) continue;
            // Only a name that owns its storage has data to free; the dns_name_t structure itself
            // is returned in either case.
            if (dns_name_dynamic(zone->masterkeynames[i])) {
                dns_name_free(zone->masterkeynames[i], zone->mctx);
            }
            omu_mem_put(zone->mctx, zone->masterkeynames[i], sizeof(dns_name_t));
        }
        omu_mem_put(zone->mctx, zone->masterkeynames, count * sizeof(dns_name_t *));
    }
    if (zone->mastersok != nullptr) {
        omu_mem_put(zone->mctx, zone->mastersok, count * sizeof(omu_boolean_t));
    }
    // Null pointers and a zero count together form the valid empty list, so the function can be
    // called again on it without freeing anything twice.
    zone->masters = nullptr;
    zone->masterkeynames = nullptr;
    zone->mastersok = nullptr;
    zone->masterscnt = 0;
}

// Compares slot by slot, where a server without a key matches only another one without a key. A
// missing array and an array of nothing but null slots count as different, although both mean "no
// keys"; the caller then simply rebuilds the list. Both arrays, when present, must have count
// slots.
bool same_keynames(dns_name_t **old, dns_name_t **neu, unsigned int count) {
    if (old == nullptr && neu == nullptr) return true;
    if (old == nullptr || neu == nullptr) return false;
    for (unsigned int i = 0; i < count; i++) {
        if (old[i] == nullptr && neu[i] == nullptr) continue;
        if (old[i] == nullptr || neu[i] == nullptr) return false;
        if (!dns_name_equal(old[i], neu[i])) return false;
    }
    return true;
}

}  // namespace

// ---- Identity ----

void dns_zone_setclass(dns_zone_t *zone, dns_rdataclass_t rdclass) {
    REQUIRE(DNS_ZONE_VALID(zone));
    REQUIRE(rdclass != CLASS_NONE);
    LOCK_ZONE(zone);
    // The class can be set once. Going from CLASS_NONE to IN passes, and so does setting IN again,
    // but IN to CH fails the check. It is tested under the lock because it reads the field that is
    // about to be written.
    REQUIRE(zone->rdclass == CLASS_NONE || zone->rdclass == rdclass);
    zone->rdclass = rdclass;
    // The stored names depend on class, origin and view, so the setter of each of these three
    // rebuilds them before the lock is released.
    zone_rebuildnames(zone);
    UNLOCK_ZONE(zone);
    dns_answergen_bump();
}

dns_rdataclass_t dns_zone_getclass(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    // Read without the lock; once a real class is stored, dns_zone_setclass cannot replace it with
    // another.
    return zone->rdclass;
}

void dns_zone_settype(dns_zone_t *zone, dns_zonetype_t type) {
    REQUIRE(DNS_ZONE_VALID(zone));
    REQUIRE(type != dns_zone_none);
    LOCK_ZONE(zone);
    // Same rule as for the class: the first real type stays, and only a repeat of it is accepted.
    REQUIRE(zone->type == dns_zone_none || zone->type == type);
    zone->type = type;
    UNLOCK_ZONE(zone);
    dns_answergen_bump();
}

dns_zonetype_t dns_zone_gettype(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    return zone->type;
}

omu_result_t dns_zone_setorigin(dns_zone_t *zone, const dns_name_t *origin) {
    REQUIRE(DNS_ZONE_VALID(zone));
    REQUIRE(origin != nullptr);
    LOCK_ZONE(zone);
    // Only an origin that owns its storage is freed, so the first call on a zone without an origin
    // skips this.
    if (dns_name_dynamic(&zone->origin)) {
        dns_name_free(&zone->origin, zone->mctx);
        // Starts again from an empty name, which gives dns_name_dup a fresh target and leaves a
        // valid name behind if the copy fails.
        dns_name_init(&zone->origin, nullptr);
    }
    omu_result_t result = dns_name_dup(origin, zone->mctx, &zone->origin);
    // Runs even when the copy failed: the old origin is gone by then, and the names built from it
    // must not stay.
    zone_rebuildnames(zone);
    UNLOCK_ZONE(zone);
    dns_answergen_bump();
    return result;
}

dns_name_t *dns_zone_getorigin(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    // Points into the zone and is not a copy. A later dns_zone_setorigin frees the name's data, so
    // a caller that keeps the name longer has to duplicate it.
    return &zone->origin;
}

// The zone holds only a weak reference to its view, so the two do not keep each other fully alive.
// Passing null just lets go of the present view.
void dns_zone_setview(dns_zone_t *zone, dns_view_t *view) {
    REQUIRE(DNS_ZONE_VALID(zone));
    LOCK_ZONE(zone);
    if (zone->view != nullptr) dns_view_weakdetach(&zone->view);
    if (view != nullptr) dns_view_weakattach(view, &zone->view);
    zone_rebuildnames(zone);
    UNLOCK_ZONE(zone);
    dns_answergen_bump();
}

dns_view_t *dns_zone_getview(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    return zone->view;
}

// ---- Files and database ----

omu_result_t dns_zone_setfile(dns_zone_t *zone, const char *file) {
    return dns_zone_setfile2(zone, file, dns_masterformat_text);
}

// Setting the file also resets the journal name to the one derived from it. A journal name of the
// caller's choice must therefore be set afterwards with dns_zone_setjournal, or it is overwritten
// here.
omu_result_t dns_zone_setfile2(dns_zone_t *zone, const char *file, dns_masterformat_t format) {
    REQUIRE(DNS_ZONE_VALID(zone));
    LOCK_ZONE(zone);
    omu_result_t result = dns_zone_setstring(zone, &zone->masterfile, file);
    // The format changes only together with the file name. If only the journal name fails, the new
    // file and format stay and the error is returned.
    if (result == OMU_R_SUCCESS) {
        zone->masterformat = format;
        result = default_journal(zone);
    }
    UNLOCK_ZONE(zone);
    return result;
}

const char *dns_zone_getfile(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    return zone->masterfile;
}

omu_result_t dns_zone_setjournal(dns_zone_t *zone, const char *journal) {
    REQUIRE(DNS_ZONE_VALID(zone));
    LOCK_ZONE(zone);
    omu_result_t result = dns_zone_setstring(zone, &zone->journal, journal);
    UNLOCK_ZONE(zone);
    return result;
}

const char *dns_zone_getjournal(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    return zone->journal;
}

// Replaces the database words in two stages: the new array is built in full, and only then are the
// old words released. Running out of memory therefore leaves the zone with the words it had, and
// the caller's strings are not needed after the call.
omu_result_t dns_zone_setdbtype(dns_zone_t *zone, unsigned int dbargc,
                                const char *const *dbargv) {
    REQUIRE(DNS_ZONE_VALID(zone));
    REQUIRE(dbargc >= 1);
    REQUIRE(dbargv != nullptr);
    LOCK_ZONE(zone);
    omu_result_t result = OMU_R_SUCCESS;
    char **argv = static_cast<char **>(omu_mem_get(zone->mctx, dbargc * sizeof(char *)));
    if (argv == nullptr) {
        result = OMU_R_NOMEMORY;
    } else {
        // Nulls every slot first, so the cleanup after a failed copy can tell the filled slots
        // from the untouched ones.
        for (unsigned int i = 0; i < dbargc; i++) argv[i] = nullptr;
        for (unsigned int i = 0; i < dbargc; i++) {
            argv[i] = omu_mem_strdup(zone->mctx, dbargv[i]);
            if (argv[i] == nullptr) {
                result = OMU_R_NOMEMORY;
                break;
            }
        }
        if (result != OMU_R_SUCCESS) {
            for (unsigned int i = 0; i < dbargc; i++) {
                if (argv[i] != nullptr) omu_mem_free(zone->mctx, argv[i]);
            }
            omu_mem_put(zone->mctx, argv, dbargc * sizeof(char *));
        } else {
            // The old db_argc is needed both to walk the words and to give the size of the old
            // array, so it is overwritten last.
            for (unsigned int i = 0; i < zone->db_argc; i++) {
                omu_mem_free(zone->mctx, zone->db_argv[i]);
            }
            if (zone->db_argv != nullptr) {
                omu_mem_put(zone->mctx, zone->db_argv, zone->db_argc * sizeof(char *));
            }
            zone->db_argv = argv;
            zone->db_argc = dbargc;
        }
    }
    UNLOCK_ZONE(zone);
    return result;
}

// Hands out a copy of the words in one block: a null-terminated pointer table with the strings
// packed behind it. The caller frees it with a single omu_mem_free on the same mctx. If memory
// runs out, *argv stays null.
omu_result_t dns_zone_getdbtype(dns_zone_t *zone, char ***argv, omu_mem_t *mctx) {
    REQUIRE(DNS_ZONE_VALID(zone));
    REQUIRE(argv != nullptr && *argv == nullptr);
    LOCK_ZONE(zone);
    // One slot more than there are words, for the closing null pointer. With 8-byte pointers, the
    // words "rbt" and "x" need 3 * 8 + 4 + 2 = 30 bytes.
    size_t size = (zone->db_argc + 1) * sizeof(char *);
    for (unsigned int i = 0; i < zone->db_argc; i++) size += strlen(zone->db_argv[i]) + 1;
    void *block = omu_mem_allocate(mctx, size);
    if (block != nullptr) {
        char **tmp = static_cast<char **>(block);
        // The strings start right after the table. In the example above, "rbt" lands at offset 24
        // and "x" at 28. Keeping the pointers at the front keeps them aligned.
        char *base = reinterpret_cast<char *>(tmp + zone->db_argc + 1);
        for (unsigned int i = 0; i < zone->db_argc; i++) {
            size_t n = strlen(zone->db_argv[i]) + 1;
            memcpy(base, zone->db_argv[i], n);
            tmp[i] = base;
            base += n;
        }
        tmp[zone->db_argc] = nullptr;
        *argv = tmp;
    }
    UNLOCK_ZONE(zone);
    return block == nullptr ? OMU_R_NOMEMORY : OMU_R_SUCCESS;
}

omu_result_t dns_zone_getdb(dns_zone_t *zone, dns_db_t **dbp) {
    REQUIRE(DNS_ZONE_VALID(zone));
    // Without dblock: see zone_publishdb.
    dns_db_t *db = nullptr;
    // Read into a local first, so *dbp is left alone when the zone has no database.
    zone_readdb(zone, &db);
    if (db == nullptr) return DNS_R_NOTLOADED;
    *dbp = db;
    return OMU_R_SUCCESS;
}

// A glance at the current database without any lock. No reference is taken, so nothing here keeps
// the database alive for the caller, and the result may be null. Code that goes on to use the
// database should call dns_zone_getdb.
dns_db_t *dns_zone_peekdb(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    return std::atomic_ref<dns_db_t *>(zone->db).load(std::memory_order_acquire);
}

omu_result_t dns_zone_getserial2(dns_zone_t *zone, omu_uint32_t *serialp) {
    REQUIRE(DNS_ZONE_VALID(zone));
    REQUIRE(serialp != nullptr);
    omu_result_t result;
    // The zone lock is taken before dblock, here as well as in dns_zone_setacache and
    // dns_zone_settask. Taking them in the other order elsewhere could deadlock against these.
    LOCK_ZONE(zone);
    LOCK(&zone->dblock);
    if (zone->db != nullptr) {
        unsigned int soacount = 0;
        result = zone_get_from_db(zone, zone->db, nullptr, &soacount, serialp, nullptr, nullptr,
                                  nullptr, nullptr, nullptr);
        // A read that succeeds but finds no SOA has no serial to report, so it is turned into a
        // failure.
        if (result == OMU_R_SUCCESS && soacount == 0) result = OMU_R_FAILURE;
    } else {
        result = DNS_R_NOTLOADED;
    }
    UNLOCK(&zone->dblock);
    UNLOCK_ZONE(zone);
    return result;
}

// Returns 0 when the serial cannot be read, which looks the same as a real serial of 0. Callers
// that must tell the two apart use dns_zone_getserial2.
omu_uint32_t dns_zone_getserial(dns_zone_t *zone) {
    omu_uint32_t serial = 0;
    if (dns_zone_getserial2(zone, &serial) != OMU_R_SUCCESS) serial = 0;
    return serial;
}

void dns_zone_setacache(dns_zone_t *zone, dns_acache_t *acache) {
    REQUIRE(DNS_ZONE_VALID(zone));
    REQUIRE(acache != nullptr);
    LOCK_ZONE(zone);
    if (zone->acache != nullptr) dns_acache_detach(&zone->acache);
    dns_acache_attach(acache, &zone->acache);
    LOCK(&zone->dblock);
    // A database that is already loaded has to be told about the new cache here; with none loaded,
    // only the zone's own reference changes.
    if (zone->db != nullptr) {
        omu_result_t result = dns_acache_setdb(acache, zone->db);
        // OMU_R_EXISTS means the cache already knows this database, which is as good as success.
        if (result != OMU_R_SUCCESS && result != OMU_R_EXISTS) {
            UNEXPECTED_ERROR("dns_acache_setdb() failed: %s", omu_result_totext(result));
        }
    }
    UNLOCK(&zone->dblock);
    UNLOCK_ZONE(zone);
}

void dns_zone_settask(dns_zone_t *zone, omu_task_t *task) {
    REQUIRE(DNS_ZONE_VALID(zone));
    LOCK_ZONE(zone);
    if (zone->task != nullptr) omu_task_detach(&zone->task);
    omu_task_attach(task, &zone->task);
    LOCK(&zone->dblock);
    // The loaded database follows the zone to the new task, under dblock so that it cannot be
    // swapped in the middle.
    if (zone->db != nullptr) dns_db_settask(zone->db, zone->task);
    UNLOCK(&zone->dblock);
    UNLOCK_ZONE(zone);
}

void dns_zone_gettask(dns_zone_t *zone, omu_task_t **target) {
    REQUIRE(DNS_ZONE_VALID(zone));
    // The caller receives a reference of its own and has to detach it.
    omu_task_attach(zone->task, target);
}

// Tells whether the zone's content can change by other means than its master file. Slave, stub and
// key zones qualify by type alone. A master qualifies through an update policy table or an update
// list that might match somebody.
omu_boolean_t zone_isdynamic(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    if (zone->type == dns_zone_slave || zone->type == dns_zone_stub ||
        zone->type == dns_zone_key) {
        return true;
    }
    // The update switch counts only for masters, since the three types above have already returned
    // true.
    if (zone->type != dns_zone_master || zone->update_disabled) return false;
    // The presence of a table is enough; its rules are not looked at.
    if (zone->ssutable != nullptr) return true;
    // An allow-update list that nobody can match ("none", or one without
    // any entry) takes no updates, so the zone is not dynamic and reloads
    // from its file.
    return zone->update_acl != nullptr && !acl_matchesnothing(zone->update_acl);
}

// ---- Flags, options, key options ----

void dns_zone_setflag(dns_zone_t *zone, unsigned int flags, omu_boolean_t value) {
    // flags may combine several bits, which are all set or all cleared in one go under the lock.
    REQUIRE(DNS_ZONE_VALID(zone));
    LOCK_ZONE(zone);
    if (value) {
        DNS_ZONE_SETFLAG(zone, flags);
    } else {
        DNS_ZONE_CLRFLAG(zone, flags);
    }
    UNLOCK_ZONE(zone);
}

void dns_zone_setoption(dns_zone_t *zone, unsigned int option, omu_boolean_t value) {
    REQUIRE(DNS_ZONE_VALID(zone));
    LOCK_ZONE(zone);
    if (value) {
        // Changed atomically, because dns_zone_getoptions loads the word without taking the lock.
        zone->options.fetch_or(option);
    } else {
        zone->options.fetch_and(~option);
    }
    UNLOCK_ZONE(zone);
    // Several options shape answers (the checks, the notify and transfer
    // ones do not, but a setter does not tell them apart).
    dns_answergen_bump();
}

unsigned int dns_zone_getoptions(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    return zone->options.load();
}

void dns_zone_setkeyopt(dns_zone_t *zone, unsigned int keyopt, omu_boolean_t value) {
    REQUIRE(DNS_ZONE_VALID(zone));
    LOCK_ZONE(zone);
    if (value) {
        // A read, a change and a write: the lock keeps two setters from losing each other's bits.
        zone->keyopts |= keyopt;
    } else {
        zone->keyopts &= ~keyopt;
    }
    UNLOCK_ZONE(zone);
}

unsigned int dns_zone_getkeyopts(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    return zone->keyopts;
}

// ---- Source addresses ----

#define SOURCE(name, field)                                                       \
    omu_result_t dns_zone_set##name(dns_zone_t *zone, const omu_sockaddr_t *v) { \
        setsource(zone, &zone->field, v);                                         \
        return OMU_R_SUCCESS;                                                     \
    }                                                                             \
    omu_sockaddr_t *dns_zone_get##name(dns_zone_t *zone) {                        \
        REQUIRE(DNS_ZONE_VALID(zone));                                            \
        return &zone->field;                                                      \
    }
// Each line makes a setter and a getter. The setter reports success whatever the address; the
// getter returns a pointer into the zone, so a later set shows through a pointer obtained earlier.
SOURCE(xfrsource4, xfrsource4)
SOURCE(xfrsource6, xfrsource6)
SOURCE(altxfrsource4, altxfrsource4)
SOURCE(altxfrsource6, altxfrsource6)
SOURCE(notifysrc4, notifysrc4)
SOURCE(notifysrc6, notifysrc6)
#undef SOURCE

// ---- Server lists ----

omu_result_t dns_zone_setmasterswithkeys(dns_zone_t *zone, const omu_sockaddr_t *masters,
                                         dns_name_t **keynames, omu_uint32_t count) {
    // Replaces the list of primaries, along with one optional key name for each. An unchanged list
    // returns early and keeps its state. Otherwise the old arrays are released, new ones are
    // filled from copies, and all fields are stored together before the lock is dropped.
    REQUIRE(DNS_ZONE_VALID(zone));
    REQUIRE(count == 0 || masters != nullptr);
    if (keynames != nullptr) REQUIRE(count != 0);

    LOCK_ZONE(zone);
    // Setting the same list again, as a reload may do, must not reset mastersok. Clearing a list
    // that is already empty ends here as well: 0 equals 0, the loop does not run and both key
    // arrays are null.
    if (count == zone->masterscnt) {
        bool same = true;
        for (unsigned int i = 0; i < count && same; i++) {
            same = omu_sockaddr_equal(&masters[i], &zone->masters[i]);
        }
        if (same && same_keynames(zone->masterkeynames, keynames, count)) {
            UNLOCK_ZONE(zone);
            return OMU_R_SUCCESS;
        }
    }

    // The list changed: a running SOA or NS query is cancelled here by the
    // refresh code once zones send such queries (no query can run yet).
    INSIST(zone->request == nullptr);
    // The old list goes before the new one is built, so a failed allocation further down leaves
    // the zone with an empty list and not with the previous one.
    free_masters(zone);
    if (count == 0) {
        UNLOCK_ZONE(zone);
        return OMU_R_SUCCESS;
    }

    // Starts out as a failure, so if either of the first two allocations returns null, control
    // falls straight through to the cleanup.
    omu_result_t result = OMU_R_NOMEMORY;
    omu_sockaddr_t *newm =
        static_cast<omu_sockaddr_t *>(omu_mem_get(zone->mctx, count * sizeof(omu_sockaddr_t)));
    omu_boolean_t *newok =
        static_cast<omu_boolean_t *>(omu_mem_get(zone->mctx, count * sizeof(omu_boolean_t)));
    dns_name_t **newk = nullptr;
    if (newm != nullptr && newok != nullptr) {
        memcpy(newm, masters, count * sizeof(omu_sockaddr_t));
        // No server on the new list counts as ok yet, including one that was also on the old list.
        for (unsigned int i = 0; i < count; i++) newok[i] = false;
        result = OMU_R_SUCCESS;
        if (keynames != nullptr) {
            newk = static_cast<dns_name_t **>(omu_mem_get(zone->mctx, count * sizeof(*newk)));
            if (newk == nullptr) {
                result = OMU_R_NOMEMORY;
            } else {
                // Null serves twice: it marks a server without a key, and it tells the cleanup
                // which slots were never filled.
                for (unsigned int i = 0; i < count; i++) newk[i] = nullptr;
                for (unsigned int i = 0; i < count && result == OMU_R_SUCCESS; i++) {
                    if (keynames[i] == nullptr) continue;
                    newk[i] = static_cast<dns_name_t *>(omu_mem_get(zone->mctx, sizeof(dns_name_t)));
                    if (newk[i] == nullptr) {
                        result = OMU_R_NOMEMORY;
                        break;
                    }
                    dns_name_init(newk[i], nullptr);
                    result = dns_name_dup(keynames[i], zone->mctx, newk[i]);
                    if (result != OMU_R_SUCCESS) {
                        // The slot is taken back here and nulled, because the cleanup calls
                        // dns_name_free on each non-null slot and this name was never duplicated.
                        omu_mem_put(zone->mctx, newk[i], sizeof(dns_name_t));
                        newk[i] = nullptr;
                    }
                }
            }
        }
    }
    if (result != OMU_R_SUCCESS) {
        if (newk != nullptr) {
            for (unsigned int i = 0; i < count; i++) {
                if (newk[i] == nullptr) continue;
                dns_name_free(newk[i], zone->mctx);
                omu_mem_put(zone->mctx, newk[i], sizeof(dns_name_t));
            }
            omu_mem_put(zone->mctx, newk, count * sizeof(*newk));
        }
        if (newm != nullptr) omu_mem_put(zone->mctx, newm, count * sizeof(omu_sockaddr_t));
        if (newok != nullptr) omu_mem_put(zone->mctx, newok, count * sizeof(omu_boolean_t));
        UNLOCK_ZONE(zone);
        return OMU_R_NOMEMORY;
    }
    // The arrays and their count change under one hold of the lock, so code that takes the lock
    // finds them matching.
    zone->masters = newm;
    zone->mastersok = newok;
    zone->masterkeynames = newk;
    zone->masterscnt = count;
    // Reached only with at least one server; emptying the list returned earlier and left the flag
    // as it was.
    DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_NOMASTERS);
    UNLOCK_ZONE(zone);
    return OMU_R_SUCCESS;
}

omu_result_t dns_zone_setmasters(dns_zone_t *zone, const omu_sockaddr_t *masters,
                                 omu_uint32_t count) {
    return dns_zone_setmasterswithkeys(zone, masters, nullptr, count);
}

// Unlike the primaries, this list is replaced without a comparison. The old one is released first,
// so when memory runs out the zone is left with no also-notify addresses. A count of 0 simply
// clears the list.
omu_result_t dns_zone_setalsonotify(dns_zone_t *zone, const omu_sockaddr_t *notify,
                                    omu_uint32_t count) {
    REQUIRE(DNS_ZONE_VALID(zone));
    REQUIRE(count == 0 || notify != nullptr);
    LOCK_ZONE(zone);
    if (zone->notify != nullptr) {
        // notifycnt still holds the old length, which omu_mem_put needs as the size.
        omu_mem_put(zone->mctx, zone->notify, zone->notifycnt * sizeof(omu_sockaddr_t));
        zone->notify = nullptr;
        zone->notifycnt = 0;
    }
    omu_result_t result = OMU_R_SUCCESS;
    if (count != 0) {
        auto *copy =
            static_cast<omu_sockaddr_t *>(omu_mem_get(zone->mctx, count * sizeof(omu_sockaddr_t)));
        if (copy == nullptr) {
            result = OMU_R_NOMEMORY;
        } else {
            memcpy(copy, notify, count * sizeof(omu_sockaddr_t));
            zone->notify = copy;
            zone->notifycnt = count;
        }
    }
    UNLOCK_ZONE(zone);
    return result;
}

// ---- Access lists ----

#define ACL(name, field)                                                                   \
    void dns_zone_set##name(dns_zone_t *zone, dns_acl_t *acl) { setacl(zone, acl, &zone->field); } \
    dns_acl_t *dns_zone_get##name(dns_zone_t *zone) {                                      \
        REQUIRE(DNS_ZONE_VALID(zone));                                                     \
        return zone->field;                                                                \
    }                                                                                      \
    void dns_zone_clear##name(dns_zone_t *zone) { clearacl(zone, &zone->field); }
// Each line makes a set, a get and a clear function. The getter returns the stored pointer without
// a reference, and null when no list is set; a caller that keeps the list must attach to it.
ACL(notifyacl, notify_acl)
ACL(queryacl, query_acl)
ACL(queryonacl, queryon_acl)
ACL(updateacl, update_acl)
ACL(forwardacl, forward_acl)
ACL(xfracl, xfr_acl)
#undef ACL

// ---- Small settings ----

void dns_zone_setnotifytype(dns_zone_t *zone, dns_notifytype_t notifytype) {
    REQUIRE(DNS_ZONE_VALID(zone));
    LOCK_ZONE(zone);
    zone->notifytype = notifytype;
    UNLOCK_ZONE(zone);
}

// For single values that are stored without the zone lock and leave the answers' generation alone.
// A setting that shapes answers belongs under ANSWERED below.
#define PLAIN(name, field, type)                                         \
    void dns_zone_set##name(dns_zone_t *zone, type value) {               \
        REQUIRE(DNS_ZONE_VALID(zone));                                    \
        zone->field = value;                                              \
    }                                                                     \
    type dns_zone_get##name(dns_zone_t *zone) {                           \
        REQUIRE(DNS_ZONE_VALID(zone));                                    \
        return zone->field;                                               \
    }
// Of these, sigresigninginterval is read at the start of zone_resigninc, so a change there applies
// from the next pass on.
PLAIN(checknames, check_names, dns_severity_t)
PLAIN(journalsize, journalsize, omu_int32_t)
PLAIN(maxxfrin, maxxfrin, omu_uint32_t)
PLAIN(maxxfrout, maxxfrout, omu_uint32_t)
PLAIN(idleout, idleout, omu_uint32_t)
PLAIN(sigresigninginterval, sigresigninginterval, omu_uint32_t)
#undef PLAIN

// The settings an answer reads (a negative answer's SOA TTL; a frozen
// zone's refusal of updates): a change moves the answers' generation on.
#define ANSWERED(name, field, type)                         \
    void dns_zone_set##name(dns_zone_t *zone, type value) { \
        REQUIRE(DNS_ZONE_VALID(zone));                      \
        zone->field = value;                                \
        dns_answergen_bump();                               \
    }                                                       \
    type dns_zone_get##name(dns_zone_t *zone) {             \
        REQUIRE(DNS_ZONE_VALID(zone));                      \
        return zone->field;                                 \
    }
ANSWERED(updatedisabled, update_disabled, omu_boolean_t)
ANSWERED(zeronosoattl, zero_no_soa_ttl, omu_boolean_t)
#undef ANSWERED

void dns_zone_setidlein(dns_zone_t *zone, omu_uint32_t idlein) {
    REQUIRE(DNS_ZONE_VALID(zone));
    // 0 selects the default of 3600, and dns_zone_getidlein then reports 3600 and not 0.
    zone->idlein = idlein == 0 ? 3600 : idlein;
}

omu_uint32_t dns_zone_getidlein(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    return zone->idlein;
}

// This and the next three setters refuse 0. Each stores its bound alone: no minimum is compared
// with its maximum, so the caller has to keep the pair consistent.
void dns_zone_setminrefreshtime(dns_zone_t *zone, omu_uint32_t val) {
    REQUIRE(DNS_ZONE_VALID(zone));
    REQUIRE(val > 0);
    zone->minrefresh = val;
}
void dns_zone_setmaxrefreshtime(dns_zone_t *zone, omu_uint32_t val) {
    REQUIRE(DNS_ZONE_VALID(zone));
    REQUIRE(val > 0);
    zone->maxrefresh = val;
}
void dns_zone_setminretrytime(dns_zone_t *zone, omu_uint32_t val) {
    REQUIRE(DNS_ZONE_VALID(zone));
    REQUIRE(val > 0);
    zone->minretry = val;
}
void dns_zone_setmaxretrytime(dns_zone_t *zone, omu_uint32_t val) {
    REQUIRE(DNS_ZONE_VALID(zone));
    REQUIRE(val > 0);
    zone->maxretry = val;
}

// The remaining fields: stored (or attached) under the zone lock.
#define LOCKED(name, field, type)                             \
    void dns_zone_set##name(dns_zone_t *zone, type value) {    \
        REQUIRE(DNS_ZONE_VALID(zone));                         \
        LOCK_ZONE(zone);                                       \
        zone->field = value;                                   \
        UNLOCK_ZONE(zone);                                     \
    }
// Only setters are made here. The getters for notifydelay, sigvalidityinterval and privatetype are
// written out further down.
LOCKED(checkmx, checkmx, dns_checkmxfunc_t)
LOCKED(checksrv, checksrv, dns_checksrvfunc_t)
LOCKED(checkns, checkns, dns_checknsfunc_t)
LOCKED(notifydelay, notifydelay, omu_uint32_t)
LOCKED(sigvalidityinterval, sigvalidityinterval, omu_uint32_t)
LOCKED(privatetype, privatetype, dns_rdatatype_t)
#undef LOCKED

// The signing engine's per-step budgets: a step must do some work (0
// would leave the job queued for ever), and the signature count is used
// as a signed number.
void dns_zone_setsignatures(dns_zone_t *zone, omu_uint32_t signatures) {
    REQUIRE(DNS_ZONE_VALID(zone));
    // Brings the value into 1 to 2147483647: 0 becomes 1, 3000000000 becomes 2147483647, and
    // anything between is kept. zone_resigninc compares its set counter with the result.
    if (signatures == 0) signatures = 1;
    if (signatures > 2147483647U) signatures = 2147483647U;
    zone->signatures = signatures;
}

void dns_zone_setnodes(dns_zone_t *zone, omu_uint32_t nodes) {
    REQUIRE(DNS_ZONE_VALID(zone));
    // Only the lower end is adjusted here: 0 becomes 1.
    zone->nodes = nodes == 0 ? 1 : nodes;
}

omu_uint32_t dns_zone_getnotifydelay(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    return zone->notifydelay;
}

omu_uint32_t dns_zone_getsigvalidityinterval(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    return zone->sigvalidityinterval;
}

dns_rdatatype_t dns_zone_getprivatetype(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    return zone->privatetype;
}

// Passing null switches the counters off by dropping the zone's reference.
void dns_zone_setstats(dns_zone_t *zone, omu_stats_t *stats) {
    REQUIRE(DNS_ZONE_VALID(zone));
    LOCK_ZONE(zone);
    if (zone->stats != nullptr) omu_stats_detach(&zone->stats);
    if (stats != nullptr) omu_stats_attach(stats, &zone->stats);
    UNLOCK_ZONE(zone);
}

void dns_zone_setisself(dns_zone_t *zone, dns_isselffunc_t isself, void *arg) {
    REQUIRE(DNS_ZONE_VALID(zone));
    LOCK_ZONE(zone);
    // The function and its argument change under one hold of the lock, so a reader that takes the
    // lock cannot pair a new function with an old argument.
    zone->isself = isself;
    zone->isselfarg = arg;
    UNLOCK_ZONE(zone);
}

omu_result_t dns_zone_setkeydirectory(dns_zone_t *zone, const char *directory) {
    REQUIRE(DNS_ZONE_VALID(zone));
    LOCK_ZONE(zone);
    omu_result_t result = dns_zone_setstring(zone, &zone->keydirectory, directory);
    UNLOCK_ZONE(zone);
    return result;
}

const char *dns_zone_getkeydirectory(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    return zone->keydirectory;
}

// Passing null removes the table. For a master that accepts updates, having a table is enough to
// make zone_isdynamic return true.
void dns_zone_setssutable(dns_zone_t *zone, dns_ssutable_t *table) {
    REQUIRE(DNS_ZONE_VALID(zone));
    LOCK_ZONE(zone);
    if (zone->ssutable != nullptr) dns_ssutable_detach(&zone->ssutable);
    if (table != nullptr) dns_ssutable_attach(table, &zone->ssutable);
    UNLOCK_ZONE(zone);
}

void dns_zone_setdialup(dns_zone_t *zone, unsigned int dialup) {
    REQUIRE(DNS_ZONE_VALID(zone));
    // dialup is used directly as an index into the six-entry table below, so 5 is the largest
    // valid value.
    REQUIRE(dialup <= 5);
    constexpr unsigned int all =
        DNS_ZONEFLG_DIALNOTIFY | DNS_ZONEFLG_DIALREFRESH | DNS_ZONEFLG_NOREFRESH;
    // no, yes, notify, notify-passive, refresh, passive
    static constexpr unsigned int modes[] = {
        0,
        all,
        DNS_ZONEFLG_DIALNOTIFY,
        DNS_ZONEFLG_DIALNOTIFY | DNS_ZONEFLG_NOREFRESH,
        DNS_ZONEFLG_DIALREFRESH | DNS_ZONEFLG_NOREFRESH,
        DNS_ZONEFLG_NOREFRESH,
    };
    LOCK_ZONE(zone);
    // All three bits are cleared first so that nothing of the former mode remains. Going from 1
    // (yes) to 2 (notify) drops the two refresh bits and leaves only DIALNOTIFY.
    DNS_ZONE_CLRFLAG(zone, all);
    DNS_ZONE_SETFLAG(zone, modes[dialup]);
    UNLOCK_ZONE(zone);
}
