// Root hints: the hints database from a file or from the built-in list of
// the root servers, the check that it holds nothing but the root's NS set
// and its servers' addresses, and the comparison with what priming found.
#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/log.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/rootns.h>
#include <dns/view.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/error.h>
#include <omu/log.h>

#include <cstring>

namespace {

// dns_rootns_create takes the built-in list for this class alone. Another class without a file
// name ends in OMU_R_NOTFOUND, because the records below are written with class IN and do not
// belong in a database of another class.
constexpr dns_rdataclass_t class_in = 1;  // the built-in hints are the Internet's

// The root servers as of this writing: 13 names, each with one IPv4 and
// one IPv6 address. The NS set lives for six days, the addresses for
// about six weeks; priming replaces them in the cache in any case.
constexpr const char builtin_hints[] =
    ";\n"
    "; Root name servers of the Internet, used to prime the cache\n"
    ";\n"
    "$TTL 518400\n"
    ".\t518400\tIN\tNS\ta.root-servers.net.\n"
    ".\t518400\tIN\tNS\tb.root-servers.net.\n"
    ".\t518400\tIN\tNS\tc.root-servers.net.\n"
    ".\t518400\tIN\tNS\td.root-servers.net.\n"
    ".\t518400\tIN\tNS\te.root-servers.net.\n"
    ".\t518400\tIN\tNS\tf.root-servers.net.\n"
    ".\t518400\tIN\tNS\tg.root-servers.net.\n"
    ".\t518400\tIN\tNS\th.root-servers.net.\n"
    ".\t518400\tIN\tNS\ti.root-servers.net.\n"
    ".\t518400\tIN\tNS\tj.root-servers.net.\n"
    ".\t518400\tIN\tNS\tk.root-servers.net.\n"
    ".\t518400\tIN\tNS\tl.root-servers.net.\n"
    ".\t518400\tIN\tNS\tm.root-servers.net.\n"
    "a.root-servers.net.\t3600000\tIN\tA\t198.41.0.4\n"
    "a.root-servers.net.\t3600000\tIN\tAAAA\t2001:503:ba3e::2:30\n"
    "b.root-servers.net.\t3600000\tIN\tA\t170.247.170.2\n"
    "b.root-servers.net.\t3600000\tIN\tAAAA\t2801:1b8:10::b\n"
    "c.root-servers.net.\t3600000\tIN\tA\t192.33.4.12\n"
    "c.root-servers.net.\t3600000\tIN\tAAAA\t2001:500:2::c\n"
    "d.root-servers.net.\t3600000\tIN\tA\t199.7.91.13\n"
    "d.root-servers.net.\t3600000\tIN\tAAAA\t2001:500:2d::d\n"
    "e.root-servers.net.\t3600000\tIN\tA\t192.203.230.10\n"
    "e.root-servers.net.\t3600000\tIN\tAAAA\t2001:500:a8::e\n"
    "f.root-servers.net.\t3600000\tIN\tA\t192.5.5.241\n"
    "f.root-servers.net.\t3600000\tIN\tAAAA\t2001:500:2f::f\n"
    "g.root-servers.net.\t3600000\tIN\tA\t192.112.36.4\n"
    "g.root-servers.net.\t3600000\tIN\tAAAA\t2001:500:12::d0d\n"
    "h.root-servers.net.\t3600000\tIN\tA\t198.97.190.53\n"
    "h.root-servers.net.\t3600000\tIN\tAAAA\t2001:500:1::53\n"
    "i.root-servers.net.\t3600000\tIN\tA\t192.36.148.17\n"
    "i.root-servers.net.\t3600000\tIN\tAAAA\t2001:7fe::53\n"
    "j.root-servers.net.\t3600000\tIN\tA\t192.58.128.30\n"
    "j.root-servers.net.\t3600000\tIN\tAAAA\t2001:503:c27::2:30\n"
    "k.root-servers.net.\t3600000\tIN\tA\t193.0.14.129\n"
    "k.root-servers.net.\t3600000\tIN\tAAAA\t2001:7fd::1\n"
    "l.root-servers.net.\t3600000\tIN\tA\t199.7.83.42\n"
    "l.root-servers.net.\t3600000\tIN\tAAAA\t2001:500:9f::42\n"
    "m.root-servers.net.\t3600000\tIN\tA\t202.12.27.33\n"
    "m.root-servers.net.\t3600000\tIN\tAAAA\t2001:dc3::35\n";

// Whether name is the target of one of the NS records of rootns.
bool in_rootns(dns_rdataset_t *rootns, const dns_name_t *name) {
    // check_hints ignores the result of its look-up, so a database without a root NS set can
    // arrive here as an unassociated set. Answering false then makes a server address count as
    // extra data.
    if (!dns_rdataset_isassociated(rootns)) return false;
    // The walk moves the cursor inside rootns, so a caller must not be iterating the same set
    // while it asks. dns_root_checkhints keeps to this by walking one NS set and passing the
    // other.
    for (omu_result_t result = dns_rdataset_first(rootns); result == OMU_R_SUCCESS;
         result = dns_rdataset_next(rootns)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(rootns, &rdata);
        dns_rdata_ns_t ns;
        if (dns_rdata_tostruct(&rdata, &ns, nullptr) != OMU_R_SUCCESS) continue;
        bool match = dns_name_compare(name, &ns.name) == 0;
        // The comparison is kept in match because ns is released before it is acted on; that way
        // both the early return and the next turn leave nothing of ns behind.
        dns_rdata_freestruct(&ns);
        if (match) return true;
    }
    return false;
}

// The hints hold only the root NS set and its servers' addresses.
omu_result_t check_hints(dns_db_t *db) {
    dns_rdataset_t rootns;
    // Has to come before the first jump to cleanup, where the set is asked whether it is
    // associated.
    dns_rdataset_init(&rootns);
    dns_fixedname_t ffound;
    dns_name_t *found = dns_fixedname_initname(&ffound);
    (void)dns_db_find(db, dns_rootname, nullptr, dns_rdatatype_ns, 0, 0, nullptr, found, &rootns,
                      nullptr);
    dns_dbiterator_t *dbiter = nullptr;
    omu_result_t result = dns_db_createiterator(db, 0, &dbiter);
    if (result != OMU_R_SUCCESS) goto cleanup;
    // One result variable drives both loops. The inner loop normally leaves OMU_R_NOMORE in it,
    // and the step of this loop overwrites that with the outcome of dns_dbiterator_next. An error
    // that is to stop the walk must therefore break; storing it in result is not enough.
    for (result = dns_dbiterator_first(dbiter); result == OMU_R_SUCCESS;
         result = dns_dbiterator_next(dbiter)) {
        dns_dbnode_t *node = nullptr;
        dns_fixedname_t fname;
        dns_name_t *name = dns_fixedname_initname(&fname);
        result = dns_dbiterator_current(dbiter, &node, name);
        if (result != OMU_R_SUCCESS) break;
        dns_rdatasetiter_t *rdsiter = nullptr;
        result = dns_db_allrdatasets(db, node, nullptr, 0, &rdsiter);
        if (result != OMU_R_SUCCESS) {
            dns_db_detachnode(db, &node);
            break;
        }
        bool bad = false;
        // bad is tested along with the iterator's result, so the walk over a node's sets stops
        // after the first offending one. An A set at a.root-servers.net. passes when the root NS
        // set names that host, while an MX set there takes the default branch and fails the check.
        for (result = dns_rdatasetiter_first(rdsiter); result == OMU_R_SUCCESS && !bad;
             result = dns_rdatasetiter_next(rdsiter)) {
            dns_rdataset_t rdataset;
            dns_rdataset_init(&rdataset);
            dns_rdatasetiter_current(rdsiter, &rdataset);
            switch (rdataset.type) {
                case dns_rdatatype_a:
                case dns_rdatatype_aaaa:
                    bad = !in_rootns(&rootns, name);
                    break;
                case dns_rdatatype_ns:
                    bad = !dns_name_equal(name, dns_rootname);
                    break;
                default:
                    bad = true;
                    break;
            }
            dns_rdataset_disassociate(&rdataset);
        }
        dns_rdatasetiter_destroy(&rdsiter);
        dns_db_detachnode(db, &node);
        // The set iterator and the node are released before bad is looked at, so this break needs
        // no clean-up of its own.
        if (bad) {
            result = OMU_R_FAILURE;
            break;
        }
    }
    // Running out of names is the good end of the walk. OMU_R_FAILURE and iterator errors keep
    // their value, and the caller treats them alike, as a reason to warn.
    if (result == OMU_R_NOMORE) result = OMU_R_SUCCESS;
    dns_dbiterator_destroy(&dbiter);
cleanup:
    if (dns_rdataset_isassociated(&rootns)) dns_rdataset_disassociate(&rootns);
    return result;
}

}  // namespace

omu_result_t dns_rootns_create(omu_mem_t *mctx, dns_rdataclass_t rdclass, const char *filename,
                               dns_db_t **target) {
    // The caller's pointer must be null on entry and is written only after loading has worked, so
    // after a failure it is still null and there is nothing to detach.
    REQUIRE(target != nullptr && *target == nullptr);
    dns_db_t *db = nullptr;
    omu_result_t result =
        dns_db_create(mctx, "rbt", dns_rootname, dns_dbtype_zone, rdclass, 0, nullptr, &db);
    if (result != OMU_R_SUCCESS) return result;

    dns_rdatacallbacks_t callbacks;
    dns_rdatacallbacks_init(&callbacks);
    dns_dbload_t *dbload = nullptr;
    result = dns_db_beginload(db, &callbacks.add, &dbload);
    if (result != OMU_R_SUCCESS) {
        dns_db_detach(&db);
        return result;
    }
    // The loader passes this value to the add callback with the records, so it has to be set after
    // dns_db_beginload has produced dbload and before either master-file call.
    callbacks.add_private = dbload;
    dns_name_t *root = const_cast<dns_name_t *>(dns_rootname);
    if (filename != nullptr) {
        result =
            dns_master_loadfile(filename, root, root, rdclass, DNS_MASTER_HINT, &callbacks, mctx);
    } else if (rdclass == class_in) {
        omu_buffer_t source;
        // sizeof counts the NUL that ends the literal, which is no part of the master-file text,
        // hence the - 1. omu_buffer_add then marks the whole text as used; a freshly initialised
        // buffer counts as empty and the loader would find nothing in it.
        omu_buffer_init(&source, const_cast<char *>(builtin_hints), sizeof(builtin_hints) - 1);
        omu_buffer_add(&source, sizeof(builtin_hints) - 1);
        result =
            dns_master_loadbuffer(&source, root, root, rdclass, DNS_MASTER_HINT, &callbacks, mctx);
    } else {
        result = OMU_R_NOTFOUND;
    }
    // All three branches above lead here, the failed ones too, because dbload is open and has to
    // be closed. The result of closing replaces only a good load result, so an earlier load error
    // is the one returned.
    omu_result_t eresult = dns_db_endload(db, &dbload);
    if (result == OMU_R_SUCCESS || result == DNS_R_SEENINCLUDE) result = eresult;
    if (result != OMU_R_SUCCESS && result != DNS_R_SEENINCLUDE) {
        dns_db_detach(&db);
        return result;
    }
    // Extra data is worth a warning but does not keep the hints from being used: the database is
    // handed over either way.
    if (check_hints(db) != OMU_R_SUCCESS)
        omu_log_write(dns_lctx, DNS_LOGCATEGORY_GENERAL, DNS_LOGMODULE_HINTS, OMU_LOG_WARNING,
                      "extra data in root hints '%s'",
                      filename != nullptr ? filename : "<BUILT-IN>");
    *target = db;
    return OMU_R_SUCCESS;
}

// ---- Comparing the hints with the cache after priming ----

namespace {

struct Where {
    const char *sep;   // "" or ": view "
    const char *name;  // "" or the view's name
};

Where where(dns_view_t *view) {
    // These two view names are kept out of the log. With them a message begins with "checkhints:
    // ", while a view called lan gives "checkhints: view lan: ".
    if (strcmp(view->name, "_tarn") == 0 || strcmp(view->name, "_default") == 0) return {"", ""};
    return {": view ", view->name};
}

void report(dns_view_t *view, const dns_name_t *name, bool missing, dns_rdata_t *rdata) {
    char namebuf[DNS_NAME_FORMATSIZE], typebuf[64];
    // Room for the longest text of an IPv6 address, the form with an IPv4 tail: 45 characters plus
    // the NUL that sizeof counts. report is reached with A and AAAA records only, so the
    // conversion below fits.
    char databuf[sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:123.123.123.123")];
    dns_name_format(name, namebuf, sizeof(namebuf));
    dns_rdatatype_format(rdata->type, typebuf, sizeof(typebuf));
    omu_buffer_t buffer;
    // The buffer is one octet shorter than databuf, so the terminator written after the used part
    // has a place even behind 45 characters.
    omu_buffer_init(&buffer, databuf, sizeof(databuf) - 1);
    RUNTIME_CHECK(dns_rdata_totext(rdata, nullptr, &buffer) == OMU_R_SUCCESS);
    databuf[omu_buffer_usedlength(&buffer)] = '\0';
    Where w = where(view);
    omu_log_write(dns_lctx, DNS_LOGCATEGORY_GENERAL, DNS_LOGMODULE_HINTS, OMU_LOG_WARNING,
                  missing ? "checkhints%s%s: %s/%s (%s) missing from hints"
                          : "checkhints%s%s: %s/%s (%s) extra record in hints",
                  w.sep, w.name, namebuf, typebuf, databuf);
}

// A linear search, so the order of records in the two sets does not matter. It moves the cursor of
// rrset; the walk in reportdiff goes on undisturbed because it iterates the other set.
bool inrrset(dns_rdataset_t *rrset, dns_rdata_t *rdata) {
    for (omu_result_t result = dns_rdataset_first(rrset); result == OMU_R_SUCCESS;
         result = dns_rdataset_next(rrset)) {
        dns_rdata_t current = DNS_RDATA_INIT;
        dns_rdataset_current(rrset, &current);
        if (dns_rdata_compare(rdata, &current) == 0) return true;
    }
    return false;
}

// Reports every record of from that is not in to (missing: from is the
// cache's set).
void reportdiff(dns_view_t *view, const dns_name_t *name, dns_rdataset_t *from, dns_rdataset_t *to,
                bool missing) {
    for (omu_result_t result = dns_rdataset_first(from); result == OMU_R_SUCCESS;
         result = dns_rdataset_next(from)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(from, &rdata);
        // Without a set to compare with, each record counts as a difference. That is how a type
        // the hints lack altogether is reported, address by address.
        if (to == nullptr || !inrrset(to, &rdata)) report(view, name, missing, &rdata);
    }
}

void check_address_records(dns_view_t *view, dns_db_t *hints, dns_db_t *db, const dns_name_t *name,
                           omu_stdtime_t now) {
    for (dns_rdatatype_t type : {dns_rdatatype_a, dns_rdatatype_aaaa}) {
        dns_rdataset_t hintrrset, rootrrset;
        dns_rdataset_init(&hintrrset);
        dns_rdataset_init(&rootrrset);
        dns_fixedname_t ffound;
        dns_name_t *found = dns_fixedname_initname(&ffound);
        omu_result_t hresult =
            dns_db_find(hints, name, nullptr, type, 0, now, nullptr, found, &hintrrset, nullptr);
        // Server addresses may be held as glue. ALLOWGLUE lets the search return them, and
        // DNS_R_GLUE is then folded into success; otherwise neither branch below would look at
        // them.
        omu_result_t rresult = dns_db_find(db, name, nullptr, type, DNS_DBFIND_ALLOWGLUE, now,
                                           nullptr, found, &rootrrset, nullptr);
        if (rresult == DNS_R_GLUE) rresult = OMU_R_SUCCESS;
        if (hresult == OMU_R_SUCCESS && rresult == OMU_R_SUCCESS) {
            // Two passes give both directions of the difference. If the cache has X and Y and the
            // hints have Y and Z, the first pass reports X as missing and the second reports Z as
            // extra.
            reportdiff(view, name, &rootrrset, &hintrrset, true);
            reportdiff(view, name, &hintrrset, &rootrrset, false);
        } else if ((hresult == OMU_R_NOTFOUND || hresult == DNS_R_NXRRSET ||
                    hresult == DNS_R_NXDOMAIN) &&
                   rresult == OMU_R_SUCCESS) {
            // The hints are a zone database: a server they name without
            // that type answers "no such rrset", which lacks it all the same.
            reportdiff(view, name, &rootrrset, nullptr, true);
        }
        if (dns_rdataset_isassociated(&hintrrset)) dns_rdataset_disassociate(&hintrrset);
        if (dns_rdataset_isassociated(&rootrrset)) dns_rdataset_disassociate(&rootrrset);
    }
}

}  // namespace

// Findings go to the log only; neither database is changed and nothing is returned. If either root
// NS set cannot be read there is nothing to compare, and one warning is all that is written.
void dns_root_checkhints(dns_view_t *view, dns_db_t *hints, dns_db_t *db) {
    REQUIRE(DNS_VIEW_VALID(view));
    REQUIRE(hints != nullptr && db != nullptr);
    omu_stdtime_t now;
    omu_stdtime_get(&now);
    Where w = where(view);
    dns_rdataset_t hintns, rootns;
    dns_rdataset_init(&hintns);
    dns_rdataset_init(&rootns);
    dns_fixedname_t ffound;
    dns_name_t *found = dns_fixedname_initname(&ffound);
    omu_result_t result = dns_db_find(hints, dns_rootname, nullptr, dns_rdatatype_ns, 0, now,
                                      nullptr, found, &hintns, nullptr);
    if (result != OMU_R_SUCCESS) {
        omu_log_write(dns_lctx, DNS_LOGCATEGORY_GENERAL, DNS_LOGMODULE_HINTS, OMU_LOG_WARNING,
                      "checkhints%s%s: unable to get root NS rrset from hints: %s", w.sep, w.name,
                      omu_result_totext(result));
        goto cleanup;
    }
    result = dns_db_find(db, dns_rootname, nullptr, dns_rdatatype_ns, 0, now, nullptr, found,
                         &rootns, nullptr);
    if (result != OMU_R_SUCCESS) {
        omu_log_write(dns_lctx, DNS_LOGCATEGORY_GENERAL, DNS_LOGMODULE_HINTS, OMU_LOG_WARNING,
                      "checkhints%s%s: unable to get root NS rrset from cache: %s", w.sep, w.name,
                      omu_result_totext(result));
        goto cleanup;
    }
    for (result = dns_rdataset_first(&rootns); result == OMU_R_SUCCESS;
         result = dns_rdataset_next(&rootns)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(&rootns, &rdata);
        dns_rdata_ns_t ns;
        if (dns_rdata_tostruct(&rdata, &ns, nullptr) != OMU_R_SUCCESS) continue;
        if (!in_rootns(&hintns, &ns.name)) {
            char namebuf[DNS_NAME_FORMATSIZE];
            dns_name_format(&ns.name, namebuf, sizeof(namebuf));
            omu_log_write(dns_lctx, DNS_LOGCATEGORY_GENERAL, DNS_LOGMODULE_HINTS, OMU_LOG_WARNING,
                          "checkhints%s%s: unable to find root NS '%s' in hints", w.sep, w.name,
                          namebuf);
        } else {
            check_address_records(view, hints, db, &ns.name, now);
        }
        dns_rdata_freestruct(&ns);
    }
    for (result = dns_rdataset_first(&hintns); result == OMU_R_SUCCESS;
         result = dns_rdataset_next(&hintns)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(&hintns, &rdata);
        dns_rdata_ns_t ns;
        if (dns_rdata_tostruct(&rdata, &ns, nullptr) != OMU_R_SUCCESS) continue;
        // Only the name is reported in this direction. Servers found in both sets had their
        // addresses compared in the first loop, and doing it again would log each difference
        // twice.
        if (!in_rootns(&rootns, &ns.name)) {
            char namebuf[DNS_NAME_FORMATSIZE];
            dns_name_format(&ns.name, namebuf, sizeof(namebuf));
            omu_log_write(dns_lctx, DNS_LOGCATEGORY_GENERAL, DNS_LOGMODULE_HINTS, OMU_LOG_WARNING,
                          "checkhints%s%s: extra NS '%s' in hints", w.sep, w.name, namebuf);
        }
        dns_rdata_freestruct(&ns);
    }
cleanup:
    if (dns_rdataset_isassociated(&rootns)) dns_rdataset_disassociate(&rootns);
    if (dns_rdataset_isassociated(&hintns)) dns_rdataset_disassociate(&hintns);
}
