// The checks a freshly loaded zone passes before it is served: MX, SRV and
// NS targets without addresses or at aliases, missing glue below a
// delegation, duplicate records that differ only in letter case, weak RSA
// keys, and the apex NS count with its in-zone targets.
#include <dns/dbiterator.h>
#include <dns/log.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <omu/error.h>
#include <omu/log.h>

#include <algorithm>
#include <vector>

#include "zone/zone_p.h"

namespace {

// Walks a loaded zone database once in check_walk, hands the targets of MX, SRV and delegation NS
// records to the per-type checks, and folds their answers into one verdict for integrity and one
// for duplicates. The target checks look a name up in the same database, log at a level that
// starts from the zone type, and report failure as false. Targets outside the zone can only be
// judged by the optional hooks checkmx, checksrv and checkns. The DNSKEY check does nothing but
// log, and the apex NS count is a separate path that returns numbers instead of a verdict.
constexpr dns_rdataclass_t CLASS_IN = 1;
constexpr unsigned int TEXTBUF = 1024;

// The level is more than a log setting: check_target derives its verdict from it, so a finding
// that is an error in a master is a warning, and therefore passes, in every other zone type.
int type_level(dns_zone_t *zone) {
    return zone->type == dns_zone_master ? OMU_LOG_ERROR : OMU_LOG_WARNING;
}

// The origin counts as inside its own zone, since a name is a subdomain of itself.
bool inzone(dns_zone_t *zone, const dns_name_t *name) {
    return dns_name_issubdomain(name, &zone->origin);
}

// A for `name`, then AAAA when A is absent; the last lookup's result.
// In `version` (null: the current one), so that an update's check sees
// the addresses the update itself, or an earlier one not yet committed,
// adds.
omu_result_t find_address(dns_db_t *db, dns_dbversion_t *version, dns_name_t *name,
                          dns_name_t *foundname) {
    // The options are 0, so glue is not accepted as an answer: a target below a delegation comes
    // back as DNS_R_DELEGATION, not as success.
    omu_result_t result =
        dns_db_find(db, name, version, dns_rdatatype_a, 0, 0, nullptr, foundname, nullptr, nullptr);
    // Only "the name exists but has no A" makes a second lookup useful. A missing name, an alias
    // or a delegation stands in the way of AAAA just as it does of A, so those results are
    // returned as they are.
    if (result == DNS_R_NXRRSET) {
        result = dns_db_find(db, name, version, dns_rdatatype_aaaa, 0, 0, nullptr, foundname,
                             nullptr, nullptr);
    }
    // After the second lookup both the result and foundname belong to AAAA; callers print
    // foundname as the DNAME's owner when the result is DNS_R_DNAME.
    return result;
}

// The shared shape of the MX and SRV checks: what their messages say and
// which options lower or silence them.
struct target_rules {
    const char *type;           // "MX" or "SRV"
    unsigned int warnalias;     // alias findings are warnings
    unsigned int ignorealias;   // ... and are not logged
    bool noaddr_fails;          // a target without addresses can fail the zone
};

// Returns true when the target may stay, false when it should fail the zone. The hook may be null.
// It is asked in two cases, a target outside the zone and one below a delegation, because this
// database holds no authoritative answer for either; without a hook both pass.
omu_boolean_t check_target(dns_zone_t *zone, dns_db_t *db, dns_name_t *name, dns_name_t *owner,
                           const target_rules &rules, omu_boolean_t (*hook)(dns_zone_t *,
                                                                            dns_name_t *,
                                                                            dns_name_t *)) {
    if (!inzone(zone, name)) return hook != nullptr ? hook(zone, name, owner) : true;

    // From here on the level carries the verdict: whatever lowers it to a warning also turns the
    // answer into true.
    int level = type_level(zone);
    dns_fixedname_t fixed;
    dns_name_t *foundname = dns_fixedname_initname(&fixed);
    // The null version selects the current one, which suits a check of data that is already in the
    // database.
    omu_result_t result = find_address(db, nullptr, name, foundname);
    if (result == OMU_R_SUCCESS) return true;

    char ownerbuf[TEXTBUF], namebuf[TEXTBUF], altbuf[TEXTBUF];
    if (result == DNS_R_NXRRSET || result == DNS_R_NXDOMAIN || result == DNS_R_EMPTYNAME) {
        // SRV takes this branch: the finding is logged at the zone's level, an error for a master,
        // and the record still passes.
        if (!rules.noaddr_fails) {
            dns_name_format(owner, ownerbuf, sizeof(ownerbuf));
            dns_name_format(name, namebuf, sizeof(namebuf));
            dns_zone_log(zone, level, "%s/%s '%s' has no address records (A or AAAA)", ownerbuf,
                         rules.type, namebuf);
            return true;
        }
        // For an MX target without addresses in a master zone, the level stays an error and the
        // answer is false if CHECKMXFAIL is set; if it is not, the level drops to a warning and
        // the answer is true. A slave starts at a warning, so it passes either way.
        if (!DNS_ZONE_OPTION(zone, DNS_ZONEOPT_CHECKMXFAIL)) level = OMU_LOG_WARNING;
        dns_name_format(owner, ownerbuf, sizeof(ownerbuf));
        dns_name_format(name, namebuf, sizeof(namebuf));
        dns_zone_log(zone, level, "%s/%s '%s' has no address records (A or AAAA)", ownerbuf,
                     rules.type, namebuf);
        return level == OMU_LOG_WARNING;
    }
    if (result == DNS_R_CNAME || result == DNS_R_DNAME) {
        // Either option lowers the level, so ignoring aliases alone is enough to make them pass;
        // the warn option need not be set as well.
        if (DNS_ZONE_OPTION(zone, rules.warnalias) || DNS_ZONE_OPTION(zone, rules.ignorealias)) {
            level = OMU_LOG_WARNING;
        }
        // Only the message depends on this option by now, the level having been settled above.
        if (!DNS_ZONE_OPTION(zone, rules.ignorealias)) {
            dns_name_format(owner, ownerbuf, sizeof(ownerbuf));
            dns_name_format(name, namebuf, sizeof(namebuf));
            if (result == DNS_R_CNAME) {
                dns_zone_log(zone, level, "%s/%s '%s' is a CNAME (illegal)", ownerbuf, rules.type,
                             namebuf);
            } else {
                // For a DNAME the target itself does not own the alias, so the message also names
                // foundname, the ancestor where the DNAME sits.
                dns_name_format(foundname, altbuf, sizeof(altbuf));
                dns_zone_log(zone, level, "%s/%s '%s' is below a DNAME '%s' (illegal)", ownerbuf,
                             rules.type, namebuf, altbuf);
            }
        }
        return level == OMU_LOG_WARNING;
    }
    if (result == DNS_R_DELEGATION && hook != nullptr) return hook(zone, name, owner);
    // Reached by a delegation without a hook and by any lookup result not listed above; neither is
    // held against the zone.
    return true;
}

// The rule tables hold option bits, not settings: each zone's own options are tested against them
// at check time, so one constant table serves all zones.
constexpr target_rules MX_RULES = {"MX", DNS_ZONEOPT_WARNMXCNAME, DNS_ZONEOPT_IGNOREMXCNAME,
                                   true};
constexpr target_rules SRV_RULES = {"SRV", DNS_ZONEOPT_WARNSRVCNAME, DNS_ZONEOPT_IGNORESRVCNAME,
                                    false};

}  // namespace

omu_boolean_t zone_check_mx(dns_zone_t *zone, dns_db_t *db, dns_name_t *name, dns_name_t *owner) {
    return check_target(zone, db, name, owner, MX_RULES, zone->checkmx);
}

// Only this wrapper knows the root target's special meaning; it must be handled before
// check_target, which would treat "." as a name outside the zone and pass it to the hook.
omu_boolean_t zone_check_srv(dns_zone_t *zone, dns_db_t *db, dns_name_t *name,
                             dns_name_t *owner) {
    // "." says there is no such service: nothing to look up.
    if (dns_name_equal(name, dns_rootname)) return true;
    return check_target(zone, db, name, owner, SRV_RULES, zone->checksrv);
}

// Checks one NS target of the delegation at `owner`. Unlike find_address it accepts glue, and it
// keeps the record sets it found so that the checkns hook can compare them with what it learns
// elsewhere. What this function logs itself leaves the answer true; false comes only from the
// hook.
omu_boolean_t zone_check_glue(dns_zone_t *zone, dns_db_t *db, dns_name_t *name,
                              dns_name_t *owner) {
    omu_boolean_t answer = true;
    if (!inzone(zone, name)) {
        if (zone->checkns != nullptr) return zone->checkns(zone, name, owner, nullptr, nullptr);
        return true;
    }
    int level = type_level(zone);
    dns_fixedname_t fixed;
    dns_name_t *foundname = dns_fixedname_initname(&fixed);
    dns_rdataset_t a, aaaa;
    // Both sets must be initialised before any lookup, because the exits below ask whether they
    // are associated, even when a lookup never filled them.
    dns_rdataset_init(&a);
    dns_rdataset_init(&aaaa);
    char ownerbuf[TEXTBUF], namebuf[TEXTBUF], altbuf[TEXTBUF];

    omu_result_t result = dns_db_find(db, name, nullptr, dns_rdatatype_a, DNS_DBFIND_ALLOWGLUE, 0,
                                      nullptr, foundname, &a, nullptr);
    if (result == OMU_R_SUCCESS) {
        dns_rdataset_disassociate(&a);
        return true;
    }
    // Whatever set comes with a delegation result is not an address set for this name. Releasing
    // it keeps the rule the hook call relies on: if `a` is still associated, it holds A glue.
    if (result == DNS_R_DELEGATION && dns_rdataset_isassociated(&a)) dns_rdataset_disassociate(&a);
    // AAAA is tried when A is missing, hidden by a delegation, or present only as glue. In the
    // last case `a` stays associated across this lookup.
    if (result == DNS_R_NXRRSET || result == DNS_R_DELEGATION || result == DNS_R_GLUE) {
        omu_result_t tresult = dns_db_find(db, name, nullptr, dns_rdatatype_aaaa,
                                           DNS_DBFIND_ALLOWGLUE, 0, nullptr, foundname, &aaaa,
                                           nullptr);
        // An authoritative AAAA settles the matter even if A was only glue, so both sets are
        // released and the hook is not asked.
        if (tresult == OMU_R_SUCCESS) {
            if (dns_rdataset_isassociated(&a)) dns_rdataset_disassociate(&a);
            dns_rdataset_disassociate(&aaaa);
            return true;
        }
        // Same rule as for `a`: only real AAAA glue may stay associated.
        if (tresult == DNS_R_DELEGATION && dns_rdataset_isassociated(&aaaa)) {
            dns_rdataset_disassociate(&aaaa);
        }
        // With A glue only, for example, the hook gets &a and a null pointer for AAAA, and can
        // tell from the null which family is absent.
        if (result == DNS_R_GLUE || tresult == DNS_R_GLUE) {
            // Glue exists for one of the families: the hook may look
            // further; the zone itself has nothing to say.
            if (zone->checkns != nullptr) {
                answer = zone->checkns(zone, name, owner,
                                       dns_rdataset_isassociated(&a) ? &a : nullptr,
                                       dns_rdataset_isassociated(&aaaa) ? &aaaa : nullptr);
            }
            if (dns_rdataset_isassociated(&a)) dns_rdataset_disassociate(&a);
            if (dns_rdataset_isassociated(&aaaa)) dns_rdataset_disassociate(&aaaa);
            return answer;
        }
    }
    // The case is chosen by the A lookup's result alone; the AAAA lookup has by now yielded
    // neither an address nor glue.
    if (result == DNS_R_NXRRSET || result == DNS_R_NXDOMAIN || result == DNS_R_EMPTYNAME ||
        result == DNS_R_DELEGATION) {
        // Glue is required when the server's name lies at or below the delegated name, because
        // resolvers could not reach it otherwise. For a delegation of sub.example, ns.sub.example
        // is required glue, while ns.other.example below another delegation is sibling glue.
        bool required = dns_name_issubdomain(name, owner);
        const char *what = required                        ? "REQUIRED GLUE "
                           : result == DNS_R_DELEGATION ? "SIBLING GLUE "
                                                           : "";
        // Missing sibling glue is the one finding that is reported only on request: the name can
        // still be resolved through the other delegation.
        if (result != DNS_R_DELEGATION || required ||
            DNS_ZONE_OPTION(zone, DNS_ZONEOPT_CHECKSIBLING)) {
            dns_name_format(owner, ownerbuf, sizeof(ownerbuf));
            dns_name_format(name, namebuf, sizeof(namebuf));
            dns_zone_log(zone, level, "%s/NS '%s' has no %saddress records (A or AAAA)", ownerbuf,
                         namebuf, what);
            if (result == DNS_R_DELEGATION && zone->checkns != nullptr) {
                (void)zone->checkns(zone, name, owner, nullptr, nullptr);
            }
        }
    } else if (result == DNS_R_CNAME) {
        dns_name_format(owner, ownerbuf, sizeof(ownerbuf));
        dns_name_format(name, namebuf, sizeof(namebuf));
        dns_zone_log(zone, level, "%s/NS '%s' is a CNAME (illegal)", ownerbuf, namebuf);
    } else if (result == DNS_R_DNAME) {
        dns_name_format(owner, ownerbuf, sizeof(ownerbuf));
        dns_name_format(name, namebuf, sizeof(namebuf));
        dns_name_format(foundname, altbuf, sizeof(altbuf));
        dns_zone_log(zone, level, "%s/NS '%s' is below a DNAME '%s' (illegal)", ownerbuf, namebuf,
                     altbuf);
    }
    // The common exit for the branches that only log; a set left associated would keep its
    // reference on the database.
    if (dns_rdataset_isassociated(&a)) dns_rdataset_disassociate(&a);
    if (dns_rdataset_isassociated(&aaaa)) dns_rdataset_disassociate(&aaaa);
    return answer;
}

// Reports at most one finding for a set: the first equal pair logs and ends the search. False is
// returned only when CHECKDUPRRFAIL makes the finding an error; as a warning it leaves the set
// acceptable.
omu_boolean_t zone_rrset_check_dup(dns_zone_t *zone, dns_name_t *owner, dns_rdataset_t *rdataset) {
    // Sorting by the case-insensitive canonical order puts equal records
    // side by side, so one pass over neighbours finds them all; comparing
    // every pair would take n^2/2 comparisons for a large set.
    unsigned int count = dns_rdataset_count(rdataset);
    if (count < 2) return true;
    std::vector<dns_rdata_t> records;
    // The vector holds rdata descriptors while the set is walked further, so the caller must keep
    // the set associated until this returns, as check_walk does.
    records.reserve(count);
    for (omu_result_t r = dns_rdataset_first(rdataset); r == OMU_R_SUCCESS;
         r = dns_rdataset_next(rdataset)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(rdataset, &rdata);
        records.push_back(rdata);
    }
    // Two MX records with equal preference and the targets Mail.example and mail.example compare
    // as 0 here, so neither sorts before the other and they end up next to each other. The strict
    // "< 0" is what std::sort needs for equal elements.
    std::sort(records.begin(), records.end(), [](const dns_rdata_t &x, const dns_rdata_t &y) {
        return dns_rdata_casecompare(&x, &y) < 0;
    });
    // Starting at 1 gives every record a left neighbour; with four records the pairs are 0-1, 1-2
    // and 2-3.
    for (size_t i = 1; i < records.size(); i++) {
        if (dns_rdata_casecompare(&records[i - 1], &records[i]) != 0) continue;
        bool fail = DNS_ZONE_OPTION(zone, DNS_ZONEOPT_CHECKDUPRRFAIL);
        char ownerbuf[TEXTBUF], typebuf[11];
        dns_name_format(owner, ownerbuf, sizeof(ownerbuf));
        dns_rdatatype_format(rdataset->type, typebuf, sizeof(typebuf));
        dns_zone_log(zone, fail ? OMU_LOG_ERROR : OMU_LOG_WARNING,
                     "%s/%s has semantically identical records", ownerbuf, typebuf);
        return !fail;
    }
    return true;
}

namespace {

// Runs the integrity checks, the duplicate check or both in one walk over
// the database: every node's record sets are read once. The integrity
// checks look at names at or below the origin and not below a delegation;
// the duplicate check at every record set.
void check_walk(dns_zone_t *zone, dns_db_t *db, bool integrity, bool dup, omu_boolean_t *intok,
                omu_boolean_t *dupok) {
    *intok = true;
    *dupok = true;
    // Both verdicts were set to true first, so callers read defined values even when no iterator
    // can be made.
    dns_dbiterator_t *dbiterator = nullptr;
    if (dns_db_createiterator(db, 0, &dbiterator) != OMU_R_SUCCESS) return;

    dns_fixedname_t fixed, fixedbottom;
    dns_name_t *name = dns_fixedname_initname(&fixed);
    // `bottom` is the most recent delegation point. It starts without labels, which the label
    // count below reads as "none yet"; without that test an empty name would be compared with
    // every node.
    dns_name_t *bottom = dns_fixedname_initname(&fixedbottom);

    omu_result_t result = dns_dbiterator_first(dbiterator);
    while (result == OMU_R_SUCCESS) {
        dns_dbnode_t *node = nullptr;
        result = dns_dbiterator_current(dbiterator, &node, name);
        if (result != OMU_R_SUCCESS) break;

        dns_rdataset_t ns, mx, srv;
        dns_rdataset_init(&ns);
        dns_rdataset_init(&mx);
        dns_rdataset_init(&srv);
        // Remembering a single delegation is enough only because the iterator visits the names
        // below a delegation directly after it, before any unrelated name.
        bool checked = integrity && dns_name_issubdomain(name, &zone->origin) &&
                       !(dns_name_countlabels(bottom) > 0 && dns_name_issubdomain(name, bottom));
        dns_rdatasetiter_t *rdsit = nullptr;
        if ((checked || dup) && dns_db_allrdatasets(db, node, nullptr, 0, &rdsit) == OMU_R_SUCCESS) {
            // The sets are first collected and only then judged: whether the node is a delegation
            // is known once all of them were seen, since NS may come after MX or SRV.
            for (omu_result_t r = dns_rdatasetiter_first(rdsit); r == OMU_R_SUCCESS;
                 r = dns_rdatasetiter_next(rdsit)) {
                dns_rdataset_t rdataset;
                dns_rdataset_init(&rdataset);
                dns_rdatasetiter_current(rdsit, &rdataset);
                if (dup && !zone_rrset_check_dup(zone, name, &rdataset)) *dupok = false;
                // Sets that cover another type are signatures, not the records to be checked here.
                if (checked && rdataset.covers == 0) {
                    dns_rdataset_t *keep = rdataset.type == dns_rdatatype_ns    ? &ns
                                           : rdataset.type == dns_rdatatype_mx  ? &mx
                                           : rdataset.type == dns_rdatatype_srv ? &srv
                                                                                : nullptr;
                    // The loop's own set is released at the end of each turn, so the ones needed
                    // later are kept as clones with their own association.
                    if (keep != nullptr) dns_rdataset_clone(&rdataset, keep);
                }
                dns_rdataset_disassociate(&rdataset);
            }
            dns_rdatasetiter_destroy(&rdsit);
        }

        // The NS set at the origin is the zone's own and no delegation; treating it as one would
        // set `bottom` to the origin and skip the rest of the zone. Its targets are counted by
        // zone_count_ns_rr instead.
        if (checked && dns_rdataset_isassociated(&ns) && !dns_name_equal(name, &zone->origin)) {
            // A delegation: its glue is checked and nothing below it.
            RUNTIME_CHECK(dns_name_copy(name, bottom, nullptr) == OMU_R_SUCCESS);
            for (omu_result_t r = dns_rdataset_first(&ns); r == OMU_R_SUCCESS;
                 r = dns_rdataset_next(&ns)) {
                dns_rdata_t rdata = DNS_RDATA_INIT;
                dns_rdata_ns_t nsdata;
                dns_rdataset_current(&ns, &rdata);
                RUNTIME_CHECK(dns_rdata_tostruct(&rdata, &nsdata, nullptr) == OMU_R_SUCCESS);
                if (!zone_check_glue(zone, db, &nsdata.name, name)) *intok = false;
            }
        } else if (checked) {
            if (dns_rdataset_isassociated(&mx)) {
                for (omu_result_t r = dns_rdataset_first(&mx); r == OMU_R_SUCCESS;
                     r = dns_rdataset_next(&mx)) {
                    dns_rdata_t rdata = DNS_RDATA_INIT;
                    dns_rdata_mx_t mxdata;
                    dns_rdataset_current(&mx, &rdata);
                    RUNTIME_CHECK(dns_rdata_tostruct(&rdata, &mxdata, nullptr) == OMU_R_SUCCESS);
                    if (!zone_check_mx(zone, db, &mxdata.mx, name)) *intok = false;
                }
            }
            // The SRV structure used here is the one defined for class IN, so sets of another
            // class must not be unpacked with it.
            if (zone->rdclass == CLASS_IN && dns_rdataset_isassociated(&srv)) {
                for (omu_result_t r = dns_rdataset_first(&srv); r == OMU_R_SUCCESS;
                     r = dns_rdataset_next(&srv)) {
                    dns_rdata_t rdata = DNS_RDATA_INIT;
                    dns_rdata_in_srv_t srvdata;
                    dns_rdataset_current(&srv, &rdata);
                    RUNTIME_CHECK(dns_rdata_tostruct(&rdata, &srvdata, nullptr) == OMU_R_SUCCESS);
                    if (!zone_check_srv(zone, db, &srvdata.target, name)) *intok = false;
                }
            }
        }
        // The clones have to go before the node they belong to is detached, and they must be gone
        // before the next turn declares fresh ones.
        for (dns_rdataset_t *rds : {&ns, &mx, &srv}) {
            if (dns_rdataset_isassociated(rds)) dns_rdataset_disassociate(rds);
        }
        dns_db_detachnode(db, &node);
        result = dns_dbiterator_next(dbiterator);
    }
    dns_dbiterator_destroy(&dbiterator);
}

}  // namespace

// The duplicate verdict stays at its initial true because that check is off, and is dropped.
omu_boolean_t integrity_checks(dns_zone_t *zone, dns_db_t *db) {
    omu_boolean_t intok, dupok;
    check_walk(zone, db, true, false, &intok, &dupok);
    return intok;
}

omu_boolean_t zone_check_dup(dns_zone_t *zone, dns_db_t *db) {
    omu_boolean_t intok, dupok;
    check_walk(zone, db, false, true, &intok, &dupok);
    return dupok;
}

// Gives both verdicts for the price of one walk. Both output pointers must be valid even when one
// check is switched off; that one then reads true.
void zone_check_db(dns_zone_t *zone, dns_db_t *db, omu_boolean_t integrity, omu_boolean_t dup,
                   omu_boolean_t *intok, omu_boolean_t *dupok) {
    check_walk(zone, db, integrity, dup, intok, dupok);
}

// Purely advisory: it returns nothing, and a zone without an origin node or DNSKEY set ends
// quietly.
void zone_check_dnskeys(dns_zone_t *zone, dns_db_t *db) {
    dns_dbnode_t *node = nullptr;
    // The false argument keeps the lookup from creating the node, so checking does not alter the
    // database.
    if (dns_db_findnode(db, &zone->origin, false, &node) != OMU_R_SUCCESS) return;
    dns_dbversion_t *version = nullptr;
    dns_db_currentversion(db, &version);
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    if (dns_db_findrdataset(db, node, version, dns_rdatatype_dnskey, 0, 0, &rdataset, nullptr) ==
        OMU_R_SUCCESS) {
        // One warning per algorithm is enough: three RSASHA1 keys with exponent 3 log a single
        // line. The loop stops early once both flags are down.
        bool logit_rsasha1 = true, logit_rsamd5 = true;
        for (omu_result_t r = dns_rdataset_first(&rdataset);
             r == OMU_R_SUCCESS && (logit_rsasha1 || logit_rsamd5);
             r = dns_rdataset_next(&rdataset)) {
            dns_rdata_t rdata = DNS_RDATA_INIT;
            dns_rdata_dnskey_t dnskey;
            dns_rdataset_current(&rdataset, &rdata);
            RUNTIME_CHECK(dns_rdata_tostruct(&rdata, &dnskey, nullptr) == OMU_R_SUCCESS);
            // A one-byte exponent length followed by the exponent 3.
            bool weak = dnskey.datalen > 1 && dnskey.data[0] == 1 && dnskey.data[1] == 3;
            // The common exponent 65537 is stored as length 3 and the bytes 1, 0, 1, so data[0] is
            // 3 and the key is not weak. The length test above keeps both reads inside the key
            // data.
            if (!weak) continue;
            if (dnskey.algorithm == 5 && logit_rsasha1) {
                dns_zone_log(zone, OMU_LOG_WARNING, "weak %s (%u) key found (exponent=3)",
                             "RSASHA1", 5u);
                logit_rsasha1 = false;
            } else if (dnskey.algorithm == 1 && logit_rsamd5) {
                dns_zone_log(zone, OMU_LOG_WARNING, "weak %s (%u) key found (exponent=3)",
                             "RSAMD5", 1u);
                logit_rsamd5 = false;
            }
        }
        dns_rdataset_disassociate(&rdataset);
    }
    // The version was opened only for reading, so it is closed without a commit, whether or not a
    // DNSKEY set was found.
    dns_db_closeversion(db, &version, false);
    dns_db_detachnode(db, &node);
}

// Judges one NS target in the given version. In contrast to check_target, the level affects only
// the message: a missing address or an alias is false for a slave as well as for a master, and
// `logit` silences the message without changing the answer.
omu_boolean_t zone_check_ns(dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *version,
                            dns_name_t *name, omu_boolean_t logit) {
    if (DNS_ZONE_OPTION(zone, DNS_ZONEOPT_NOCHECKNS)) return true;
    int level = type_level(zone);
    dns_fixedname_t fixed;
    dns_name_t *foundname = dns_fixedname_initname(&fixed);
    omu_result_t result = find_address(db, version, name, foundname);
    if (result == OMU_R_SUCCESS) return true;
    char namebuf[TEXTBUF], altbuf[TEXTBUF];
    if (result == DNS_R_NXRRSET || result == DNS_R_NXDOMAIN || result == DNS_R_EMPTYNAME) {
        if (logit) {
            dns_name_format(name, namebuf, sizeof(namebuf));
            dns_zone_log(zone, level, "NS '%s' has no address records (A or AAAA)", namebuf);
        }
        return false;
    }
    if (result == DNS_R_CNAME) {
        if (logit) {
            dns_name_format(name, namebuf, sizeof(namebuf));
            dns_zone_log(zone, level, "NS '%s' is a CNAME (illegal)", namebuf);
        }
        return false;
    }
    if (result == DNS_R_DNAME) {
        if (logit) {
            dns_name_format(name, namebuf, sizeof(namebuf));
            dns_name_format(foundname, altbuf, sizeof(altbuf));
            dns_zone_log(zone, level, "NS '%s' is below a DNAME '%s' (illegal)", namebuf, altbuf);
        }
        return false;
    }
    // A target below a delegation and any other lookup result end here and do not count as errors.
    return true;
}

// Counts the NS records at `node` and, if asked, those whose in-zone target fails zone_check_ns.
// With three records, one pointing outside the zone and one at an in-zone name without addresses,
// nscount is 3 and errors is 1. Both output pointers may be null.
omu_result_t zone_count_ns_rr(dns_zone_t *zone, dns_db_t *db, dns_dbnode_t *node,
                              dns_dbversion_t *version, unsigned int *nscount,
                              unsigned int *errors, omu_boolean_t logit) {
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    unsigned int count = 0, ecount = 0;
    omu_result_t result =
        dns_db_findrdataset(db, node, version, dns_rdatatype_ns, 0, 0, &rdataset, nullptr);
    if (result == OMU_R_NOTFOUND) {
        // No NS set is a valid answer of zero records, not a failure, so the outputs below are
        // still written.
        result = OMU_R_SUCCESS;
    } else if (result == OMU_R_SUCCESS) {
        // Targets are looked up only if the caller wants the error count, since the address
        // lookups are the costly part; the records themselves are counted in any case.
        bool check = errors != nullptr && zone->rdclass == CLASS_IN &&
                     (zone->type == dns_zone_master || zone->type == dns_zone_slave);
        for (omu_result_t r = dns_rdataset_first(&rdataset); r == OMU_R_SUCCESS;
             r = dns_rdataset_next(&rdataset)) {
            count++;
            if (!check) continue;
            dns_rdata_t rdata = DNS_RDATA_INIT;
            dns_rdata_ns_t ns;
            dns_rdataset_current(&rdataset, &rdata);
            RUNTIME_CHECK(dns_rdata_tostruct(&rdata, &ns, nullptr) == OMU_R_SUCCESS);
            if (dns_name_issubdomain(&ns.name, &zone->origin) &&
                !zone_check_ns(zone, db, version, &ns.name, logit)) {
                ecount++;
            }
        }
        dns_rdataset_disassociate(&rdataset);
    } else {
        // Leaves before the outputs are written, so a caller must set them beforehand if it reads
        // them after a failure.
        return result;
    }
    if (nscount != nullptr) *nscount = count;
    if (errors != nullptr) *errors = ecount;
    return result;
}

// Public, silent form of the count for the zone's origin: logit is false, so the caller learns of
// bad targets only through `errors`, which is mandatory while `numns` may be null.
omu_result_t dns_zone_nscheck(dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *version,
                              omu_uint32_t *numns, omu_uint32_t *errors) {
    REQUIRE(DNS_ZONE_VALID(zone));
    REQUIRE(errors != nullptr);
    dns_dbnode_t *node = nullptr;
    omu_result_t result = dns_db_getoriginnode(db, &node);
    if (result != OMU_R_SUCCESS) return result;
    // The zeros are what the caller receives if the count fails; if the origin node cannot be had,
    // the outputs are not touched at all.
    unsigned int n = 0, e = 0;
    result = zone_count_ns_rr(zone, db, node, version, &n, &e, false);
    dns_db_detachnode(db, &node);
    if (numns != nullptr) *numns = n;
    *errors = e;
    return result;
}
