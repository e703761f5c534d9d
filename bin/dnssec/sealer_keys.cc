// The zone signer's keys and its rules for signing one name: the key list
// from the zone, key files and the key directory; the keep, drop and
// re-sign decisions for existing signatures; which keys add new ones; and
// the delegation and secure-delegation tests.
#include <dns/db.h>
#include <dns/diff.h>
#include <dns/dnssec.h>
#include <dns/dnsseckeys.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <dst/result.h>
#include <omu/buffer.h>
#include <omu/entropy.h>
#include <omu/random.h>
#include <omu/result.h>
#include <omu/serial.h>

#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "sealer.h"

namespace {

// Tests the revoke bit in the key's flags. signset uses it to leave revoked keys out when it asks
// whether an algorithm still has a key-signing key.
bool revoked(const dst_key_t *key) {
    return (dst_key_flags(key) & DST_KEYFLAG_REVOKE) != 0;
}

// Either mark is enough to make a key sign. signset also uses this test to choose the earlier
// expiry limit and to decide whether a dropped signature is replaced.
bool issigningkey(const dns_dnsseckey_t *key) {
    return key->force_sign || key->hint_sign;
}

// Both parts are needed: a key can carry the zone-key flag and still belong to another name, and
// signatures by such a key are judged by their expiry alone.
bool iszonekey(const dns_dnsseckey_t *key) {
    return dns_name_equal(dst_key_name(key->key), gorigin) && dst_key_iszonekey(key->key);
}

bool isksk(const dns_dnsseckey_t *key) {
    return key->ksk;
}

// With ignore_kskflag set, a KSK passes both this test and isksk, so it signs ordinary RRsets as
// well as the DNSKEY set.
bool iszsk(const dns_dnsseckey_t *key) {
    return ignore_kskflag || !key->ksk;
}

// Callback handed to dns_dnssec_updatekeys. It adds the newline itself, so the formats it is given
// need none.
void report(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
}

// Takes no lock itself, so the caller must hold keylist_lock, shared or exclusive, while workers
// run. A key id is only 16 bits and two keys can share one, so the algorithm and the signer name
// must match as well.
dns_dnsseckey_t *findkey(const dns_rdata_rrsig_t *rrsig) {
    for (dns_dnsseckey_t *key = OMU_LIST_HEAD(keylist); key != nullptr;
         key = OMU_LIST_NEXT(key, link)) {
        if (rrsig->keyid == dst_key_id(key->key) && rrsig->algorithm == dst_key_alg(key->key) &&
            dns_name_equal(&rrsig->signer, dst_key_name(key->key)))
            return key;
    }
    return nullptr;
}

// The key that made a signature: from the list, or loaded on demand from
// the key directory (then added with the next free index). Workers race
// here, so the list is searched again under the write lock before a key
// is added.
dns_dnsseckey_t *keythatsigned(dns_rdata_rrsig_t *rrsig) {
    {
        // The inner block releases the shared lock before the exclusive one is requested. A
        // shared_mutex cannot be upgraded, and a thread that asked for the write lock while still
        // holding the read lock would block itself.
        std::shared_lock hold(keylist_lock);
        if (dns_dnsseckey_t *key = findkey(rrsig); key != nullptr) return key;
    }
    std::unique_lock hold(keylist_lock);
    if (dns_dnsseckey_t *key = findkey(rrsig); key != nullptr) return key;

    dst_key_t *pubkey = nullptr, *privkey = nullptr;
    // The public half decides whether the key is known at all: if it cannot be loaded, the caller
    // gets null and signset treats the signature as one without a key.
    omu_result_t result = dst_key_fromfile(&rrsig->signer, rrsig->keyid, rrsig->algorithm,
                                           DST_TYPE_PUBLIC, directory, mctx, &pubkey);
    if (result != OMU_R_SUCCESS) return nullptr;
    // The private half is optional here. When it loads, the public-only copy is freed and the
    // fuller key goes into the list; when it does not, the public key still serves to verify
    // signatures.
    result = dst_key_fromfile(&rrsig->signer, rrsig->keyid, rrsig->algorithm,
                              DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, directory, mctx, &privkey);
    dns_dnsseckey_t *key = nullptr;
    if (result == OMU_R_SUCCESS) {
        dst_key_free(&pubkey);
        result = dns_dnsseckey_create(mctx, &privkey, &key);
        // The key is passed by address so that creation can take it over. A pointer that is still
        // set afterwards was not taken and has to be freed here.
        if (privkey != nullptr) dst_key_free(&privkey);
    } else {
        result = dns_dnsseckey_create(mctx, &pubkey, &key);
        if (pubkey != nullptr) dst_key_free(&pubkey);
    }
    if (result != OMU_R_SUCCESS) return nullptr;
    key->force_publish = OMU_TRUE;
    // The key was loaded to judge an existing signature, so it is not forced to sign new ones.
    key->force_sign = OMU_FALSE;
    // The index is handed out under the write lock, so two workers cannot give the same number to
    // different keys. It continues the sequence that numberkeys started.
    key->index = keycount++;
    OMU_LIST_APPEND(keylist, key, link);
    return key;
}

// Whether a key of this signer name ought to be in the zone: false when the
// name lies under a delegation, a CNAME or a DNAME of the zone.
omu_boolean_t expecttofindkey(dns_name_t *name) {
    dns_fixedname_t fname;
    dns_name_t *found = dns_fixedname_initname(&fname);
    omu_result_t result = dns_db_find(gdb, name, gversion, dns_rdatatype_dnskey,
                                      DNS_DBFIND_NOWILDCARD, 0, nullptr, found, nullptr, nullptr);
    // A name or DNSKEY set that does not exist still counts as expected, because the answer came
    // from the zone's own data. In signset this drops a signature whose key is missing, while a
    // signer under a delegation keeps its signature until it expires.
    switch (result) {
        case OMU_R_SUCCESS:
        case DNS_R_NXDOMAIN:
        case DNS_R_NXRRSET:
            return OMU_TRUE;
        case DNS_R_DELEGATION:
        case DNS_R_CNAME:
        case DNS_R_DNAME:
            return OMU_FALSE;
        default:
            break;
    }
    char namestr[DNS_NAME_FORMATSIZE];
    dns_name_format(name, namestr, sizeof(namestr));
    fatal("failure looking for '%s DNSKEY' in database: %s", namestr, omu_result_totext(result));
}

// Checks one existing signature against the RRset as it is now, so a set whose data has changed
// since signing fails and signset drops the signature. A failure is counted, not fatal.
omu_boolean_t setverifies(dns_name_t *name, dns_rdataset_t *set, dst_key_t *key, dns_rdata_t *rrsig,
                          omu_mem_t *wmctx) {
    omu_result_t result = dns_dnssec_verify(name, set, key, OMU_FALSE, wmctx, rrsig);
    if (printstats) {
        if (result == OMU_R_SUCCESS)
            nverified++;
        else
            nverifyfailed++;
    }
    return result == OMU_R_SUCCESS ? OMU_TRUE : OMU_FALSE;
}

// Makes one new RRSIG and queues it in the add diff; the database is not touched until signname
// applies that diff. A signing failure ends the run.
void signwithkey(dns_name_t *name, dns_rdataset_t *rdataset, dst_key_t *key, dns_ttl_t ttl,
                 dns_diff_t *add, const char *logmsg, omu_mem_t *wmctx) {
    char keystr[DST_KEY_FORMATSIZE];
    dst_key_format(key, keystr, sizeof(keystr));
    vbprintf(1, "\t%s %s\n", logmsg, keystr);

    // The run refused a jitter that is not below the validity period.
    omu_stdtime_t expiry = omu_random_jitter(endtime, static_cast<omu_uint32_t>(jitter));
    // The start time is the same for each signature, while jitter varies the expiry, so that
    // signatures made in one run need not all fall due together.
    omu_stdtime_t inception = starttime;
    unsigned char array[2048];
    omu_buffer_t b;
    omu_buffer_init(&b, array, sizeof(array));
    dns_rdata_t trdata = DNS_RDATA_INIT;
    omu_result_t result =
        dns_dnssec_sign(name, rdataset, key, &inception, &expiry, wmctx, &b, &trdata);
    omu_entropy_stopcallbacksources(ectx);
    if (result != OMU_R_SUCCESS)
        fatal("dnskey '%s' failed to sign data: %s", keystr, omu_result_totext(result));
    if (printstats) nsigned++;

    // This optional check feeds the log and the statistics only; the signature is queued whichever
    // way it turns out.
    if (tryverify) {
        result = dns_dnssec_verify(name, rdataset, key, OMU_TRUE, wmctx, &trdata);
        if (result == OMU_R_SUCCESS) {
            vbprintf(3, "\tsignature verified\n");
            if (printstats) nverified++;
        } else {
            vbprintf(3, "\tsignature failed to verify\n");
            if (printstats) nverifyfailed++;
        }
    }

    dns_difftuple_t *tuple = nullptr;
    check_result(dns_difftuple_create(wmctx, DNS_DIFFOP_ADD, name, ttl, &trdata, &tuple),
                 "dns_difftuple_create");
    dns_diff_append(add, &tuple);
}

// Records a single addition or deletion for later. For a deletion, the callers pass the TTL the
// signature has in the database, not the new one.
void queue(dns_diff_t *diff, dns_diffop_t op, dns_name_t *name, dns_ttl_t ttl, dns_rdata_t *rdata,
           omu_mem_t *wmctx) {
    dns_difftuple_t *tuple = nullptr;
    check_result(dns_difftuple_create(wmctx, op, name, ttl, rdata, &tuple), "dns_difftuple_create");
    dns_diff_append(diff, &tuple);
}

// Applies the keep, drop and re-sign rules to the existing signatures of
// one RRset, then lets every signing key that has not signed it yet sign.
void signset(dns_diff_t *del, dns_diff_t *add, dns_dbnode_t *node, dns_name_t *name,
             dns_rdataset_t *set, omu_mem_t *wmctx) {
    // The texts are made only when they are printed: most RRsets of a
    // large zone are signed without a word.
    char namestr[DNS_NAME_FORMATSIZE] = "";
    // Both texts stay empty unless format() has run, so an error path that prints them must call
    // it first, as the failed lookup below does.
    char typestr[TYPE_FORMATSIZE] = "";
    auto format = [&] {
        dns_name_format(name, namestr, sizeof(namestr));
        type_format(set->type, typestr, sizeof(typestr));
    };
    if (verbose > 0) format();

    dns_ttl_t ttl = set->ttl;
    // A signature's TTL is capped at the length of the validity period, so that a fresh one is not
    // cached for longer than it can be valid. With a set TTL of 86400 and a period of 3600
    // seconds, the signatures get 3600.
    if (static_cast<omu_uint32_t>(endtime - starttime) < ttl) ttl = endtime - starttime;

    dns_rdataset_t sigset;
    dns_rdataset_init(&sigset);
    omu_result_t result = dns_db_findrdataset(gdb, node, gversion, dns_rdatatype_rrsig, set->type,
                                              0, &sigset, nullptr);
    // An RRset without signatures is the normal case for a zone not signed before. sigset then
    // stays unassociated, nsigs becomes 0 and the loop over old signatures is skipped.
    if (result == OMU_R_NOTFOUND) {
        result = OMU_R_SUCCESS;
    } else if (result != OMU_R_SUCCESS) {
        format();
        fatal("failed while looking for '%s RRSIG %s': %s", namestr, typestr,
              omu_result_totext(result));
    }
    vbprintf(1, "%s/%s:\n", namestr, typestr);

    unsigned int nsigs = dns_rdataset_isassociated(&sigset) ? dns_rdataset_count(&sigset) : 0;
    // Each old signature can load at most one key in keythatsigned, so there is a slot for each of
    // those too. With 3 listed keys and 2 signatures there are 5 slots, and keys loaded by this
    // call can take indexes 3 and 4.
    unsigned int arraysize = keycount + nsigs;
    std::unique_ptr<bool[]> nowsignedby(new (std::nothrow) bool[arraysize + 1]());
    if (!nowsignedby) fatal("out of memory");
    // Other workers may add keys at the same time and push an index past the array, so both
    // helpers check the range before they touch it.
    auto mark = [&](const dns_dnsseckey_t *key) {
        if (key->index < arraysize) nowsignedby[key->index] = true;
    };
    auto marked = [&](const dns_dnsseckey_t *key) {
        return key->index < arraysize && nowsignedby[key->index];
    };

    if (nsigs > 0) {
        for (result = dns_rdataset_first(&sigset); result == OMU_R_SUCCESS;
             result = dns_rdataset_next(&sigset)) {
            dns_rdata_t sigrdata = DNS_RDATA_INIT;
            dns_rdataset_current(&sigset, &sigrdata);
            dns_rdata_rrsig_t rrsig;
            check_result(dns_rdata_tostruct(&sigrdata, &rrsig, nullptr), "dns_rdata_tostruct");
            // RRSIG times are 32-bit values compared in serial-number arithmetic; a plain
            // less-than would give wrong answers across the wrap.
            bool future = omu_serial_lt(now, rrsig.timesigned);
            dns_dnsseckey_t *key = keythatsigned(&rrsig);
            char sigstr[SIG_FORMATSIZE] = "";
            if (verbose >= 2) sig_format(&rrsig, sigstr, sizeof(sigstr));
            bool expired;
            // Signatures by keys that can replace them count as expired a cycle early. With now at
            // 1000000, cycle at 500000 and an expiry of 1200000, a signing key's signature is due,
            // since 1500000 is past 1200000, while one by a key that no longer signs is good until
            // 1200000.
            if (key != nullptr && issigningkey(key))
                expired = omu_serial_gt(now + static_cast<omu_uint32_t>(cycle), rrsig.timeexpire);
            else
                expired = omu_serial_gt(now, rrsig.timeexpire);

            // The order of the tests matters: the later branches use key without a null check,
            // relying on the third branch to have caught a missing key. When both flags stay
            // false, the signature is dropped and its key is not marked, so a signing key may
            // still sign in the loop at the end.
            bool keep = false, resign = false;
            if (omu_serial_gt(rrsig.timesigned, rrsig.timeexpire)) {
                vbprintf(2, "\trrsig by %s dropped - invalid validity period\n", sigstr);
            } else if (key == nullptr && !future && expecttofindkey(&rrsig.signer)) {
                vbprintf(2, "\trrsig by %s dropped - private dnskey not found\n", sigstr);
            } else if (key == nullptr || future) {
                // Nothing can be verified here, either because the key is missing or because the
                // signature's start time has not come yet, so expiry alone decides.
                keep = !expired;
                vbprintf(2, "\trrsig by %s %s - dnskey not found\n", sigstr,
                         keep ? "retained" : "dropped");
            } else if (issigningkey(key)) {
                if (!expired && setverifies(name, set, key->key, &sigrdata, wmctx)) {
                    vbprintf(2, "\trrsig by %s retained\n", sigstr);
                    keep = true;
                } else {
                    vbprintf(2, "\trrsig by %s dropped - %s\n", sigstr,
                             expired ? "expired" : "failed to verify");
                    // Only a signing key gets here, so the dropped signature can be replaced at
                    // once. The zone-key branch below drops without replacing, because its key is
                    // not chosen to sign.
                    resign = true;
                }
            } else if (iszonekey(key)) {
                if (!expired && setverifies(name, set, key->key, &sigrdata, wmctx)) {
                    vbprintf(2, "\trrsig by %s retained\n", sigstr);
                    keep = true;
                } else {
                    vbprintf(2, "\trrsig by %s dropped - %s\n", sigstr,
                             expired ? "expired" : "failed to verify");
                }
            } else if (!expired) {
                vbprintf(2, "\trrsig by %s retained\n", sigstr);
                keep = true;
            } else {
                vbprintf(2, "\trrsig by %s expired\n", sigstr);
            }

            if (keep) {
                // Marking the key stops the final loop from adding a second signature by it to the
                // same set.
                if (key != nullptr) mark(key);
                if (printstats) nretained++;
                // The signature itself is still good, so the same record is taken out under its
                // old TTL and put back under the new one, without signing again.
                if (sigset.ttl != ttl) {
                    vbprintf(2, "\tfixing ttl %s\n", sigstr);
                    queue(del, DNS_DIFFOP_DEL, name, sigset.ttl, &sigrdata, wmctx);
                    queue(add, DNS_DIFFOP_ADD, name, ttl, &sigrdata, wmctx);
                }
            } else {
                queue(del, DNS_DIFFOP_DEL, name, sigset.ttl, &sigrdata, wmctx);
                if (printstats) ndropped++;
            }
            if (resign) {
                INSIST(!keep);
                // Re-signing skips the KSK and ZSK tests of the final loop: a signing key that had
                // signed this set signs it again, whatever its role.
                signwithkey(name, set, key->key, ttl, add, "resigning with dnskey", wmctx);
                mark(key);
            }
            dns_rdata_freestruct(&rrsig);
        }
        // OMU_R_NOMORE is the normal end of the iteration; any other result means the signatures
        // were not all seen, and it is passed on as an error.
        check_result(result == OMU_R_NOMORE ? OMU_R_SUCCESS : result, "dns_rdataset_first/next");
        dns_rdataset_disassociate(&sigset);
    }

    // Only the DNSKEY set at the origin gets the special key choice; a DNSKEY set at another name
    // is signed like ordinary data.
    bool apexkeys = set->type == dns_rdatatype_dnskey && dns_name_equal(name, gorigin);
    // The lock is taken only now because keythatsigned, called in the loop above, takes
    // keylist_lock itself and may need it exclusively.
    std::shared_lock hold(keylist_lock);
    for (dns_dnsseckey_t *key = OMU_LIST_HEAD(keylist); key != nullptr;
         key = OMU_LIST_NEXT(key, link)) {
        if (marked(key) || !issigningkey(key)) continue;
        if (apexkeys) {
            // Roles are judged per algorithm, so that the DNSKEY set is signed in each algorithm
            // that has a signing key. Suppose algorithm 8 has a KSK and a ZSK, algorithm 13 has
            // only a ZSK, and keyset_kskonly is set: the algorithm 8 KSK signs, its ZSK does not,
            // and the algorithm 13 ZSK does, because no KSK stands in for it.
            bool have_ksk = isksk(key);
            for (dns_dnsseckey_t *tmp = OMU_LIST_HEAD(keylist); tmp != nullptr;
                 tmp = OMU_LIST_NEXT(tmp, link)) {
                if (dst_key_alg(key->key) != dst_key_alg(tmp->key)) continue;
                if (revoked(tmp->key)) continue;
                if (isksk(tmp)) have_ksk = true;
            }
            if (isksk(key) || !have_ksk || (iszsk(key) && !keyset_kskonly))
                signwithkey(name, set, key->key, ttl, add, "signing with dnskey", wmctx);
        } else if (iszsk(key)) {
            // Outside the apex DNSKEY set a KSK adds no signature unless ignore_kskflag makes it
            // count as a ZSK.
            signwithkey(name, set, key->key, ttl, add, "signing with dnskey", wmctx);
        }
    }
}

}  // namespace

// True when the name has an NS set and is not the origin, whose NS set is the zone's own. The TTL
// is written through ttlp only when an NS set is found, so on a false result the caller's value is
// unchanged.
omu_boolean_t delegation(dns_name_t *name, dns_dbnode_t *node, dns_ttl_t *ttlp) {
    if (dns_name_equal(name, gorigin)) return OMU_FALSE;
    dns_rdataset_t nsset;
    dns_rdataset_init(&nsset);
    omu_result_t result =
        dns_db_findrdataset(gdb, node, gversion, dns_rdatatype_ns, 0, 0, &nsset, nullptr);
    if (dns_rdataset_isassociated(&nsset)) {
        if (ttlp != nullptr) *ttlp = nsset.ttl;
        dns_rdataset_disassociate(&nsset);
    }
    return result == OMU_R_SUCCESS ? OMU_TRUE : OMU_FALSE;
}

// True when a name other than the origin has a DS set. It does not look for NS records, so it is
// meant to be asked about a name already known to be a delegation.
omu_boolean_t secure(dns_name_t *name, dns_dbnode_t *node) {
    if (dns_name_equal(name, gorigin)) return OMU_FALSE;
    dns_rdataset_t dsset;
    dns_rdataset_init(&dsset);
    omu_result_t result =
        dns_db_findrdataset(gdb, node, gversion, dns_rdatatype_ds, 0, 0, &dsset, nullptr);
    if (dns_rdataset_isassociated(&dsset)) dns_rdataset_disassociate(&dsset);
    return result == OMU_R_SUCCESS ? OMU_TRUE : OMU_FALSE;
}

// Signs the RRsets of one node in two phases: signset collects deletions and additions while the
// node is walked, and both diffs are applied once the walk is over, so the node does not change
// under its iterator.
void signname(dns_dbnode_t *node, dns_name_t *name, omu_mem_t *wmctx) {
    char namestr[DNS_NAME_FORMATSIZE];
    bool isdelegation = delegation(name, node, nullptr);

    dns_diff_t del, add;
    dns_diff_init(wmctx, &del);
    dns_diff_init(wmctx, &add);
    dns_rdatasetiter_t *rdsiter = nullptr;
    check_result(dns_db_allrdatasets(gdb, node, gversion, 0, &rdsiter), "dns_db_allrdatasets()");
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    omu_result_t result;
    for (result = dns_rdatasetiter_first(rdsiter); result == OMU_R_SUCCESS;
         result = dns_rdatasetiter_next(rdsiter)) {
        dns_rdatasetiter_current(rdsiter, &rdataset);
        bool sign = true;
        // Signatures are not signed themselves; signset looks them up through the type they cover.
        if (rdataset.type == dns_rdatatype_rrsig) {
            sign = false;
        } else if (isdelegation) {
            // Only the delegation's own proof and DS belong to this zone.
            sign = rdataset.type == nsec_datatype || rdataset.type == dns_rdatatype_ds;
        } else if (rdataset.type == dns_rdatatype_ds) {
            // DS records make sense only at a delegation. The origin never counts as one, so a DS
            // set there ends the run as well.
            dns_name_format(name, namestr, sizeof(namestr));
            fatal("'%s': found DS RRset without NS RRset\n", namestr);
        }
        if (sign) signset(&del, &add, node, name, &rdataset, wmctx);
        // The same rdataset is filled again on the next round, so it has to be released first,
        // whether or not it was signed.
        dns_rdataset_disassociate(&rdataset);
    }
    if (result != OMU_R_NOMORE) {
        dns_name_format(name, namestr, sizeof(namestr));
        fatal("rdataset iteration for name '%s' failed: %s", namestr, omu_result_totext(result));
    }
    dns_rdatasetiter_destroy(&rdsiter);

    // Deletions must go in before additions. A TTL fix queues the same signature in both diffs,
    // and in the other order the deletion could remove the copy just added.
    result = dns_diff_applysilently(&del, gdb, gversion);
    if (result != OMU_R_SUCCESS) {
        dns_name_format(name, namestr, sizeof(namestr));
        fatal("failed to delete SIGs at node '%s': %s", namestr, omu_result_totext(result));
    }
    result = dns_diff_applysilently(&add, gdb, gversion);
    if (result != OMU_R_SUCCESS) {
        dns_name_format(name, namestr, sizeof(namestr));
        fatal("failed to add SIGs at node '%s': %s", namestr, omu_result_totext(result));
    }
    dns_diff_clear(&del);
    dns_diff_clear(&add);
}

// Fills keylist from the zone's DNSKEY set and sets keyttl to that set's TTL. A zone without an
// SOA or DNSKEY set is no error: the list and keyttl are left as they were. keylist_lock is not
// taken, here or in the other key set-up functions, so they must run while no worker is signing.
void loadzonekeys(omu_boolean_t preserve_keys, omu_boolean_t load_public) {
    dns_dbnode_t *node = nullptr;
    omu_result_t result = dns_db_findnode(gdb, gorigin, OMU_FALSE, &node);
    if (result != OMU_R_SUCCESS)
        fatal("failed to find the zone's origin: %s", omu_result_totext(result));
    dns_dbversion_t *currentversion = nullptr;
    dns_db_currentversion(gdb, &currentversion);

    dns_rdataset_t rdataset, keysigs, soasigs;
    dns_rdataset_init(&rdataset);
    dns_rdataset_init(&soasigs);
    dns_rdataset_init(&keysigs);

    result = dns_db_findrdataset(gdb, node, currentversion, dns_rdatatype_soa, 0, 0, &rdataset,
                                 &soasigs);
    // Only the SOA's signatures are wanted, as input for building the key list. The SOA set is
    // released so that rdataset can be used again for the DNSKEY lookup.
    if (dns_rdataset_isassociated(&rdataset)) dns_rdataset_disassociate(&rdataset);
    if (result == OMU_R_SUCCESS) {
        result = dns_db_findrdataset(gdb, node, currentversion, dns_rdatatype_dnskey, 0, 0,
                                     &rdataset, &keysigs);
        if (result == OMU_R_SUCCESS) {
            if (set_keyttl && keyttl != rdataset.ttl) {
                fprintf(stderr,
                        "User-specified TTL (%d) conflicts with existing DNSKEY RRset TTL.\n",
                        static_cast<int>(keyttl));
                fprintf(stderr, "Imported keys will use the RRSet TTL (%d) instead.\n",
                        static_cast<int>(rdataset.ttl));
            }
            // The existing TTL wins over the user's, since the records of one RRset share a TTL.
            // build_final_keylist later passes this value on for the keys it merges.
            keyttl = rdataset.ttl;
            result = dns_dnssec_keylistfromrdataset(gorigin, directory, mctx, &rdataset, &keysigs,
                                                    &soasigs, preserve_keys, load_public, &keylist);
            if (result != OMU_R_SUCCESS)
                fatal("failed to load the zone keys: %s", omu_result_totext(result));
        }
    }
    if (dns_rdataset_isassociated(&rdataset)) dns_rdataset_disassociate(&rdataset);
    if (dns_rdataset_isassociated(&keysigs)) dns_rdataset_disassociate(&keysigs);
    if (dns_rdataset_isassociated(&soasigs)) dns_rdataset_disassociate(&soasigs);
    dns_db_detachnode(gdb, &node);
    dns_db_closeversion(gdb, &currentversion, OMU_FALSE);
}

// Adds the keys the user named, or upgrades those already listed, and makes each one publish and
// sign. A file that fails to load, belongs to another name or lacks its private half ends the run.
void loadexplicitkeys(char *keyfiles[], int n, omu_boolean_t setksk) {
    for (int i = 0; i < n; i++) {
        dst_key_t *newkey = nullptr;
        omu_result_t result = dst_key_fromnamedfile(
            keyfiles[i], directory, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, mctx, &newkey);
        if (result != OMU_R_SUCCESS)
            fatal("cannot load dnskey %s: %s", keyfiles[i], omu_result_totext(result));
        if (!dns_name_equal(gorigin, dst_key_name(newkey)))
            fatal("key %s not at origin\n", keyfiles[i]);
        if (!dst_key_isprivate(newkey))
            fatal("cannot sign zone with non-private dnskey %s", keyfiles[i]);

        dns_dnsseckey_t *key = nullptr;
        for (dns_dnsseckey_t *k = OMU_LIST_HEAD(keylist); k != nullptr;
             k = OMU_LIST_NEXT(k, link)) {
            // The id and algorithm are enough here because the new key's name was checked against
            // the origin above.
            if (dst_key_id(k->key) == dst_key_id(newkey) &&
                dst_key_alg(k->key) == dst_key_alg(newkey)) {
                key = k;
                break;
            }
        }
        if (key != nullptr) {
            // A listed key may have come from the zone with its public half only, so its key
            // material is replaced by the one from the file. Reusing the entry keeps the same key
            // from being listed, and so signing, twice.
            dst_key_free(&key->key);
            key->key = newkey;
        } else {
            result = dns_dnsseckey_create(mctx, &newkey, &key);
            if (result != OMU_R_SUCCESS) {
                dst_key_free(&newkey);
                fatal("out of memory");
            }
            key->source = dns_keysource_user;
            OMU_LIST_APPEND(keylist, key, link);
        }
        key->force_publish = OMU_TRUE;
        key->force_sign = OMU_TRUE;
        // The option only turns the KSK role on; without it, the role the entry already has is
        // kept.
        if (setksk) key->ksk = OMU_TRUE;
    }
}

// Merges the keys found in the key directory into keylist and writes the resulting DNSKEY changes
// to the database. It needs keyttl, so loadzonekeys has to run first, and it can change the list,
// so numberkeys has to come after it.
void build_final_keylist(void) {
    dns_dnsseckeylist_t matchkeys;
    OMU_LIST_INIT(matchkeys);
    omu_result_t result = dns_dnssec_findmatchingkeys(gorigin, directory, mctx, &matchkeys);
    // A directory without keys for this zone is acceptable; the merge then runs with an empty list
    // of matches.
    if (result == OMU_R_NOTFOUND) result = OMU_R_SUCCESS;
    check_result(result, "dns_dnssec_findmatchingkeys");

    dns_dbversion_t *ver = nullptr;
    check_result(dns_db_newversion(gdb, &ver), "dns_db_newversion");
    dns_diff_t diff;
    dns_diff_init(mctx, &diff);
    // A merge that fails half-way would sign with a key list and DNSKEY
    // set that disagree: it ends the run like every other key set-up step.
    result = dns_dnssec_updatekeys(&keylist, &matchkeys, nullptr, gorigin, keyttl, &diff,
                                   ignore_kskflag, mctx, report);
    if (result != OMU_R_SUCCESS)
        fatal("failed to update the key list: %s", omu_result_totext(result));
    result = dns_diff_applysilently(&diff, gdb, ver);
    if (result != OMU_R_SUCCESS) {
        char namestr[DNS_NAME_FORMATSIZE];
        dns_name_format(gorigin, namestr, sizeof(namestr));
        fatal("failed to update DNSKEY RRset at node '%s': %s", namestr, omu_result_totext(result));
    }
    // The changes were made in a version of their own, and closing it with OMU_TRUE commits them,
    // so the new DNSKEY set is there for versions opened afterwards.
    dns_db_closeversion(gdb, &ver, OMU_TRUE);
    dns_diff_clear(&diff);
    // Whatever the merge did not take stays in matchkeys.
    while (dns_dnsseckey_t *key = OMU_LIST_HEAD(matchkeys)) {
        // The key is unlinked before it is destroyed, since the loop reads the list head again
        // each time and must not find freed memory there.
        OMU_LIST_UNLINK(matchkeys, key, link);
        dns_dnsseckey_destroy(mctx, &key);
    }
}

// Gives the keys the indexes 0 to keycount - 1 in list order. signset sizes its array from
// keycount and looks keys up by index, so this must run once the list is complete and before the
// first name is signed.
void numberkeys(void) {
    keycount = 0;
    for (dns_dnsseckey_t *key = OMU_LIST_HEAD(keylist); key != nullptr;
         key = OMU_LIST_NEXT(key, link))
        key->index = keycount++;
}

// Destroys the keys and leaves the list empty. keycount keeps its value until numberkeys runs
// again.
void clearkeylist(void) {
    while (dns_dnsseckey_t *key = OMU_LIST_HEAD(keylist)) {
        OMU_LIST_UNLINK(keylist, key, link);
        dns_dnsseckey_destroy(mctx, &key);
    }
}

// Looks for a DNSKEY at the apex that is not a KSK, because without one nothing would sign the
// ordinary RRsets. It reads the current version of the database it is given, so DNSKEY changes
// must be committed before the call.
void warnifallksk(dns_db_t *db) {
    dns_dbversion_t *currentversion = nullptr;
    dns_db_currentversion(db, &currentversion);
    dns_dbnode_t *node = nullptr;
    omu_result_t result = dns_db_findnode(db, gorigin, OMU_FALSE, &node);
    if (result != OMU_R_SUCCESS)
        fatal("failed to find the zone's origin: %s", omu_result_totext(result));
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    result = dns_db_findrdataset(db, node, currentversion, dns_rdatatype_dnskey, 0, 0, &rdataset,
                                 nullptr);
    if (result != OMU_R_SUCCESS)
        fatal("failed to find keys at the zone apex: %s", omu_result_totext(result));
    bool have_non_ksk = false;
    for (result = dns_rdataset_first(&rdataset); result == OMU_R_SUCCESS;
         result = dns_rdataset_next(&rdataset)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(&rdataset, &rdata);
        dns_rdata_dnskey_t dnskey;
        check_result(dns_rdata_tostruct(&rdata, &dnskey, nullptr), "dns_rdata_tostruct");
        // One key without the KSK bit is enough: flags of 256 have it clear, 257 have it set. The
        // search stops at the first hit, after the record's struct has been freed.
        if ((dnskey.flags & DST_KEYFLAG_KSK) == 0) have_non_ksk = true;
        dns_rdata_freestruct(&dnskey);
        if (have_non_ksk) break;
    }
    dns_rdataset_disassociate(&rdataset);
    dns_db_detachnode(db, &node);
    dns_db_closeversion(db, &currentversion, OMU_FALSE);
    // With ignore_kskflag a KSK signs everything, so its absence is no problem. Otherwise this
    // ends the run, or only prints a warning if disable_zone_check is set.
    if (!have_non_ksk && !ignore_kskflag) {
        if (disable_zone_check)
            fprintf(stderr, "%s: warning: No non-KSK DNSKEY found; supply a ZSK or use '-z'.\n",
                    program);
        else
            fatal("No non-KSK DNSKEY found; supply a ZSK or use '-z'.");
    }
}
