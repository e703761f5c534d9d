// Difference lists: tuple life cycle, the cancelling append, sorting,
// applying runs of tuples to a database version, feeding them to a
// loader's add function, and printing them as text.
#include <dns/db.h>
#include <dns/diff.h>
#include <dns/log.h>
#include <dns/masterdump.h>
#include <dns/rcode.h>
#include <dns/rdata/generic/rrsig_46.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/error.h>
#include <omu/log.h>
#include <omu/mem.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Supplies the word in front of each line that dns_diff_print writes. A value outside the five
// operations yields "unknown" instead of an assertion failure, so a damaged tuple can still be
// printed.
const char *opword(dns_diffop_t op) {
    switch (op) {
        case DNS_DIFFOP_ADD:
            return "add";
        case DNS_DIFFOP_DEL:
            return "del";
        case DNS_DIFFOP_EXISTS:
            return "exists";
        case DNS_DIFFOP_ADDRESIGN:
            return "add re-sign";
        case DNS_DIFFOP_DELRESIGN:
            return "del re-sign";
    }
    return "unknown";
}

// Chooses between adding and subtracting for a whole run. DNS_DIFFOP_EXISTS gives false here and
// would be taken for a deletion, which is why diff_apply rejects it before it asks.
bool isadd(dns_diffop_t op) {
    return op == DNS_DIFFOP_ADD || op == DNS_DIFFOP_ADDRESIGN;
}

// RRSIG records group by the type they cover; every other type (SIG too)
// by itself alone.
dns_rdatatype_t covered(dns_rdata_t *rdata) {
    // Signatures over A and signatures over MX at the same name thus form two runs, and each
    // becomes a record set of its own.
    if (rdata->type == dns_rdatatype_rrsig) return dns_rdata_covers(rdata);
    return 0;
}

// True when t continues the run that starts with first. The class is part
// of the key: one database call carries one class, so a tuple of another
// class starts a run of its own instead of being stored under the first
// tuple's class.
bool samerun(dns_difftuple_t *first, dns_difftuple_t *t) {
    // The operations must be identical, so "add" and "add re-sign" do not share a run: diff_apply
    // decides about signing times once per run. The TTL is not compared; tuples that differ only
    // there stay together and take the TTL of the first.
    return t->op == first->op && t->rdata.type == first->rdata.type &&
           covered(&t->rdata) == covered(&first->rdata) &&
           t->rdata.rdclass == first->rdata.rdclass && dns_name_equal(&t->name, &first->name);
}

void diff_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void diff_log(int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    omu_log_vwrite(dns_lctx, DNS_LOGCATEGORY_GENERAL, DNS_LOGMODULE_DIFF, level, fmt, ap);
    va_end(ap);
}

// The earliest expiry among the set's online signatures, less `resign`;
// 0 when every signature is offline.
omu_stdtime_t resign_time(dns_rdataset_t *rdataset, omu_uint32_t resign) {
    omu_stdtime_t when = 0;
    omu_result_t result = dns_rdataset_first(rdataset);
    // The set must hold at least one record. diff_apply calls this only with a set that the
    // database has just handed back.
    INSIST(result == OMU_R_SUCCESS);
    for (; result == OMU_R_SUCCESS; result = dns_rdataset_next(rdataset)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(rdataset, &rdata);
        if ((rdata.flags & DNS_RDATAFLAG_OFFLINE) != 0) continue;
        dns_rdata_rrsig_t sig;
        // A signature that cannot be decoded is passed over and does not influence the result.
        if (dns_rdata_tostruct(&rdata, &sig, nullptr) != OMU_R_SUCCESS) continue;
        // With expiries 5000 and 4000 and a resign interval of 600 the candidates are 4400 and
        // 3400, and 3400 is returned. A value of 0 in `when` means that no candidate has been seen
        // yet.
        omu_stdtime_t t = sig.timeexpire - resign;
        if (when == 0 || t < when) when = t;
        dns_rdata_freestruct(&sig);
    }
    return when;
}

// Cuts the tuple list into runs and turns each run into one temporary record set, which is added
// to or subtracted from `ver` in a single database call. Only neighbouring tuples are joined, so
// an unsorted list still works but needs more calls. The first hard error ends the walk; runs
// applied before it stay in the version, and the caller has to discard that version if it wants
// none of them.
omu_result_t diff_apply(dns_diff_t *diff, dns_db_t *db, dns_dbversion_t *ver, bool warn) {
    REQUIRE(DNS_DIFF_VALID(diff));
    REQUIRE(DNS_DB_VALID(db));

    dns_difftuple_t *t = OMU_LIST_HEAD(diff->tuples);
    while (t != nullptr) {
        dns_difftuple_t *first = t;
        dns_diffop_t op = first->op;
        REQUIRE(op != DNS_DIFFOP_EXISTS);
        dns_rdatatype_t type = first->rdata.type;
        dns_rdatatype_t covers = covered(&first->rdata);

        if (first->rdata.rdclass != dns_db_class(db)) {
            // A record of another class cannot be stored in this database;
            // it comes from outside (a journal, a transfer), so refuse it.
            char namebuf[DNS_NAME_FORMATSIZE];
            dns_name_format(&first->name, namebuf, sizeof(namebuf));
            diff_log(OMU_LOG_WARNING,
                     "'%s': dns_diff_apply: record of class %u in a database of class %u", namebuf,
                     first->rdata.rdclass, dns_db_class(db));
            return DNS_R_BADCLASS;
        }

        dns_rdatalist_t rdl;
        dns_rdatalist_init(&rdl);
        rdl.type = type;
        rdl.covers = covers;
        rdl.rdclass = first->rdata.rdclass;
        // One record set carries one TTL, so the first tuple decides for its run. In a run with
        // TTLs 300 and 600 the second record is stored with 300; the tuple itself keeps its 600.
        rdl.ttl = first->ttl;

        dns_dbnode_t *node = nullptr;
        omu_result_t result;
        // NSEC3 records and the signatures over them are looked up through a separate call from
        // all other data. Both halves of the test are needed, because an RRSIG over NSEC3 has the
        // type RRSIG and shows NSEC3 only in `covers`.
        if (type == dns_rdatatype_nsec3 || covers == dns_rdatatype_nsec3)
            result = dns_db_findnsec3node(db, &first->name, true, &node);
        else
            result = dns_db_findnode(db, &first->name, true, &node);
        if (result != OMU_R_SUCCESS) return result;

        // The first tuple matches itself, so every pass of the outer loop consumes at least one
        // tuple and the walk ends.
        while (t != nullptr && samerun(first, t)) {
            INSIST(t->rdata.rdclass == rdl.rdclass);
            if (t->ttl != rdl.ttl && warn) {
                char namebuf[DNS_NAME_FORMATSIZE];
                char typebuf[DNS_RDATATYPE_FORMATSIZE];
                char classbuf[DNS_RDATACLASS_FORMATSIZE];
                dns_name_format(&t->name, namebuf, sizeof(namebuf));
                dns_rdatatype_format(t->rdata.type, typebuf, sizeof(typebuf));
                dns_rdataclass_format(t->rdata.rdclass, classbuf, sizeof(classbuf));
                diff_log(OMU_LOG_WARNING,
                         "'%s/%s/%s': TTL differs in rdataset, adjusting %lu -> %lu", namebuf,
                         typebuf, classbuf, static_cast<unsigned long>(t->ttl),
                         static_cast<unsigned long>(rdl.ttl));
            }
            // This uses the link inside the rdata, not the link of the tuple, so the tuple stays
            // in the diff's list and the next line can still step along it.
            OMU_LIST_APPEND(rdl.rdata, &t->rdata, link);
            t = OMU_LIST_NEXT(t, link);
        }

        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        result = dns_rdatalist_tordataset(&rdl, &rds);
        if (result != OMU_R_SUCCESS) {
            dns_db_detachnode(db, &node);
            return result;
        }
        dns_rdataset_settrust(&rds, dns_trust_ultimate);

        dns_rdataset_t ardataset;
        dns_rdataset_init(&ardataset);
        // Only a run of signatures marked for re-signing asks the database for the resulting set.
        // In the other cases `ardataset` stays unassociated, and the checks further down skip it.
        bool want_resign = rds.type == dns_rdatatype_rrsig &&
                           (op == DNS_DIFFOP_ADDRESIGN || op == DNS_DIFFOP_DELRESIGN);
        dns_rdataset_t *result_set = want_resign ? &ardataset : nullptr;

        if (isadd(op)) {
            result = dns_db_addrdataset(db, node, ver, 0, &rds,
                                        DNS_DBADD_MERGE | DNS_DBADD_EXACT | DNS_DBADD_EXACTTTL,
                                        result_set);
        } else {
            result = dns_db_subtractrdataset(db, node, ver, &rds, DNS_DBSUB_EXACT, result_set);
        }

        // Unlink the rdatas again: the tuples' links are only borrowed.
        while (!OMU_LIST_EMPTY(rdl.rdata)) {
            dns_rdata_t *r = OMU_LIST_HEAD(rdl.rdata);
            OMU_LIST_UNLINK(rdl.rdata, r, link);
        }
        dns_rdataset_disassociate(&rds);

        if (result == OMU_R_SUCCESS) {
            if (want_resign && dns_rdataset_isassociated(&ardataset)) {
                // The time is worked out from the whole set as it stands after the change, not
                // from the run alone, because signatures that were already there may expire
                // sooner.
                omu_stdtime_t when = resign_time(&ardataset, diff->resign);
                result = dns_db_setsigningtime(db, &ardataset, when);
                // A database that keeps no signing times is not an error; the records themselves
                // have been stored.
                if (result == OMU_R_NOTIMPLEMENTED) result = OMU_R_SUCCESS;
            }
        } else if (result == DNS_R_UNCHANGED) {
            // A run that changes nothing counts as success. The silent variant differs here and at
            // the TTL adjustment only by leaving out the message.
            if (warn) {
                char namebuf[DNS_NAME_FORMATSIZE];
                char classbuf[DNS_RDATACLASS_FORMATSIZE];
                dns_name_format(dns_db_origin(db), namebuf, sizeof(namebuf));
                dns_rdataclass_format(dns_db_class(db), classbuf, sizeof(classbuf));
                diff_log(OMU_LOG_WARNING, "%s/%s: dns_diff_apply: update with no effect", namebuf,
                         classbuf);
            }
            result = OMU_R_SUCCESS;
        } else if (result == DNS_R_NXRRSET) {
            // This result is accepted too: the run ends normally and the walk goes on with the
            // next one.
            result = OMU_R_SUCCESS;
        }
        if (dns_rdataset_isassociated(&ardataset)) dns_rdataset_disassociate(&ardataset);
        dns_db_detachnode(db, &node);
        if (result != OMU_R_SUCCESS) return result;
    }
    return OMU_R_SUCCESS;
}

}  // namespace

// Builds a tuple in one block: the structure first, then the bytes of the name, then the bytes of
// the rdata. The tuple therefore owns copies of both and outlives the caller's name and rdata.
// `*tp` must be null on entry and is set only on success.
omu_result_t dns_difftuple_create(omu_mem_t *mctx, dns_diffop_t op, const dns_name_t *name,
                                  dns_ttl_t ttl, const dns_rdata_t *rdata, dns_difftuple_t **tp) {
    REQUIRE(tp != nullptr && *tp == nullptr);
    REQUIRE(name != nullptr && rdata != nullptr);

    // For a name of 13 bytes and an rdata of 4 bytes this is the structure plus 17 bytes.
    // dns_difftuple_free computes the same sum from the tuple, so neither length may change while
    // the tuple exists.
    size_t size = sizeof(dns_difftuple_t) + name->length + rdata->length;
    void *block = omu_mem_get(mctx, size);
    if (block == nullptr) return OMU_R_NOMEMORY;
    auto *t = new (block) dns_difftuple_t;
    t->mctx = mctx;
    t->op = op;
    unsigned char *datap = reinterpret_cast<unsigned char *>(t + 1);

    if (name->length > 0) std::memcpy(datap, name->ndata, name->length);
    dns_name_init(&t->name, nullptr);
    dns_name_clone(name, &t->name);
    // The clone takes over the caller's description of the name; the data pointer is then turned
    // to the copy inside the block. The rdata below is handled in the same way. Without this step
    // the tuple would refer to memory it does not own.
    t->name.ndata = datap;
    datap += name->length;

    t->ttl = ttl;

    if (rdata->length > 0) std::memcpy(datap, rdata->data, rdata->length);
    dns_rdata_init(&t->rdata);
    dns_rdata_clone(rdata, &t->rdata);
    t->rdata.data = datap;

    OMU_LINK_INIT(&t->rdata, link);
    OMU_LINK_INIT(t, link);
    t->magic = DNS_DIFFTUPLE_MAGIC;
    *tp = t;
    return OMU_R_SUCCESS;
}

void dns_difftuple_free(dns_difftuple_t **tp) {
    REQUIRE(tp != nullptr && DNS_DIFFTUPLE_VALID(*tp));
    dns_difftuple_t *t = *tp;
    // The size has to be taken before the name is invalidated, and the memory context has to be
    // read before the destructor runs, since both come from the tuple that is going away.
    size_t size = sizeof(dns_difftuple_t) + t->name.length + t->rdata.length;
    dns_name_invalidate(&t->name);
    t->magic = 0;
    omu_mem_t *mctx = t->mctx;
    t->~dns_difftuple_t();
    omu_mem_put(mctx, t, size);
    *tp = nullptr;
}

// The copy has its own bytes, so its rdata can be edited without touching the original;
// increment_soa_serial relies on this. It belongs to the same memory context as the original.
omu_result_t dns_difftuple_copy(dns_difftuple_t *orig, dns_difftuple_t **copyp) {
    REQUIRE(DNS_DIFFTUPLE_VALID(orig));
    return dns_difftuple_create(orig->mctx, orig->op, &orig->name, orig->ttl, &orig->rdata, copyp);
}

// Sets up an empty list. Any old content is ignored and not freed, so a diff in use must go
// through dns_diff_clear first. A caller that needs re-signing sets `resign` afterwards.
void dns_diff_init(omu_mem_t *mctx, dns_diff_t *diff) {
    REQUIRE(diff != nullptr);
    diff->mctx = mctx;
    diff->resign = 0;
    OMU_LIST_INIT(diff->tuples);
    diff->magic = DNS_DIFF_MAGIC;
}

// Frees the tuples but leaves the diff valid, so it can be filled again without another
// dns_diff_init.
void dns_diff_clear(dns_diff_t *diff) {
    REQUIRE(DNS_DIFF_VALID(diff));
    dns_difftuple_t *t;
    while ((t = OMU_LIST_HEAD(diff->tuples)) != nullptr) {
        OMU_LIST_UNLINK(diff->tuples, t, link);
        dns_difftuple_free(&t);
    }
}

// Takes ownership: the caller's pointer becomes null and the tuple is freed with the diff. No
// search for an opposite tuple takes place, unlike in dns_diff_appendminimal.
void dns_diff_append(dns_diff_t *diff, dns_difftuple_t **tuplep) {
    REQUIRE(DNS_DIFF_VALID(diff));
    REQUIRE(tuplep != nullptr && DNS_DIFFTUPLE_VALID(*tuplep));
    OMU_LIST_APPEND(diff->tuples, *tuplep, link);
    *tuplep = nullptr;
}

// Keeps the diff minimal by looking for a tuple with the same name, rdata and TTL. If an "add"
// meets an earlier "del" of the same record, both are freed and nothing is appended. A different
// TTL prevents the match, so a TTL change stays as a deletion plus an addition. Each call scans
// the list from its head, so the cost grows with the length of the diff. The caller's pointer is
// null afterwards in every case.
void dns_diff_appendminimal(dns_diff_t *diff, dns_difftuple_t **tuplep) {
    REQUIRE(DNS_DIFF_VALID(diff));
    REQUIRE(tuplep != nullptr && DNS_DIFFTUPLE_VALID(*tuplep));
    dns_difftuple_t *nt = *tuplep;

    for (dns_difftuple_t *ot = OMU_LIST_HEAD(diff->tuples); ot != nullptr;
         ot = OMU_LIST_NEXT(ot, link)) {
        if (dns_name_equal(&ot->name, &nt->name) &&
            dns_rdata_compare(&ot->rdata, &nt->rdata) == 0 && ot->ttl == nt->ttl) {
            OMU_LIST_UNLINK(diff->tuples, ot, link);
            // The same operation twice on one record is reported, and the new tuple then takes the
            // place of the old one at the end of the list.
            if (ot->op == nt->op) {
                UNEXPECTED_ERROR("unexpected non-minimal diff");
            } else {
                dns_difftuple_free(tuplep);
            }
            dns_difftuple_free(&ot);
            // The loop must stop here, because `ot` has been freed and its link can no longer be
            // followed.
            break;
        }
    }
    if (*tuplep != nullptr) {
        OMU_LIST_APPEND(diff->tuples, *tuplep, link);
        *tuplep = nullptr;
    }
}

// Moves the tuples into an array, sorts the pointers and links them again in the new order. The
// array is obtained before the list is touched, so running out of memory leaves the diff as it
// was. qsort promises no order among equal elements, so `compare` must tell apart tuples whose
// order matters.
omu_result_t dns_diff_sort(dns_diff_t *diff, dns_diff_compare_func *compare) {
    REQUIRE(DNS_DIFF_VALID(diff));
    size_t n = 0;
    for (dns_difftuple_t *p = OMU_LIST_HEAD(diff->tuples); p != nullptr; p = OMU_LIST_NEXT(p, link))
        n++;
    if (n == 0) return OMU_R_SUCCESS;
    auto **v =
        static_cast<dns_difftuple_t **>(omu_mem_get(diff->mctx, n * sizeof(dns_difftuple_t *)));
    if (v == nullptr) return OMU_R_NOMEMORY;
    size_t i = 0;
    dns_difftuple_t *p;
    while ((p = OMU_LIST_HEAD(diff->tuples)) != nullptr) {
        OMU_LIST_UNLINK(diff->tuples, p, link);
        v[i++] = p;
    }
    INSIST(i == n);
    std::qsort(v, n, sizeof(v[0]), compare);
    for (i = 0; i < n; i++) OMU_LIST_APPEND(diff->tuples, v[i], link);
    omu_mem_put(diff->mctx, v, n * sizeof(dns_difftuple_t *));
    return OMU_R_SUCCESS;
}

omu_result_t dns_diff_apply(dns_diff_t *diff, dns_db_t *db, dns_dbversion_t *ver) {
    return diff_apply(diff, db, ver, true);
}

// Leaves out the messages about TTL adjustments and updates without effect. A record of the wrong
// class is still logged and refused.
omu_result_t dns_diff_applysilently(dns_diff_t *diff, dns_db_t *db, dns_dbversion_t *ver) {
    return diff_apply(diff, db, ver, false);
}

// Groups tuples as diff_apply does, but hands each record set to a callback instead of a database.
// The set is valid only during the call, since it is taken apart directly afterwards.
omu_result_t dns_diff_load(dns_diff_t *diff, dns_addrdatasetfunc_t addfunc, void *add_private) {
    REQUIRE(DNS_DIFF_VALID(diff));
    dns_difftuple_t *t = OMU_LIST_HEAD(diff->tuples);
    while (t != nullptr) {
        dns_difftuple_t *first = t;
        dns_rdatalist_t rdl;
        dns_rdatalist_init(&rdl);
        rdl.type = first->rdata.type;
        rdl.covers = covered(&first->rdata);
        rdl.rdclass = first->rdata.rdclass;
        rdl.ttl = first->ttl;
        while (t != nullptr && samerun(first, t)) {
            OMU_LIST_APPEND(rdl.rdata, &t->rdata, link);
            t = OMU_LIST_NEXT(t, link);
        }
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        omu_result_t result = dns_rdatalist_tordataset(&rdl, &rds);
        if (result == OMU_R_SUCCESS) {
            dns_rdataset_settrust(&rds, dns_trust_ultimate);
            // Loading has no way to express a removal, so each run has to consist of plain
            // additions; anything else is a mistake of the caller and stops the program.
            REQUIRE(first->op == DNS_DIFFOP_ADD);
            result = addfunc(add_private, &first->name, &rds);
            dns_rdataset_disassociate(&rds);
        }
        // The rdatas are unlinked before the result is examined, so an error from the callback
        // also returns with the tuples' rdata links free for later use.
        while (!OMU_LIST_EMPTY(rdl.rdata)) {
            dns_rdata_t *r = OMU_LIST_HEAD(rdl.rdata);
            OMU_LIST_UNLINK(rdl.rdata, r, link);
        }
        if (result == DNS_R_UNCHANGED) {
            diff_log(OMU_LOG_WARNING, "dns_diff_load: update with no effect");
        } else if (result != OMU_R_SUCCESS && result != DNS_R_NXRRSET) {
            return result;
        }
    }
    return OMU_R_SUCCESS;
}

// Prints one line per tuple, to `file` or, when that is null, to the debug log at level 7. One
// text buffer serves all tuples and keeps the size it has grown to.
omu_result_t dns_diff_print(dns_diff_t *diff, FILE *file) {
    REQUIRE(DNS_DIFF_VALID(diff));
    unsigned int size = 2048;
    void *mem = omu_mem_get(diff->mctx, size);
    if (mem == nullptr) return OMU_R_NOMEMORY;
    omu_result_t result = OMU_R_SUCCESS;

    for (dns_difftuple_t *t = OMU_LIST_HEAD(diff->tuples); t != nullptr;
         t = OMU_LIST_NEXT(t, link)) {
        dns_rdatalist_t rdl;
        dns_rdatalist_init(&rdl);
        rdl.rdclass = t->rdata.rdclass;
        rdl.type = t->rdata.type;
        rdl.covers = covered(&t->rdata);
        rdl.ttl = t->ttl;
        dns_rdata_t rd = DNS_RDATA_INIT;
        // The clone gets a link of its own, so the tuple's rdata is never put on this temporary
        // list.
        dns_rdata_clone(&t->rdata, &rd);
        OMU_LIST_APPEND(rdl.rdata, &rd, link);
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        result = dns_rdatalist_tordataset(&rdl, &rds);
        if (result != OMU_R_SUCCESS) {
            UNEXPECTED_ERROR("diff_tuple_tordataset failed: %s", omu_result_totext(result));
            result = OMU_R_UNEXPECTED;
            break;
        }
        omu_buffer_t buf;
        for (;;) {
            omu_buffer_init(&buf, mem, size);
            result = dns_rdataset_totext(&rds, &t->name, false, false, &buf);
            if (result != OMU_R_NOSPACE) break;
            // The text is not needed any more, so the buffer is replaced rather than extended, and
            // the record is rendered again from the start: 2048 bytes, then 3072, then 4096. If
            // the allocation fails, `mem` stays null and the release at the end is skipped.
            omu_mem_put(diff->mctx, mem, size);
            size += 1024;
            mem = omu_mem_get(diff->mctx, size);
            if (mem == nullptr) {
                result = OMU_R_NOMEMORY;
                break;
            }
        }
        dns_rdataset_disassociate(&rds);
        if (result != OMU_R_SUCCESS) break;
        omu_region_t r;
        omu_buffer_usedregion(&buf, &r);
        // The rendered record must end in a newline, which is cut off so that the operation word
        // and the record form one line with a single line end.
        INSIST(r.length > 0 && r.base[r.length - 1] == '\n');
        int len = static_cast<int>(r.length - 1);
        if (file != nullptr) {
            std::fprintf(file, "%s %.*s\n", opword(t->op), len, reinterpret_cast<char *>(r.base));
        } else {
            diff_log(OMU_LOG_DEBUG(7), "%s %.*s", opword(t->op), len,
                     reinterpret_cast<char *>(r.base));
        }
    }
    if (mem != nullptr) omu_mem_put(diff->mctx, mem, size);
    return result;
}
