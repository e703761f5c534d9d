// What a fetch context does with a reply: the checks in their fixed order
// (transport, parse, TSIG, EDNS, truncation, opcode, rcode, question,
// lameness, delegation-only), the classification of answers, aliases,
// referrals and negative answers with the marks caching reads, and the
// outcome: resend, next server, new zone cut, wait, DS chase or the end.
#include <dns/adb.h>
#include <dns/db.h>
#include <dns/dispatch.h>
#include <dns/log.h>
#include <dns/masterdump.h>
#include <dns/message.h>
#include <dns/message_text.h>
#include <dns/rbt.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dns/view.h>
#include <omu/assertions.h>
#include <omu/log.h>
#include <omu/netaddr.h>
#include <omu/sockaddr.h>

#include <cstdarg>
#include <cstring>

#include "resolver/resolver_p.h"

namespace {

void trace(fetchctx_t *fctx, const char *label) {
    fctx__trace(fctx, label);
}

// Relation helpers over the context's zone cut.
bool atorbelow(const dns_name_t *name, const dns_name_t *domain) {
    return dns_name_issubdomain(name, domain);
}

// Strict version of atorbelow: a name equal to name2 compares as dns_namereln_equal and gives
// false. The delegation-only checks and dname_target depend on this, since a zone's own apex is no
// child of it and a DNAME does not redirect its own owner.
bool strictlybelow(const dns_name_t *name1, const dns_name_t *name2) {
    int order;
    unsigned int nlabels;
    return dns_name_fullcompare(name1, name2, &order, &nlabels) == dns_namereln_subdomain;
}

void addrtext(const omu_sockaddr_t *sa, char *buf, size_t size) {
    omu_sockaddr_format(sa, buf, static_cast<unsigned int>(size));
}

void log_formerr(fetchctx_t *fctx, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Writes one notice and changes nothing: the caller still has to return DNS_R_FORMERR for the
// server to be passed over. The server shown is fctx->addrinfo, which resquery_response sets
// before the checks run; without one the text shows "?". Messages longer than the buffer are cut
// by vsnprintf.
void log_formerr(fetchctx_t *fctx, const char *format, ...) {
    char msgbuf[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(msgbuf, sizeof(msgbuf), format, args);
    va_end(args);
    char nsbuf[80] = "?", clbuf[80] = "";
    if (fctx->addrinfo != nullptr) addrtext(&fctx->addrinfo->sockaddr, nsbuf, sizeof(nsbuf));
    const char *clmsg = "";
    if (fctx->client != nullptr) {
        clmsg = " for client ";
        addrtext(fctx->client, clbuf, sizeof(clbuf));
    }
    omu_log_write(dns_lctx, DNS_LOGCATEGORY_RESOLVER, DNS_LOGMODULE_RESOLVER, OMU_LOG_NOTICE,
                  "DNS format error from %s resolving %s%s%s: %s", nsbuf, fctx__info(fctx).text, clmsg, clbuf,
                  msgbuf);
}

void formatname(const dns_name_t *name, char *buf, size_t size) {
    dns_name_format(name, buf, static_cast<unsigned int>(size));
}

void formattype(dns_rdatatype_t type, char *buf, size_t size) {
    dns_rdatatype_format(type, buf, static_cast<unsigned int>(size));
}

// ---- Small checks of a reply ----

omu_result_t same_question(fetchctx_t *fctx) {
    // Checks that the reply repeats the one question this context asked. DNS_R_FORMERR makes
    // resquery_response move on to the next server, while another failure of the section walk ends
    // the fetch with that result. A reply with no question at all fails the count test as well.
    dns_message_t *msg = fctx->rmessage;
    if (msg->counts[DNS_SECTION_QUESTION] != 1) {
        log_formerr(fctx, "too many questions");
        return DNS_R_FORMERR;
    }
    omu_result_t result = dns_message_firstname(msg, DNS_SECTION_QUESTION);
    if (result != OMU_R_SUCCESS) return result;
    dns_name_t *name = nullptr;
    dns_message_currentname(msg, DNS_SECTION_QUESTION, &name);
    // One owner name can still carry several types, so the count alone is not enough: the name
    // must hold exactly one rdataset before its type and class are compared.
    dns_rdataset_t *rdataset = OMU_LIST_HEAD(name->list);
    if (rdataset == nullptr || OMU_LIST_NEXT(rdataset, link) != nullptr) {
        log_formerr(fctx, "too many questions");
        return DNS_R_FORMERR;
    }
    // Names compare without regard to case: mixed-case queries are not
    // required of anyone.
    if (fctx->type != rdataset->type || fctx->res->rdclass != rdataset->rdclass ||
        !dns_name_equal(&fctx->name, name)) {
        char namebuf[1024], classbuf[11], typebuf[11];
        formatname(name, namebuf, sizeof(namebuf));
        dns_rdataclass_format(rdataset->rdclass, classbuf, sizeof(classbuf));
        formattype(rdataset->type, typebuf, sizeof(typebuf));
        log_formerr(fctx, "question section mismatch: got %s/%s/%s", namebuf, classbuf, typebuf);
        return DNS_R_FORMERR;
    }
    return OMU_R_SUCCESS;
}

bool is_lame(fetchctx_t *fctx) {
    dns_message_t *msg = fctx->rmessage;
    if (msg->rcode != RES_RCODE_NOERROR && msg->rcode != RES_RCODE_NXDOMAIN) return false;
    if (msg->counts[DNS_SECTION_ANSWER] != 0) return false;
    if (msg->counts[DNS_SECTION_AUTHORITY] == 0) return false;
    for (omu_result_t result = dns_message_firstname(msg, DNS_SECTION_AUTHORITY);
         result == OMU_R_SUCCESS; result = dns_message_nextname(msg, DNS_SECTION_AUTHORITY)) {
        dns_name_t *name = nullptr;
        dns_message_currentname(msg, DNS_SECTION_AUTHORITY, &name);
        for (dns_rdataset_t *rds = OMU_LIST_HEAD(name->list); rds != nullptr;
             rds = OMU_LIST_NEXT(rds, link)) {
            if (rds->type != dns_rdatatype_ns) continue;
            int order;
            unsigned int nlabels;
            dns_namereln_t reln = dns_name_fullcompare(name, &fctx->domain, &order, &nlabels);
            if (reln == dns_namereln_equal && (msg->flags & DNS_MESSAGEFLAG_AA) != 0) return false;
            if (reln == dns_namereln_subdomain) return false;
            return true;
        }
    }
    return false;
}

void log_lame(fetchctx_t *fctx, dns_adbaddrinfo_t *addrinfo) {
    char namebuf[DNS_NAME_FORMATSIZE], domainbuf[DNS_NAME_FORMATSIZE], addrbuf[80];
    formatname(&fctx->name, namebuf, sizeof(namebuf));
    formatname(&fctx->domain, domainbuf, sizeof(domainbuf));
    addrtext(&addrinfo->sockaddr, addrbuf, sizeof(addrbuf));
    omu_log_write(dns_lctx, DNS_LOGCATEGORY_LAME_SERVERS, DNS_LOGMODULE_RESOLVER, OMU_LOG_INFO,
                  "lame server resolving '%s' (in '%s'?): %s", namebuf, domainbuf, addrbuf);
}

// True if at least one signature in the set was made by a zone strictly below the current cut.
// With the cut at com, a signer of example.com shows that the data comes from the delegated child,
// while a signer of com does not.
bool rrsig_fromchildzone(fetchctx_t *fctx, dns_rdataset_t *rdataset) {
    for (omu_result_t result = dns_rdataset_first(rdataset); result == OMU_R_SUCCESS;
         result = dns_rdataset_next(rdataset)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(rdataset, &rdata);
        dns_rdata_rrsig_t rrsig;
        RUNTIME_CHECK(dns_rdata_tostruct(&rdata, &rrsig, nullptr) == OMU_R_SUCCESS);
        if (strictlybelow(&rrsig.signer, &fctx->domain)) return true;
    }
    return false;
}

// Types that, when present at the question name, make the delegation-only check leave a reply
// alone.
bool isparenttype(dns_rdatatype_t t) {
    return t == dns_rdatatype_ds || t == dns_rdatatype_ns || t == dns_rdatatype_soa ||
           t == dns_rdatatype_dnskey;
}

// Enforces delegation-only for the current zone: unless the reply shows a zone below the cut, it
// is turned in place into an NXDOMAIN and true is returned. False means the message is unchanged.
// Proof of a child is a signature made below the cut, an NS or SOA owned below it, or one of the
// isparenttype types at the question name when that type or ANY was asked for. The walks come
// first and the writes last, so each early return leaves the reply whole.
bool fix_mustbedelegationornxdomain(dns_message_t *message, fetchctx_t *fctx) {
    if (message->rcode == RES_RCODE_NXDOMAIN) return false;
    dns_rdatatype_t t = fctx->type;
    // Answer data is looked at just for these question types. For an address question, for
    // instance, an answer given directly by the zone is what the rule is meant to suppress, so
    // there only the authority section can save the reply.
    if (message->counts[DNS_SECTION_ANSWER] != 0 &&
        (t == dns_rdatatype_ns || t == dns_rdatatype_ds || t == dns_rdatatype_soa ||
         t == dns_rdatatype_any || t == dns_rdatatype_rrsig || t == dns_rdatatype_dnskey)) {
        for (omu_result_t r = dns_message_firstname(message, DNS_SECTION_ANSWER);
             r == OMU_R_SUCCESS; r = dns_message_nextname(message, DNS_SECTION_ANSWER)) {
            dns_name_t *name = nullptr;
            dns_message_currentname(message, DNS_SECTION_ANSWER, &name);
            if (!dns_name_equal(name, &fctx->name)) continue;
            for (dns_rdataset_t *rds = OMU_LIST_HEAD(name->list); rds != nullptr;
                 rds = OMU_LIST_NEXT(rds, link)) {
                if (rds->type == dns_rdatatype_rrsig && rrsig_fromchildzone(fctx, rds))
                    return false;
                if (rds->type == t && isparenttype(t)) return false;
                if (t == dns_rdatatype_any && isparenttype(rds->type)) return false;
            }
        }
    }
    // DS records live on the parent side, so a parent that says there are none is speaking about
    // its own data. Such an empty DS reply must not become an NXDOMAIN, which would deny the whole
    // name.
    if (t == dns_rdatatype_ds && message->counts[DNS_SECTION_ANSWER] == 0) return false;
    bool keepauth = false;
    for (omu_result_t r = dns_message_firstname(message, DNS_SECTION_AUTHORITY); r == OMU_R_SUCCESS;
         r = dns_message_nextname(message, DNS_SECTION_AUTHORITY)) {
        dns_name_t *name = nullptr;
        dns_message_currentname(message, DNS_SECTION_AUTHORITY, &name);
        for (dns_rdataset_t *rds = OMU_LIST_HEAD(name->list); rds != nullptr;
             rds = OMU_LIST_NEXT(rds, link)) {
            if (rds->type == dns_rdatatype_rrsig && rrsig_fromchildzone(fctx, rds)) return false;
            if ((rds->type == dns_rdatatype_ns || rds->type == dns_rdatatype_soa) &&
                strictlybelow(name, &fctx->domain))
                return false;
            // An ANY question with an empty answer passes if the zone's own NS or SOA is in the
            // authority section.
            if (message->counts[DNS_SECTION_ANSWER] == 0 && t == dns_rdatatype_any &&
                (rds->type == dns_rdatatype_ns || rds->type == dns_rdatatype_soa) &&
                dns_name_equal(name, &fctx->domain))
                return false;
            if (rds->type == dns_rdatatype_soa && dns_name_equal(name, &fctx->domain))
                keepauth = true;
        }
    }
    // With this rcode and an answer count of zero, resquery_response takes the noanswer_response
    // branch, which treats the reply as negative because of the NXDOMAIN. The authority count is
    // kept when the zone's own SOA was seen, since that is the record noanswer_response marks for
    // negative caching.
    message->rcode = RES_RCODE_NXDOMAIN;
    message->counts[DNS_SECTION_ANSWER] = 0;
    message->counts[DNS_SECTION_ADDITIONAL] = 0;
    if (!keepauth) message->counts[DNS_SECTION_AUTHORITY] = 0;
    return true;
}

// Tests both the owner name and the names inside the data of each record. One failing record flags
// its whole rdataset with DNS_RDATASETATTR_CHECKNAMES; nothing is removed from the message here,
// so whatever reads the flag later decides what to do about it.
void checknamessection(dns_message_t *message, dns_section_t section) {
    for (omu_result_t r = dns_message_firstname(message, section); r == OMU_R_SUCCESS;
         r = dns_message_nextname(message, section)) {
        dns_name_t *name = nullptr;
        dns_message_currentname(message, section, &name);
        for (dns_rdataset_t *rds = OMU_LIST_HEAD(name->list); rds != nullptr;
             rds = OMU_LIST_NEXT(rds, link)) {
            for (omu_result_t r2 = dns_rdataset_first(rds); r2 == OMU_R_SUCCESS;
                 r2 = dns_rdataset_next(rds)) {
                dns_rdata_t rdata = DNS_RDATA_INIT;
                dns_rdataset_current(rds, &rdata);
                if (!dns_rdata_checkowner(name, rdata.rdclass, rdata.type, false) ||
                    !dns_rdata_checknames(&rdata, name, nullptr)) {
                    rds->attributes |= DNS_RDATASETATTR_CHECKNAMES;
                }
            }
        }
    }
}

void checknames(dns_message_t *message) {
    checknamessection(message, DNS_SECTION_ANSWER);
    checknamessection(message, DNS_SECTION_AUTHORITY);
    checknamessection(message, DNS_SECTION_ADDITIONAL);
}

// Looks for a CNAME owned by the question name itself, not one further along a chain.
// resquery_response uses it to let an NS question answered by an alias go to answer_response
// although AA is clear.
bool iscname(fetchctx_t *fctx) {
    dns_name_t *name = nullptr;
    dns_rdataset_t *rds = nullptr;
    return dns_message_findname(fctx->rmessage, DNS_SECTION_ANSWER, &fctx->name,
                                dns_rdatatype_cname, 0, &name, &rds) == OMU_R_SUCCESS;
}

// Looks at the first option in the OPT data: two bytes of code, two bytes of length, then the
// value. The bytes 00 03 00 02 6e 73 give code 3 and length 2, and are logged as "6e73". If
// another option comes first, nothing is logged. The caller ignores the result, so a failure here
// does not affect how the reply is handled.
omu_result_t log_nsid(dns_rdataset_t *opt, resquery_t *query, int level, omu_mem_t *mctx) {
    if (dns_rdataset_first(opt) != OMU_R_SUCCESS) return OMU_R_FAILURE;
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(opt, &rdata);
    if (rdata.length < 4) return OMU_R_FAILURE;
    unsigned int code = (unsigned(rdata.data[0]) << 8) | rdata.data[1];
    unsigned int len = (unsigned(rdata.data[2]) << 8) | rdata.data[3];
    // The length of at least 4 was tested above, so the subtraction cannot wrap. Without this
    // bound, the loop below would read past the option data whenever the stated length is larger
    // than what arrived.
    if (code != 3 || len == 0 || len > rdata.length - 4) return OMU_R_FAILURE;
    // Two hex digits for each byte and a terminating zero: a value of 8 bytes needs 17. The same
    // size must be passed to omu_mem_put.
    auto *buf = static_cast<char *>(omu_mem_get(mctx, 2 * len + 1));
    if (buf == nullptr) return OMU_R_NOSPACE;
    static const char hex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < len; i++) {
        buf[2 * i] = hex[rdata.data[4 + i] >> 4];
        buf[2 * i + 1] = hex[rdata.data[4 + i] & 0xf];
    }
    buf[2 * len] = '\0';
    char addrbuf[80];
    addrtext(&query->addrinfo->sockaddr, addrbuf, sizeof(addrbuf));
    omu_log_write(dns_lctx, DNS_LOGCATEGORY_RESOLVER, DNS_LOGMODULE_RESOLVER, level,
                  "received NSID '%s' from %s", buf, addrbuf);
    omu_mem_put(mctx, buf, 2 * len + 1);
    return OMU_R_SUCCESS;
}

// The length of the text is not known beforehand, so the message is rendered into a buffer that
// starts at 1024 bytes and grows by 1024 on each OMU_R_NOSPACE, up to 262144. Beyond that, or
// without memory, the packet is not logged. The level is tested first because rendering would be
// wasted work if nothing were written.
void log_packet(dns_message_t *message, int level, omu_mem_t *mctx) {
    if (!omu_log_wouldlog(dns_lctx, level)) return;
    for (unsigned int len = 1024; len <= 65536 * 4; len += 1024) {
        auto *buf = static_cast<char *>(omu_mem_get(mctx, len));
        if (buf == nullptr) return;
        omu_buffer_t b;
        omu_buffer_init(&b, buf, len);
        omu_result_t result = dns_message_totext(message, &dns_master_style_debug, 0, &b);
        if (result == OMU_R_SUCCESS)
            omu_log_write(dns_lctx, DNS_LOGCATEGORY_RESOLVER, DNS_LOGMODULE_RESOLVER, level,
                          "received packet:\n%.*s", static_cast<int>(omu_buffer_usedlength(&b)),
                          buf);
        omu_mem_put(mctx, buf, len);
        if (result != OMU_R_NOSPACE) return;
    }
}

// ---- Classification ----

omu_result_t check_related(void *arg, dns_name_t *addname, dns_rdatatype_t type);

// Marks a related record set for caching. Data taken while a referral is processed gets glue
// trust, and a zero TTL is raised to 1 so that the addresses are still there when the referral is
// followed. Everything else gets additional trust.
void mark_related(dns_name_t *name, dns_rdataset_t *rdataset, bool external, bool gluing) {
    name->attributes |= FCTX_NAMEATTR_CACHE;
    if (gluing) {
        rdataset->trust = dns_trust_glue;
        if (rdataset->ttl == 0) rdataset->ttl = 1;
    } else {
        rdataset->trust = dns_trust_additional;
    }
    // This test has to come before DNS_RDATASETATTR_CACHE is set below. A set is queued for
    // chasing just the first time it is marked, which is what lets the loop in chase_additional
    // end even if two names refer to each other.
    if ((rdataset->attributes & DNS_RDATASETATTR_CACHE) == 0) {
        rdataset->attributes |= DNS_RDATASETATTR_CHASE;
        name->attributes |= FCTX_NAMEATTR_CHASE;
    }
    rdataset->attributes |= DNS_RDATASETATTR_CACHE;
    if (external) rdataset->attributes |= DNS_RDATASETATTR_EXTERNAL;
}

// Callback body for dns_rdataset_additionaldata: arg is the fetch context and addname a name
// mentioned in some record's data. A request for type A stands for addresses in general and marks
// A, AAAA and their signatures. A request for another type marks that type and its signature. A
// name missing from the section is normal and reported as success, so that one absent glue record
// is not treated as an error.
omu_result_t check_section(void *arg, dns_name_t *addname, dns_rdatatype_t type,
                           dns_section_t section) {
    auto *fctx = static_cast<fetchctx_t *>(arg);
    REQUIRE(VALID_FCTX(fctx));
    bool gluing = (fctx->attributes & FCTX_ATTR_GLUING) != 0;
    dns_name_t *name = nullptr;
    if (dns_message_findname(fctx->rmessage, section, addname, dns_rdatatype_any, 0, &name,
                             nullptr) != OMU_R_SUCCESS)
        return OMU_R_SUCCESS;
    // Glue and additional data outside the zone whose servers answered
    // are never stored.
    bool external = !atorbelow(name, &fctx->domain);
    if (type == dns_rdatatype_a) {
        for (dns_rdataset_t *rds = OMU_LIST_HEAD(name->list); rds != nullptr;
             rds = OMU_LIST_NEXT(rds, link)) {
            dns_rdatatype_t t = rds->type == dns_rdatatype_rrsig ? rds->covers : rds->type;
            if (t == dns_rdatatype_a || t == dns_rdatatype_aaaa)
                mark_related(name, rds, external, gluing);
        }
    } else {
        dns_rdataset_t *rds = nullptr;
        if (dns_message_findtype(name, type, 0, &rds) == OMU_R_SUCCESS) {
            mark_related(name, rds, external, gluing);
            dns_rdataset_t *sig = nullptr;
            if (dns_message_findtype(name, dns_rdatatype_rrsig, type, &sig) == OMU_R_SUCCESS)
                mark_related(name, sig, external, gluing);
        }
    }
    return OMU_R_SUCCESS;
}

omu_result_t check_related(void *arg, dns_name_t *addname, dns_rdatatype_t type) {
    return check_section(arg, addname, type, DNS_SECTION_ADDITIONAL);
}

// Follows references from additional records to further additional records. Marking one set can
// queue a name that the walk has already passed, so the section is scanned again until a full pass
// finds nothing to chase. It must run before the message is cached, because the marks it sets tell
// caching what to keep.
void chase_additional(fetchctx_t *fctx) {
    dns_message_t *msg = fctx->rmessage;
    bool rescan;
    do {
        rescan = false;
        for (omu_result_t r = dns_message_firstname(msg, DNS_SECTION_ADDITIONAL);
             r == OMU_R_SUCCESS; r = dns_message_nextname(msg, DNS_SECTION_ADDITIONAL)) {
            dns_name_t *name = nullptr;
            dns_message_currentname(msg, DNS_SECTION_ADDITIONAL, &name);
            if ((name->attributes & FCTX_NAMEATTR_CHASE) == 0) continue;
            // Both chase flags are cleared before the callback runs. The callback may queue
            // another set on this same name, and clearing the flag afterwards would lose that
            // request.
            name->attributes &= ~FCTX_NAMEATTR_CHASE;
            for (dns_rdataset_t *rds = OMU_LIST_HEAD(name->list); rds != nullptr;
                 rds = OMU_LIST_NEXT(rds, link)) {
                if ((rds->attributes & DNS_RDATASETATTR_CHASE) == 0) continue;
                rds->attributes &= ~DNS_RDATASETATTR_CHASE;
                (void)dns_rdataset_additionaldata(rds, check_related, fctx);
                rescan = true;
            }
        }
    } while (rescan);
}

// Reads the alias target from the first record of the set. tname is only pointed at the name
// inside the message and owns no storage, so it must not be used once the message is reset or
// freed, and it needs no freeing.
omu_result_t cname_target(dns_rdataset_t *rdataset, dns_name_t *tname) {
    omu_result_t result = dns_rdataset_first(rdataset);
    if (result != OMU_R_SUCCESS) return result;
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rdataset, &rdata);
    dns_rdata_cname_t cname;
    result = dns_rdata_tostruct(&rdata, &cname, nullptr);
    if (result != OMU_R_SUCCESS) return result;
    dns_name_init(tname, nullptr);
    dns_name_clone(&cname.cname, tname);
    dns_rdata_freestruct(&cname);
    return OMU_R_SUCCESS;
}

omu_result_t dname_target(fetchctx_t *fctx, dns_rdataset_t *rdataset, const dns_name_t *qname,
                          dns_name_t *oname, dns_fixedname_t *fixeddname) {
    omu_result_t result = dns_rdataset_first(rdataset);
    if (result != OMU_R_SUCCESS) return result;
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rdataset, &rdata);
    dns_rdata_dname_t dname;
    result = dns_rdata_tostruct(&rdata, &dname, nullptr);
    if (result != OMU_R_SUCCESS) return result;
    if (!strictlybelow(qname, oname)) {
        char qbuf[1024], obuf[1024];
        formatname(qname, qbuf, sizeof(qbuf));
        formatname(oname, obuf, sizeof(obuf));
        log_formerr(fctx, "unrelated DNAME in answer: %s is not in %s", qbuf, obuf);
        dns_rdata_freestruct(&dname);
        return DNS_R_FORMERR;
    }
    // The current name may live in the fixed name about to be rewritten
    // (a DNAME after a DNAME): split a copy of it.
    dns_fixedname_t fqname, fprefix;
    dns_name_t *qcopy = dns_fixedname_initname(&fqname);
    result = dns_name_copy(qname, qcopy, nullptr);
    if (result != OMU_R_SUCCESS) {
        dns_rdata_freestruct(&dname);
        return result;
    }
    dns_name_t *prefix = dns_fixedname_initname(&fprefix);
    unsigned int nlabels = dns_name_countlabels(oname);
    dns_name_split(qcopy, nlabels, prefix, nullptr);
    dns_name_t *target = dns_fixedname_initname(fixeddname);
    result = dns_name_concatenate(prefix, &dname.dname, target, nullptr);
    dns_rdata_freestruct(&dname);
    return result;
}

// Applies the view's deny list for addresses in answers. Without such a list all are allowed, and
// an owner name at or below an entry of the exclusion tree is exempt: DNS_R_PARTIALMATCH means
// that an ancestor of the name was found. One denied address refuses the whole set, and
// answer_response then ends the fetch with DNS_R_SERVFAIL.
bool is_answeraddress_allowed(dns_view_t *view, dns_name_t *name, dns_rdataset_t *rdataset) {
    if (view->denyansweracl == nullptr) return true;
    if (view->answeracl_exclude != nullptr) {
        void *data = nullptr;
        omu_result_t r = dns_rbt_findname(view->answeracl_exclude, name, 0, nullptr, &data);
        if (r == OMU_R_SUCCESS || r == DNS_R_PARTIALMATCH) return true;
    }
    for (omu_result_t r = dns_rdataset_first(rdataset); r == OMU_R_SUCCESS;
         r = dns_rdataset_next(rdataset)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(rdataset, &rdata);
        omu_netaddr_t na;
        // The length is tested before the copy, so that exactly 4 or 16 bytes are read. Records of
        // another type or length hold no address to compare and are skipped.
        if (rdataset->type == dns_rdatatype_a && rdata.length == 4) {
            struct in_addr ina;
            memcpy(&ina, rdata.data, 4);
            omu_netaddr_fromin(&na, &ina);
        } else if (rdataset->type == dns_rdatatype_aaaa && rdata.length == 16) {
            struct in6_addr in6;
            memcpy(&in6, rdata.data, 16);
            omu_netaddr_fromin6(&na, &in6);
        } else {
            continue;
        }
        int match = 0;
        if (dns_acl_match(&na, nullptr, view->denyansweracl, &view->aclenv, &match, nullptr) ==
                OMU_R_SUCCESS &&
            match > 0) {
            char addrbuf[57], namebuf[1024], typebuf[64], classbuf[64];
            omu_netaddr_format(&na, addrbuf, sizeof(addrbuf));
            formatname(name, namebuf, sizeof(namebuf));
            formattype(rdataset->type, typebuf, sizeof(typebuf));
            dns_rdataclass_format(rdataset->rdclass, classbuf, sizeof(classbuf));
            omu_log_write(dns_lctx, DNS_LOGCATEGORY_RESOLVER, DNS_LOGMODULE_RESOLVER,
                          OMU_LOG_NOTICE, "answer address %s denied for %s/%s/%s", addrbuf, namebuf,
                          typebuf, classbuf);
            return false;
        }
    }
    return true;
}

bool is_answertarget_allowed(dns_view_t *view, dns_name_t *name, dns_rdatatype_t type,
                             dns_name_t *tname, dns_name_t *domain) {
    if (view->denyanswernames == nullptr) return true;
    void *data = nullptr;
    if (view->answernames_exclude != nullptr) {
        omu_result_t r = dns_rbt_findname(view->answernames_exclude, name, 0, nullptr, &data);
        if (r == OMU_R_SUCCESS || r == DNS_R_PARTIALMATCH) return true;
    }
    if (atorbelow(tname, domain)) return true;
    omu_result_t r = dns_rbt_findname(view->denyanswernames, tname, 0, nullptr, &data);
    if (r == OMU_R_SUCCESS || r == DNS_R_PARTIALMATCH) {
        char namebuf[DNS_NAME_FORMATSIZE], tbuf[DNS_NAME_FORMATSIZE], typebuf[64], classbuf[64];
        formatname(name, namebuf, sizeof(namebuf));
        formatname(tname, tbuf, sizeof(tbuf));
        formattype(type, typebuf, sizeof(typebuf));
        dns_rdataclass_format(view->rdclass, classbuf, sizeof(classbuf));
        omu_log_write(dns_lctx, DNS_LOGCATEGORY_RESOLVER, DNS_LOGMODULE_RESOLVER, OMU_LOG_NOTICE,
                      "%s target %s denied for %s/%s", typebuf, tbuf, namebuf, classbuf);
        return false;
    }
    return true;
}

// Makes noanswer_response look for the referral in the answer section, where a server without AA
// puts the NS records when the question itself is for type NS.
constexpr unsigned int LOOK_IN_ANSWER = 0x1;

void setdschase(fetchctx_t *fctx, const dns_name_t *cut);

// Hands every record set of the section whose owner is at or below the
// zone cut to visit, with the type it stands for (a signature's covered
// type); a visit that does not succeed ends the walk with its result,
// a full walk ends with OMU_R_NOMORE.
template <typename Visit>
omu_result_t walk_inside_cut(dns_message_t *message, dns_section_t section,
                             const dns_name_t *domain, Visit visit) {
    omu_result_t result;
    for (result = dns_message_firstname(message, section); result == OMU_R_SUCCESS;
         result = dns_message_nextname(message, section)) {
        dns_name_t *name = nullptr;
        dns_message_currentname(message, section, &name);
        if (!atorbelow(name, domain)) continue;
        for (dns_rdataset_t *rds = OMU_LIST_HEAD(name->list); rds != nullptr;
             rds = OMU_LIST_NEXT(rds, link)) {
            dns_rdatatype_t type = rds->type == dns_rdatatype_rrsig ? rds->covers : rds->type;
            omu_result_t visited = visit(name, rds, type);
            if (visited != OMU_R_SUCCESS) return visited;
        }
    }
    // Callers tell a complete walk from an early stop by comparing with OMU_R_NOMORE, so a visit
    // must not return that value itself.
    return result;
}

// Sorts a reply without a direct answer into a referral, a denial or a DS reply from the wrong
// side of a zone cut. It also examines the authority section at the end of an alias chain; oqname
// is then the chain's last name, and null otherwise. DNS_R_DELEGATION means that fctx->domain has
// already moved to the new cut, DNS_R_CHASEDSSERVERS that fctx->nsname holds the zone whose
// servers to look up. OMU_R_SUCCESS leaves the rest to the attributes set on the context and the
// message.
omu_result_t noanswer_response(fetchctx_t *fctx, dns_name_t *oqname, unsigned int look_in) {
    trace(fctx, "noanswer_response");
    dns_message_t *message = fctx->rmessage;
    dns_section_t section = DNS_SECTION_AUTHORITY;
    if ((look_in & LOOK_IN_ANSWER) != 0) {
        INSIST(fctx->type == dns_rdatatype_ns);
        section = DNS_SECTION_ANSWER;
    }
    dns_name_t *qname;
    bool aa;
    if (oqname == nullptr) {
        qname = &fctx->name;
        aa = (message->flags & DNS_MESSAGEFLAG_AA) != 0;
    } else {
        qname = oqname;
        // The AA bit speaks for the name that was asked, not for the end of an alias chain, so
        // SOA, NSEC and DS data found there gets no more than additional trust.
        aa = false;
        // Past a chain out of the zone nothing can be judged here.
        if (!atorbelow(oqname, &fctx->domain)) return OMU_R_SUCCESS;
    }
    // First estimate from rcode and counts; a SOA found by the first walk makes the reply negative
    // too. So NOERROR with both sections empty is a denial of the type, and NOERROR with just NS
    // records stays a candidate for a referral.
    bool negative =
        message->rcode == RES_RCODE_NXDOMAIN ||
        (message->counts[DNS_SECTION_ANSWER] == 0 && message->counts[DNS_SECTION_AUTHORITY] == 0);
    dns_name_t *ns_name = nullptr, *soa_name = nullptr, *ds_name = nullptr;
    dns_rdataset_t *ns_rdataset = nullptr;
    // The walk is done twice because the marks for NSEC and DS depend on what the whole section
    // holds. This first pass finds the NS and SOA owners; the second can then rely on them
    // regardless of the order in which the records arrived.
    omu_result_t result = walk_inside_cut(
        message, section, &fctx->domain,
        [&](dns_name_t *name, dns_rdataset_t *rds, dns_rdatatype_t type) -> omu_result_t {
            if ((type == dns_rdatatype_ns || type == dns_rdatatype_soa) &&
                !dns_name_issubdomain(qname, name)) {
                char qbuf[DNS_NAME_FORMATSIZE], nbuf[DNS_NAME_FORMATSIZE], tbuf[11];
                formattype(fctx->type, tbuf, sizeof(tbuf));
                formatname(qname, qbuf, sizeof(qbuf));
                formatname(name, nbuf, sizeof(nbuf));
                log_formerr(fctx, "unrelated %s %s in %s authority section", tbuf, qbuf, nbuf);
                return DNS_R_FORMERR;
            }
            if (type == dns_rdatatype_ns) {
                if (rds->type == dns_rdatatype_ns) {
                    // Owners are compared by pointer: an NS set met again under the same name node
                    // passes, while one under a second node would mean two competing zone cuts,
                    // and the reply is rejected.
                    if (ns_name != nullptr && name != ns_name) {
                        log_formerr(fctx, "multiple NS RRsets in authority section");
                        return DNS_R_FORMERR;
                    }
                    ns_name = name;
                    ns_rdataset = rds;
                }
                // The mark and the glue trust also go to signatures covering NS, because type is
                // the covered type here. For a denial or at a chain's end the name's cache mark is
                // taken back near the end of this function.
                name->attributes |= FCTX_NAMEATTR_CACHE;
                rds->attributes |= DNS_RDATASETATTR_CACHE;
                rds->trust = dns_trust_glue;
            }
            if (type == dns_rdatatype_soa) {
                if (rds->type == dns_rdatatype_soa) {
                    if (soa_name != nullptr && name != soa_name) {
                        log_formerr(fctx, "multiple SOA RRs in authority section");
                        return DNS_R_FORMERR;
                    }
                    soa_name = name;
                }
                // The SOA gets the negative-cache mark, which is kept apart from the ordinary one:
                // it travels with the denial it belongs to.
                name->attributes |= FCTX_NAMEATTR_NCACHE;
                rds->attributes |= DNS_RDATASETATTR_NCACHE;
                rds->trust = aa ? dns_trust_authauthority : dns_trust_additional;
            }
            return OMU_R_SUCCESS;
        });
    if (result != OMU_R_NOMORE) return result;
    if (soa_name != nullptr) negative = true;

    result = walk_inside_cut(
        message, section, &fctx->domain,
        [&](dns_name_t *name, dns_rdataset_t *rds, dns_rdatatype_t type) -> omu_result_t {
            if (type == dns_rdatatype_nsec || type == dns_rdatatype_nsec3) {
                // In a denial, NSEC and NSEC3 are the proof and are marked to be stored with the
                // negative entry. In a referral an NSEC is kept as ordinary data, while an NSEC3
                // there gets its trust set but no cache mark.
                if (negative) {
                    name->attributes |= FCTX_NAMEATTR_NCACHE;
                    rds->attributes |= DNS_RDATASETATTR_NCACHE;
                } else if (type == dns_rdatatype_nsec) {
                    name->attributes |= FCTX_NAMEATTR_CACHE;
                    rds->attributes |= DNS_RDATASETATTR_CACHE;
                }
                rds->trust = aa ? dns_trust_authauthority : dns_trust_additional;
            } else if (type == dns_rdatatype_ds) {
                // A DS set in this section describes a delegation, so without an NS set it has
                // nothing to attach to. This test needs the ns_name found by the first walk.
                if (ns_name == nullptr) {
                    log_formerr(fctx, "DS with no referral");
                    return DNS_R_FORMERR;
                }
                if (rds->type == dns_rdatatype_ds) {
                    if (ds_name != nullptr && name != ds_name) {
                        log_formerr(fctx, "DS doesn't match referral (NS)");
                        return DNS_R_FORMERR;
                    }
                    ds_name = name;
                }
                name->attributes |= FCTX_NAMEATTR_CACHE;
                rds->attributes |= DNS_RDATASETATTR_CACHE;
                rds->trust = aa ? dns_trust_authauthority : dns_trust_additional;
            }
            return OMU_R_SUCCESS;
        });
    if (result != OMU_R_NOMORE) return result;

    // A DS question reached the servers of the child zone, which answer with their own SOA and no
    // data. Example: asking DS for example.com, a NOERROR reply with the SOA of example.com means
    // that the question belongs to com. The root is left out because it has no parent. Returning
    // here, before FCTX_ATTR_WANTNCACHE is set, keeps the child's denial of the DS out of the
    // cache.
    if (message->rcode == RES_RCODE_NOERROR && negative && fctx->type == dns_rdatatype_ds &&
        soa_name != nullptr && dns_name_equal(soa_name, qname) &&
        !dns_name_equal(qname, dns_rootname)) {
        setdschase(fctx, soa_name);
        return DNS_R_CHASEDSSERVERS;
    }

    // Neither a denial nor a referral. Behind an alias chain that is acceptable, as the answer
    // section has already been used; for a plain reply nothing remains to act on.
    if (!negative && ns_name == nullptr) {
        if (oqname != nullptr) return OMU_R_SUCCESS;
        log_formerr(fctx, "invalid response");
        return DNS_R_FORMERR;
    }
    // An NS set and a SOA may appear together if they describe the same zone. Different owners
    // would make the reply a referral and a denial at once.
    if (ns_name != nullptr && soa_name != nullptr && ns_name != soa_name) {
        log_formerr(fctx, "NS/SOA mismatch");
        return DNS_R_FORMERR;
    }
    if (!negative && ns_name != nullptr && oqname == nullptr) {
        // A referral has to lead below the current cut. Following one to the same zone would ask
        // the same servers again without progress, so the reply is rejected and the next server
        // gets its turn.
        if (dns_name_equal(ns_name, &fctx->domain)) {
            log_formerr(fctx, "non-improving referral");
            return DNS_R_FORMERR;
        }
        if (!dns_name_issubdomain(&fctx->name, ns_name)) {
            log_formerr(fctx, "referral to non-parent");
            trace(fctx, "referral to non-parent");
            return DNS_R_FORMERR;
        }
        // The flag is up just for the length of this call. check_section reads it, so the
        // addresses of the new name servers get glue trust and a nonzero TTL, while the later pass
        // in chase_additional marks what it finds as additional data.
        fctx->attributes |= FCTX_ATTR_GLUING;
        (void)dns_rdataset_additionaldata(ns_rdataset, check_related, fctx);
        fctx->attributes &= ~FCTX_ATTR_GLUING;
        // A zero TTL would keep the new cut from being found when the
        // referral is followed.
        if (ns_rdataset->ttl == 0) ns_rdataset->ttl = 1;
        INSIST(dns_name_countlabels(&fctx->domain) > 0);
        omu_mem_t *mctx = fctx->res->buckets[fctx->bucketnum].mctx;
        // The old cut and its server set go together, since the old servers say nothing about the
        // new zone. The name is freed to the bucket's memory context, from which the duplicate is
        // taken too, and is initialised before the duplication so that a failure leaves an empty
        // name and not a freed one.
        dns_name_free(&fctx->domain, mctx);
        if (dns_rdataset_isassociated(&fctx->nameservers))
            dns_rdataset_disassociate(&fctx->nameservers);
        dns_name_init(&fctx->domain, nullptr);
        result = dns_name_dup(ns_name, mctx, &fctx->domain);
        if (result != OMU_R_SUCCESS) return result;
        result = fctx__movezone(fctx);
        if (result != OMU_R_SUCCESS) return result;
        // The NS set and its glue must reach the cache, because the end of resquery_response does
        // not take the servers from this message but looks the new zone cut up again through the
        // view.
        fctx->attributes |= FCTX_ATTR_WANTCACHE;
        return DNS_R_DELEGATION;
    }
    // Reached for denials and chain ends. The NS set that came along is not a referral here, so
    // its owner loses the cache mark given during the first walk.
    if (ns_name != nullptr) ns_name->attributes &= ~FCTX_NAMEATTR_CACHE;
    // Behind an alias the denial concerns the chain's last name and not fctx->name, so it is not
    // stored as a negative answer to this question.
    if (negative && oqname == nullptr) fctx->attributes |= FCTX_ATTR_WANTNCACHE;
    return OMU_R_SUCCESS;
}

// Marks one used answer-section rdataset.
void mark_answer(fetchctx_t *fctx, dns_name_t *name, dns_rdataset_t *rds, unsigned int aflag,
                 bool chaining, bool external, bool aa, bool *have_answer) {
    // Every set used is cached with at least answer trust. Before an alias has been passed, the
    // set belongs to the question name, or is the DNAME that covers it, and gets the answer mark.
    // Sets found after that are cached without the mark and without authoritative trust, even if
    // AA is set. have_answer is set by real data alone, not by a signature.
    name->attributes |= FCTX_NAMEATTR_CACHE;
    rds->attributes |= DNS_RDATASETATTR_CACHE;
    rds->trust = dns_trust_answer;
    if (!chaining) {
        // The question name lies inside its zone cut, so outside input
        // cannot make this false; checked rather than assumed.
        if (external) {
            rds->attributes |= DNS_RDATASETATTR_EXTERNAL;
            return;
        }
        if (aflag == DNS_RDATASETATTR_ANSWER) *have_answer = true;
        name->attributes |= FCTX_NAMEATTR_ANSWER;
        rds->attributes |= aflag;
        if (aa) rds->trust = dns_trust_authanswer;
    } else if (external) {
        rds->attributes |= DNS_RDATASETATTR_EXTERNAL;
    }
    (void)fctx;
}

// A name whose used rdatasets were only signatures did not answer: it
// keeps its cache marks but loses the answer marks, so that the one name
// that holds the answer is the only one to fill the waiting fetches.
void unmark_answer(dns_name_t *name) {
    name->attributes &= ~FCTX_NAMEATTR_ANSWER;
    for (dns_rdataset_t *rds = OMU_LIST_HEAD(name->list); rds != nullptr;
         rds = OMU_LIST_NEXT(rds, link))
        rds->attributes &= ~DNS_RDATASETATTR_ANSWERSIG;
}

omu_result_t answer_response(fetchctx_t *fctx) {
    trace(fctx, "answer_response");
    dns_message_t *message = fctx->rmessage;
    dns_view_t *view = fctx->res->view;
    dns_name_t *qname = &fctx->name;
    // Holds the name built from a DNAME. It is declared outside the loop because qname keeps
    // referring to it in later rounds and in the final call to noanswer_response.
    dns_fixedname_t fdname;
    dns_name_t tname;
    dns_name_init(&tname, nullptr);
    bool chaining = false, found_cname = false, found_type = false, have_answer = false;
    bool done = false;
    bool aa = (message->flags & DNS_MESSAGEFLAG_AA) != 0;
    dns_rdatatype_t type = fctx->type;
    omu_result_t result;
    for (result = dns_message_firstname(message, DNS_SECTION_ANSWER);
         !done && result == OMU_R_SUCCESS;
         result = dns_message_nextname(message, DNS_SECTION_ANSWER)) {
        dns_name_t *name = nullptr;
        dns_message_currentname(message, DNS_SECTION_ANSWER, &name);
        bool external = !atorbelow(name, &fctx->domain);
        bool answered_before = have_answer;
        if (dns_name_equal(name, qname)) {
            bool wanted_chaining = false;
            for (dns_rdataset_t *rds = OMU_LIST_HEAD(name->list); rds != nullptr;
                 rds = OMU_LIST_NEXT(rds, link)) {
                bool found = false, want_chaining = false;
                unsigned int aflag = 0;
                // An NSEC3 record belongs in the authority section as part of a proof and is owned
                // by a hashed name, so one at the question name makes the answer malformed.
                if (rds->type == dns_rdatatype_nsec3) {
                    log_formerr(fctx, "NSEC3 in answer");
                    return DNS_R_FORMERR;
                }
                // A refused address or target ends the fetch: DNS_R_SERVFAIL does not set
                // keep_trying in the caller, so no other server is asked for the same data.
                if ((rds->type == dns_rdatatype_a || rds->type == dns_rdatatype_aaaa) &&
                    !is_answeraddress_allowed(view, name, rds))
                    return DNS_R_SERVFAIL;
                // found_type and found_cname exclude each other: if a name carries both a CNAME
                // and the asked type, whichever comes first in the list wins and the other is
                // skipped. A question for CNAME itself matches here, so its target is not
                // followed. done ends the outer loop but not the inner one, so a signature later
                // in the list is still collected.
                if (rds->type == type && !found_cname) {
                    found = true;
                    found_type = true;
                    done = true;
                    aflag = DNS_RDATASETATTR_ANSWER;
                } else if (type == dns_rdatatype_any) {
                    found = true;
                    aflag = DNS_RDATASETATTR_ANSWER;
                } else if (rds->type == dns_rdatatype_rrsig && rds->covers == type &&
                           !found_cname) {
                    found = true;
                    found_type = true;
                    aflag = DNS_RDATASETATTR_ANSWERSIG;
                } else if (rds->type == dns_rdatatype_cname && !found_type) {
                    // RRSIG and NSEC may exist beside a CNAME at the same name, so such questions
                    // are to be answered at the name itself. Following the alias would bring
                    // records of some other name.
                    if (type == dns_rdatatype_rrsig || type == dns_rdatatype_dnskey ||
                        type == dns_rdatatype_nsec || type == dns_rdatatype_nsec3) {
                        char tbuf[11];
                        formattype(type, tbuf, sizeof(tbuf));
                        log_formerr(fctx, "CNAME response for %s RR", tbuf);
                        return DNS_R_FORMERR;
                    }
                    found = true;
                    found_cname = true;
                    want_chaining = true;
                    aflag = DNS_RDATASETATTR_ANSWER;
                    result = cname_target(rds, &tname);
                    if (result != OMU_R_SUCCESS) return result;
                    if (!is_answertarget_allowed(view, name, rds->type, &tname, &fctx->domain))
                        return DNS_R_SERVFAIL;
                } else if (rds->type == dns_rdatatype_rrsig && rds->covers == dns_rdatatype_cname &&
                           !found_type) {
                    found = true;
                    found_cname = true;
                    aflag = DNS_RDATASETATTR_ANSWERSIG;
                }
                if (!found) continue;
                mark_answer(fctx, name, rds, aflag, chaining, external, aa, &have_answer);
                (void)dns_rdataset_additionaldata(rds, check_related, fctx);
                if (want_chaining) {
                    wanted_chaining = true;
                    name->attributes |= FCTX_NAMEATTR_CHAINING;
                    rds->attributes |= DNS_RDATASETATTR_CHAINING;
                    qname = &tname;
                }
            }
            // Set after the whole name has been handled. If it were set at the CNAME itself, a
            // signature of the CNAME further down the list would pass through mark_answer as
            // chained data and lose its answer mark.
            if (wanted_chaining) chaining = true;
        } else {
            bool found_dname = false;
            for (dns_rdataset_t *rds = OMU_LIST_HEAD(name->list); rds != nullptr;
                 rds = OMU_LIST_NEXT(rds, link)) {
                unsigned int aflag = 0;
                if (rds->type == dns_rdatatype_dname) {
                    // For the first link the DNAME must lie inside the zone whose servers were
                    // asked; a server has no say over names outside it. Later in a chain an
                    // outside owner is tolerated, and mark_answer flags the set as external.
                    if (!chaining && external) {
                        log_formerr(fctx, "external DNAME");
                        return DNS_R_FORMERR;
                    }
                    aflag = DNS_RDATASETATTR_ANSWER;
                    result = dname_target(fctx, rds, qname, name, &fdname);
                    if (result != OMU_R_SUCCESS) return result;
                    if (!is_answertarget_allowed(view, qname, rds->type,
                                                 dns_fixedname_name(&fdname), &fctx->domain))
                        return DNS_R_SERVFAIL;
                    found_dname = true;
                } else if (rds->type == dns_rdatatype_rrsig && rds->covers == dns_rdatatype_dname) {
                    aflag = DNS_RDATASETATTR_ANSWERSIG;
                } else {
                    continue;
                }
                mark_answer(fctx, name, rds, aflag, chaining, external, aa, &have_answer);
                if (rds->type == dns_rdatatype_dname) {
                    // The substituted name lives in fdname, which outlives
                    // the walk; tname is re-pointed at it.
                    dns_name_init(&tname, nullptr);
                    dns_name_clone(dns_fixedname_name(&fdname), &tname);
                    qname = &tname;
                    name->attributes |= FCTX_NAMEATTR_CHAINING;
                    rds->attributes |= DNS_RDATASETATTR_CHAINING;
                }
            }
            // Delayed until the name is finished for the same reason as with CNAME: the signature
            // of the DNAME should still count as part of the answer.
            if (found_dname) chaining = true;
        }
        // True just if no answer has been seen up to and including this name, which covers a name
        // that contributed signatures alone.
        if (!answered_before && !have_answer) unmark_answer(name);
    }
    // OMU_R_SUCCESS is possible here because the loop also stops on done, after the step to the
    // next name has already succeeded.
    if (result != OMU_R_NOMORE && result != OMU_R_SUCCESS) return result;
    if (!have_answer) {
        log_formerr(fctx, "reply has no answer");
        return DNS_R_FORMERR;
    }
    fctx->attributes |= FCTX_ATTR_WANTCACHE;
    // The authority section now speaks about the last name of the chain, so that name is handed
    // over in place of the question. This also happens if the chain ended in the asked type; a
    // name outside the zone returns success at once. An NXDOMAIN rcode is legitimate on this path,
    // as it describes the end of the chain.
    if (chaining) return noanswer_response(fctx, qname, 0);
    // Without an alias, data at the question name contradicts an error rcode.
    if (message->rcode != RES_RCODE_NOERROR) {
        log_formerr(fctx, "CNAME/DNAME chain complete, but RCODE indicates error");
        return DNS_R_FORMERR;
    }
    // The NS records that come with the answer are a bonus for the cache. The walk skips owners
    // outside the cut and stops at the first name with an NS set, whose server addresses are
    // marked too.
    for (result = dns_message_firstname(message, DNS_SECTION_AUTHORITY); result == OMU_R_SUCCESS;
         result = dns_message_nextname(message, DNS_SECTION_AUTHORITY)) {
        dns_name_t *name = nullptr;
        dns_message_currentname(message, DNS_SECTION_AUTHORITY, &name);
        if (!atorbelow(name, &fctx->domain)) continue;
        bool found = false;
        for (dns_rdataset_t *rds = OMU_LIST_HEAD(name->list); rds != nullptr;
             rds = OMU_LIST_NEXT(rds, link)) {
            dns_rdatatype_t t = rds->type == dns_rdatatype_rrsig ? rds->covers : rds->type;
            if (t != dns_rdatatype_ns) continue;
            found = true;
            name->attributes |= FCTX_NAMEATTR_CACHE;
            rds->attributes |= DNS_RDATASETATTR_CACHE;
            rds->trust = aa ? dns_trust_authauthority : dns_trust_additional;
            (void)dns_rdataset_additionaldata(rds, check_related, fctx);
        }
        if (found) break;
    }
    return OMU_R_SUCCESS;
}

// ---- Parent-side DS lookup ----

void resume_dslookup(omu_task_t *task, omu_event_t *event);

// Starts a fetch for the NS set of fctx->nsname; resume_dslookup gets the outcome as an event on
// this bucket's task. With a null domain and null servers the resolver has to find the starting
// cut itself. A successful start adds a reference that keeps the context alive while the fetch
// runs, and resume_dslookup gives it back. A failed start adds none, so the caller must finish the
// context itself.
omu_result_t start_nsfetch(fetchctx_t *fctx, dns_name_t *domain, dns_rdataset_t *nameservers) {
    dns_resolver_t *res = fctx->res;
    omu_result_t result =
        dns_resolver_createfetch(res, &fctx->nsname, dns_rdatatype_ns, domain, nameservers, nullptr,
                                 0, res->buckets[fctx->bucketnum].task, resume_dslookup, fctx,
                                 &fctx->nsrrset, nullptr, &fctx->nsfetch);
    if (result == OMU_R_SUCCESS) {
        LOCK(&res->buckets[fctx->bucketnum].lock);
        fctx->references++;
        UNLOCK(&res->buckets[fctx->bucketnum].lock);
    }
    return result;
}

// Replaces fctx->nsname with an owned copy of name. Since the old storage is freed first, name
// must not refer to the bytes of nsname. Callers detect a failed copy by a label count of zero.
void copynsname(fetchctx_t *fctx, const dns_name_t *name) {
    omu_mem_t *mctx = fctx->res->buckets[fctx->bucketnum].mctx;
    if (dns_name_dynamic(&fctx->nsname)) dns_name_free(&fctx->nsname, mctx);
    dns_name_init(&fctx->nsname, nullptr);
    // Without memory the name stays empty, and the NS fetch fails for it.
    (void)dns_name_dup(name, mctx, &fctx->nsname);
}

// Climbs one label: a.example.com has 4 labels counting the root, and taking 3 from position 1
// gives example.com. The parent shares the bytes of from, so from must not be fctx->nsname, whose
// storage copynsname frees before copying. The root would leave no labels; resume_dslookup rules
// that out beforehand.
void setnsname(fetchctx_t *fctx, const dns_name_t *from) {
    dns_fixedname_t fparent;
    dns_name_t *parent = dns_fixedname_initname(&fparent);
    dns_name_getlabelsequence(from, 1, dns_name_countlabels(from) - 1, parent);
    copynsname(fctx, parent);
}

// Where the DS lookup starts when a server answered with the SOA of cut
// (the fetch name, or the last target of an alias chain from it): the
// parent of cut, where the DS records of that zone live. Behind an alias
// the parent of the question name says nothing about any zone cut, and
// asking its servers again only brings the same alias and the same SOA:
// the lookup works from the cut the SOA shows. Its servers must also
// serve the question name, so a parent that does not enclose it gives way
// to the closest name enclosing both.
void setdschase(fetchctx_t *fctx, const dns_name_t *cut) {
    dns_fixedname_t fparent;
    dns_name_t *parent = dns_fixedname_initname(&fparent);
    dns_name_getlabelsequence(cut, 1, dns_name_countlabels(cut) - 1, parent);
    if (!dns_name_issubdomain(&fctx->name, parent)) {
        int order;
        unsigned int common = 0;
        (void)dns_name_fullcompare(&fctx->name, parent, &order, &common);
        // Both lie below the root, so at least that is shared.
        if (common == 0) common = 1;
        // Example: the question name is a.example.com and the cut b.dept.example.com, so parent is
        // dept.example.com, which does not enclose the question. The names share 3 labels
        // (example, com and the root). Of the 4 labels of a.example.com the last 3 are taken, from
        // position 1, which gives example.com.
        dns_name_getlabelsequence(&fctx->name, dns_name_countlabels(&fctx->name) - common, common,
                                  parent);
    }
    copynsname(fctx, parent);
}

// Puts the context on hold while the parent's servers are looked up. The server that answered for
// the child is recorded as bad so that it is not picked again, and the queries and address lists
// for the old zone are dropped. The timer is started so that the wait is bounded. Any failure here
// ends the context.
void start_dslookup(fetchctx_t *fctx, dns_adbaddrinfo_t *addrinfo) {
    fctx__add_bad(fctx, addrinfo, DNS_R_CHASEDSSERVERS, badns_response);
    fctx__cancelqueries(fctx, true);
    fctx__cleanupfinds(fctx);
    fctx__cleanupforwaddrs(fctx);
    // nsname was set by the classification that asked for the lookup.
    if (dns_name_countlabels(&fctx->nsname) == 0) {
        FCTX_DONE(fctx, OMU_R_NOMEMORY);
        return;
    }
    trace(fctx, "suspending DS lookup to find parent's NS records");
    omu_result_t result = start_nsfetch(fctx, nullptr, nullptr);
    if (result != OMU_R_SUCCESS) {
        FCTX_DONE(fctx, result);
        return;
    }
    result = fctx__starttimer(fctx);
    if (result != OMU_R_SUCCESS) FCTX_DONE(fctx, result);
}

// Receives the end of an NS fetch for fctx->nsname. On success the context moves to that zone and
// sends the DS question to its servers. On failure it climbs to the next parent and starts another
// NS fetch, until that is no longer possible. Each path either ends the context, resumes it or
// hands on to a new fetch, and the reference of the finished fetch is dropped at the end in all
// cases.
void resume_dslookup(omu_task_t *, omu_event_t *event) {
    REQUIRE(event->ev_type == DNS_EVENT_FETCHDONE);
    auto *fevent = reinterpret_cast<dns_fetchevent_t *>(event);
    auto *fctx = static_cast<fetchctx_t *>(event->ev_arg);
    REQUIRE(VALID_FCTX(fctx));
    dns_resolver_t *res = fctx->res;
    fctxbucket_t *bucket = &res->buckets[fctx->bucketnum];
    trace(fctx, "resume_dslookup");
    // Only the rdataset of the event is used, so the database references are returned at once. The
    // node goes first because releasing it needs the database.
    if (fevent->node != nullptr) dns_db_detachnode(fevent->db, &fevent->node);
    if (fevent->db != nullptr) dns_db_detach(&fevent->db);
    dns_rdataset_t nameservers;
    dns_rdataset_init(&nameservers);
    bool handed_on = false;
    if (fevent->result == OMU_R_CANCELED) {
        dns_resolver_destroyfetch(&fctx->nsfetch);
        FCTX_DONE(fctx, OMU_R_CANCELED);
    } else if (fevent->result == OMU_R_SUCCESS && (!dns_rdataset_isassociated(fevent->rdataset) ||
                                                   fevent->rdataset->type != dns_rdatatype_ns)) {
        // The fetch ends a success only with its answer bound; should it
        // ever hand over anything but an NS set, there is nothing to
        // resume with, and the servers are never taken from other data.
        dns_resolver_destroyfetch(&fctx->nsfetch);
        FCTX_DONE(fctx, DNS_R_SERVFAIL);
    } else if (fevent->result == OMU_R_SUCCESS) {
        trace(fctx, "resuming DS lookup");
        dns_resolver_destroyfetch(&fctx->nsfetch);
        if (dns_rdataset_isassociated(&fctx->nameservers))
            dns_rdataset_disassociate(&fctx->nameservers);
        // The context takes its own reference to the set, because the one in the event is released
        // further down.
        dns_rdataset_clone(fevent->rdataset, &fctx->nameservers);
        dns_name_free(&fctx->domain, bucket->mctx);
        dns_name_init(&fctx->domain, nullptr);
        if (dns_name_dup(&fctx->nsname, bucket->mctx, &fctx->domain) != OMU_R_SUCCESS ||
            fctx__movezone(fctx) != OMU_R_SUCCESS) {
            FCTX_DONE(fctx, DNS_R_SERVFAIL);
        } else {
            fctx->attributes &= ~FCTX_ATTR_ADDRWAIT;
            fctx__try(fctx, true, false);
        }
    } else {
        // The failed fetch still knows the deepest zone cut it reached. Its domain and servers are
        // copied out before dns_resolver_destroyfetch, as its context may be gone after that, and
        // give the next attempt a better starting point than none.
        fetchctx_t *nsctx = fctx->nsfetch->priv;
        dns_fixedname_t fdomain;
        dns_name_t *domain = dns_fixedname_initname(&fdomain);
        (void)dns_name_copy(&nsctx->domain, domain, nullptr);
        if (dns_name_equal(&fctx->nsname, domain)) {
            // The NS fetch got no further than the name itself.
            FCTX_DONE(fctx, DNS_R_SERVFAIL);
            dns_resolver_destroyfetch(&fctx->nsfetch);
        } else {
            dns_name_t *handdomain = nullptr;
            dns_rdataset_t *handns = nullptr;
            if (dns_rdataset_isassociated(&nsctx->nameservers)) {
                dns_rdataset_clone(&nsctx->nameservers, &nameservers);
                handdomain = domain;
                handns = &nameservers;
            }
            dns_resolver_destroyfetch(&fctx->nsfetch);
            dns_fixedname_t fold;
            dns_name_t *old = dns_fixedname_initname(&fold);
            (void)dns_name_copy(&fctx->nsname, old, nullptr);
            // The root has no parent to climb to, so the search ends here.
            if (dns_name_countlabels(old) <= 1) {
                FCTX_DONE(fctx, DNS_R_SERVFAIL);
            } else {
                // This is why old was copied: setnsname frees fctx->nsname while it still needs
                // the source name. If dept.example.com brought no NS set, the next fetch asks for
                // example.com.
                setnsname(fctx, old);
                // The next fetch fills this same rdataset, so it has to be unbound before that
                // fetch is started; afterwards it is no longer this function's to touch.
                if (dns_rdataset_isassociated(fevent->rdataset))
                    dns_rdataset_disassociate(fevent->rdataset);
                trace(fctx, "continuing to look for parent's NS records");
                // A handed-on cut must still lie above the name looked for.
                if (handdomain != nullptr && !dns_name_issubdomain(&fctx->nsname, handdomain)) {
                    handdomain = nullptr;
                    handns = nullptr;
                }
                omu_result_t result = dns_name_countlabels(&fctx->nsname) == 0
                                          ? OMU_R_NOMEMORY
                                          : start_nsfetch(fctx, handdomain, handns);
                if (result != OMU_R_SUCCESS) {
                    FCTX_DONE(fctx, result);
                } else {
                    handed_on = true;
                    fctx__nsfetch_started(fctx);
                }
            }
        }
    }
    if (dns_rdataset_isassociated(&nameservers)) dns_rdataset_disassociate(&nameservers);
    // The NS rdataset now belongs to the next NS fetch, whose context may
    // fill it on its own task at any moment: it is not touched here then.
    if (!handed_on && dns_rdataset_isassociated(fevent->rdataset))
        dns_rdataset_disassociate(fevent->rdataset);
    INSIST(fevent->sigrdataset == nullptr);
    omu_event_free(&event);
    bool bucket_empty = false;
    LOCK(&bucket->lock);
    INSIST(fctx->references > 0);
    // Returns the reference taken by start_nsfetch for the fetch that has just ended. If another
    // NS fetch was started above, it holds one of its own, so the count does not reach zero here.
    // Otherwise the last reference destroys the context if it is already shutting down with no
    // queries, finds or validators left, and begins the shutdown if not.
    fctx->references--;
    if (fctx->references == 0) {
        if ((fctx->attributes & FCTX_ATTR_SHUTTINGDOWN) != 0 && fctx->pending == 0 &&
            fctx->nqueries == 0 && OMU_LIST_EMPTY(fctx->validators))
            bucket_empty = fctx__destroy(fctx);
        else
            fctx__shutdown(fctx);
    }
    UNLOCK(&bucket->lock);
    // Called after the bucket lock is released, with the outcome remembered in a local variable
    // because the context may no longer exist.
    if (bucket_empty) res__empty_bucket(res);
}

// ---- The response ----

bool onlist(fctx_addrlist_t *list, const omu_sockaddr_t *address) {
    for (omu_sockaddr_t *sa = OMU_LIST_HEAD(*list); sa != nullptr; sa = OMU_LIST_NEXT(sa, link))
        if (omu_sockaddr_equal(sa, address)) return true;
    return false;
}

// Adds an address once; duplicates are ignored. The entry is a copy owned by the list and
// allocated from the bucket's memory context. Without memory the address is simply not recorded.
void addtolist(fetchctx_t *fctx, fctx_addrlist_t *list, const omu_sockaddr_t *address) {
    if (onlist(list, address)) return;
    omu_mem_t *mctx = fctx->res->buckets[fctx->bucketnum].mctx;
    auto *sa = static_cast<omu_sockaddr_t *>(omu_mem_get(mctx, sizeof(omu_sockaddr_t)));
    if (sa == nullptr) return;
    *sa = *address;
    // The structure copy also brought along the link fields of the source, which may sit on some
    // other list. They must be reset before the entry is appended.
    OMU_LINK_INIT(sa, link);
    OMU_LIST_APPEND(*list, sa, link);
}

// Handles the event for one query: runs the checks in order, lets the classifiers mark the
// message, caches what was marked and picks the next step at "done". Each way out passes through
// there, so that the query is cancelled exactly once. The checks just set local flags and leave
// acting on them to that block, where keep_trying takes precedence over resend, and resend over
// result.
void resquery_response(omu_task_t *, omu_event_t *event) {
    REQUIRE(event->ev_type == DNS_EVENT_DISPRESPONSE);
    auto *query = static_cast<resquery_t *>(event->ev_arg);
    REQUIRE(VALID_QUERY(query));
    fetchctx_t *fctx = query->fctx;
    REQUIRE(VALID_FCTX(fctx));
    auto *devent = reinterpret_cast<dns_dispatchevent_t *>(event);
    dns_resolver_t *res = fctx->res;
    dns_message_t *message = fctx->rmessage;
    dns_adbaddrinfo_t *addrinfo = query->addrinfo;

    if (omu_log_wouldlog(dns_lctx, OMU_LOG_DEBUG(3)))
        omu_log_write(dns_lctx, DNS_LOGCATEGORY_RESOLVER, DNS_LOGMODULE_RESOLVER, OMU_LOG_DEBUG(3),
                      "resquery %p (fctx %p(%s)): %s", static_cast<void *>(query),
                      static_cast<void *>(fctx), fctx__info(fctx).text, "response");
    res__inc_stats(res, omu_sockaddr_pf(&addrinfo->sockaddr) == AF_INET
                            ? dns_resstatscounter_responsev4
                            : dns_resstatscounter_responsev6);
    (void)omu__timer_touch(fctx->timer);

    omu_result_t result = OMU_R_SUCCESS;
    // keep_trying asks for another server, or for the servers of a new cut if get_nameservers is
    // set too. resend asks the same server again with the changed options. broken_server holds the
    // reason for recording the server as bad and stays at OMU_R_SUCCESS if it is not to be blamed.
    bool keep_trying = false, resend = false, get_nameservers = false, truncated = false;
    bool no_response = false;
    omu_result_t broken_server = OMU_R_SUCCESS;
    badnstype_t broken_type = badns_response;
    // Working copy for a possible resend. query->options keeps showing how this query was really
    // sent, which the tests below for TCP and EDNS need.
    unsigned int options = query->options;
    omu_time_t tnow;
    omu_time_t *finish = nullptr;
    omu_stdtime_t now;
    dns_rdataset_t *opt = nullptr;

    {
        // The flag is written under the resolver lock; no bucket lock is
        // held here.
        LOCK(&res->lock);
        bool exiting = res->exiting;
        UNLOCK(&res->lock);
        if (exiting) {
            result = OMU_R_SHUTTINGDOWN;
            goto done;
        }
    }
    // A server was heard from, so the context starts counting timeouts afresh. addrinfo is stored
    // because log_formerr takes the server's address from the context.
    fctx->timeouts = 0;
    fctx->timeout = false;
    fctx->addrinfo = addrinfo;
    RUNTIME_CHECK(omu_time_now(&tnow) == OMU_R_SUCCESS);
    finish = &tnow;
    omu_stdtime_get(&now);

    if (devent->result != OMU_R_SUCCESS) {
        // A connection closed without a reply, after a query with EDNS, is taken as dislike of
        // EDNS: the same server is asked again without it, and the address database remembers
        // that.
        if (devent->result == OMU_R_EOF && (query->options & DNS_FETCHOPT_NOEDNS0) == 0) {
            options |= DNS_FETCHOPT_NOEDNS0;
            resend = true;
            dns_adb_changeflags(fctx->adb, addrinfo, FCTX_ADDRINFO_NOEDNS0, FCTX_ADDRINFO_NOEDNS0);
        } else {
            keep_trying = true;
            // The server is blamed for these errors only if the query had a socket of its own.
            // finish is cleared because no reply arrived whose time could be reported. In other
            // cases the next server is tried and this one is not recorded as bad.
            if (query->exclusivesocket &&
                (devent->result == OMU_R_HOSTUNREACH || devent->result == OMU_R_NETUNREACH ||
                 devent->result == OMU_R_CONNREFUSED || devent->result == OMU_R_CANCELED)) {
                broken_server = devent->result;
                broken_type = badns_unreachable;
                finish = nullptr;
                no_response = true;
            }
        }
        goto done;
    }

    // The signature sent with the query and its key must be attached before parsing, because
    // dns_message_checksig later verifies the reply against both.
    if (query->tsig != nullptr) {
        result = dns_message_setquerytsig(message, query->tsig);
        if (result != OMU_R_SUCCESS) goto done;
    }
    if (query->tsigkey != nullptr) {
        result = dns_message_settsigkey(message, query->tsigkey);
        if (result != OMU_R_SUCCESS) goto done;
    }
    result = dns_message_parse(message, &devent->buffer, 0);
    if (result == DNS_R_RECOVERABLE) result = OMU_R_SUCCESS;
    if (result != OMU_R_SUCCESS) {
        // A UDP reply cut off in the middle still counts as truncated if its question could be
        // read and TC is set. It then goes on to the TCP resend below instead of being blamed on
        // EDNS or the server.
        if (result == OMU_R_UNEXPECTEDEND && message->question_ok &&
            (message->flags & DNS_MESSAGEFLAG_TC) != 0 &&
            (query->options & DNS_FETCHOPT_TCP) == 0) {
            truncated = true;
            result = OMU_R_SUCCESS;
        } else if ((result == OMU_R_UNEXPECTEDEND || result == DNS_R_FORMERR) &&
                   (query->options & DNS_FETCHOPT_NOEDNS0) == 0) {
            options |= DNS_FETCHOPT_NOEDNS0;
            resend = true;
            dns_adb_changeflags(fctx->adb, addrinfo, FCTX_ADDRINFO_NOEDNS0, FCTX_ADDRINFO_NOEDNS0);
            res__inc_stats(res, dns_resstatscounter_edns0fail);
            result = OMU_R_SUCCESS;
            goto done;
        } else if (result == OMU_R_UNEXPECTEDEND || result == DNS_R_FORMERR) {
            // result is reset so that the block at "done" keeps this reason; left at
            // DNS_R_FORMERR, it would replace broken_server there.
            broken_server = result == DNS_R_FORMERR ? DNS_R_UNEXPECTEDRCODE : result;
            keep_trying = true;
            result = OMU_R_SUCCESS;
            goto done;
        } else {
            goto done;
        }
    }

    log_packet(message, OMU_LOG_DEBUG(10), res->mctx);
    opt = dns_message_getopt(message);
    if (opt != nullptr && (query->options & DNS_FETCHOPT_WANTNSID_SENT) != 0)
        (void)log_nsid(opt, query, OMU_LOG_INFO, res->mctx);

    // A message cut short cannot pass a signature check, and it is not used for data: the
    // truncation branch below always leaves for "done". For a complete reply a failed check ends
    // the fetch with that result.
    if (!truncated) {
        result = dns_message_checksig(message, res->view);
        if (result != OMU_R_SUCCESS) goto done;
    }
    INSIST((message->flags & DNS_MESSAGEFLAG_QR) != 0);

    // The server is on bad_edns because it rejected an EDNS query earlier in this fetch. A usable
    // rcode now, with no OPT record in the reply, confirms that leaving EDNS out helped, so this
    // is stored in the address database for later queries.
    if (opt == nullptr &&
        (message->rcode == RES_RCODE_NOERROR || message->rcode == RES_RCODE_NXDOMAIN ||
         message->rcode == RES_RCODE_REFUSED || message->rcode == RES_RCODE_YXDOMAIN) &&
        onlist(&fctx->bad_edns, &addrinfo->sockaddr))
        dns_adb_changeflags(fctx->adb, addrinfo, FCTX_ADDRINFO_NOEDNS0, FCTX_ADDRINFO_NOEDNS0);

    if ((message->flags & DNS_MESSAGEFLAG_TC) != 0) truncated = true;
    if (truncated) {
        res__inc_stats(res, dns_resstatscounter_truncated);
        // TC over UDP means asking again over TCP. Over TCP there is no larger transport to fall
        // back to, so the server is passed over.
        if ((query->options & DNS_FETCHOPT_TCP) != 0) {
            broken_server = DNS_R_TRUNCATEDTCP;
            keep_trying = true;
        } else {
            options |= DNS_FETCHOPT_TCP;
            resend = true;
        }
        goto done;
    }
    if (message->opcode != dns_opcode_query) {
        broken_server = DNS_R_UNEXPECTEDOPCODE;
        keep_trying = true;
        goto done;
    }
    if (message->rcode != RES_RCODE_NOERROR) {
        unsigned int counter = message->rcode == RES_RCODE_FORMERR    ? dns_resstatscounter_formerr
                               : message->rcode == RES_RCODE_SERVFAIL ? dns_resstatscounter_servfail
                               : message->rcode == RES_RCODE_NXDOMAIN
                                   ? dns_resstatscounter_nxdomain
                                   : dns_resstatscounter_othererror;
        res__inc_stats(res, counter);
    }
    if (message->rcode != RES_RCODE_NOERROR && message->rcode != RES_RCODE_NXDOMAIN) {
        bool forwarder = (addrinfo->flags & FCTX_ADDRINFO_FORWARDER) != 0;
        // These rcodes may be a reaction to the EDNS record, so the query is repeated once without
        // it. SERVFAIL counts only if the reply has no OPT record, since a server that sends one
        // understands EDNS. The repeated query carries DNS_FETCHOPT_NOEDNS0, so this branch is not
        // taken a second time for it.
        if ((message->rcode == RES_RCODE_FORMERR || message->rcode == RES_RCODE_NOTIMP ||
             (message->rcode == RES_RCODE_SERVFAIL && opt == nullptr)) &&
            (query->options & DNS_FETCHOPT_NOEDNS0) == 0) {
            options |= DNS_FETCHOPT_NOEDNS0;
            resend = true;
            addtolist(fctx, &fctx->bad_edns, &addrinfo->sockaddr);
            res__inc_stats(res, dns_resstatscounter_edns0fail);
        } else if (message->rcode == RES_RCODE_FORMERR) {
            if (forwarder) {
                broken_server = DNS_R_REMOTEFORMERR;
                keep_trying = true;
            } else {
                log_formerr(fctx, "server sent FORMERR");
                result = DNS_R_FORMERR;
            }
        } else if (message->rcode == RES_RCODE_YXDOMAIN) {
            result = DNS_R_YXDOMAIN;
        } else if (message->rcode == RES_RCODE_BADVERS) {
            // An OPT record uses its TTL field for other things: extended rcode in the top 8 bits,
            // version in the next 8, flags in the low 16. A field of 0x01008000 shifted right by
            // 16 is 0x0100, whose low byte gives version 0.
            unsigned int version = opt != nullptr ? (opt->ttl >> 16) & 0xff : 0;
            // A server that keeps answering BADVERS to version 0 would
            // have us resend for ever: the second time it is broken.
            if (version == 0 && opt != nullptr && !onlist(&fctx->badvers, &addrinfo->sockaddr)) {
                addtolist(fctx, &fctx->badvers, &addrinfo->sockaddr);
                resend = true;
                // The mask includes the version bits but the new value does not, so they are
                // cleared to zero while the server stays marked as able to use EDNS.
                dns_adb_changeflags(fctx->adb, addrinfo, FCTX_ADDRINFO_EDNSOK,
                                    FCTX_ADDRINFO_EDNSOK | FCTX_ADDRINFO_EDNSVERSION);
            } else {
                broken_server = DNS_R_BADVERS;
                keep_trying = true;
            }
        } else {
            broken_server = DNS_R_UNEXPECTEDRCODE;
            keep_trying = true;
        }
        goto done;
    }

    result = same_question(fctx);
    if (result != OMU_R_SUCCESS) {
        if (result == DNS_R_FORMERR) keep_trying = true;
        goto done;
    }

    // Forwarders are exempt because they are not expected to be authoritative for the zone, and a
    // lame_ttl of zero turns the check off. The mark is made for this name and type and expires
    // after lame_ttl: set at time 1000 with a value of 600, it lasts until 1600. If storing it
    // fails, the server is still passed over in this fetch.
    if (res->lame_ttl != 0 && (addrinfo->flags & FCTX_ADDRINFO_FORWARDER) == 0 && is_lame(fctx)) {
        res__inc_stats(res, dns_resstatscounter_lame);
        log_lame(fctx, addrinfo);
        omu_result_t r =
            dns_adb_marklame(fctx->adb, addrinfo, &fctx->name, fctx->type, now + res->lame_ttl);
        if (r != OMU_R_SUCCESS)
            omu_log_write(dns_lctx, DNS_LOGCATEGORY_RESOLVER, DNS_LOGMODULE_RESOLVER, OMU_LOG_ERROR,
                          "could not mark server as lame: %s", omu_result_totext(r));
        broken_server = DNS_R_LAME;
        keep_trying = true;
        goto done;
    }

    // The last condition rewrites the message, so it must come after the tests that can rule the
    // rule out. Nothing jumps away here: the reply, now an NXDOMAIN, continues through the normal
    // classification below. A question for the zone's own name is exempt.
    if ((addrinfo->flags & FCTX_ADDRINFO_FORWARDER) == 0 &&
        dns_view_isdelegationonly(res->view, &fctx->domain) &&
        !dns_name_equal(&fctx->domain, &fctx->name) &&
        fix_mustbedelegationornxdomain(message, fctx)) {
        char namebuf[DNS_NAME_FORMATSIZE], domainbuf[DNS_NAME_FORMATSIZE], typebuf[64],
            classbuf[64], addrbuf[80];
        formatname(&fctx->name, namebuf, sizeof(namebuf));
        formatname(&fctx->domain, domainbuf, sizeof(domainbuf));
        formattype(fctx->type, typebuf, sizeof(typebuf));
        dns_rdataclass_format(res->rdclass, classbuf, sizeof(classbuf));
        addrtext(&addrinfo->sockaddr, addrbuf, sizeof(addrbuf));
        omu_log_write(dns_lctx, DNS_LOGCATEGORY_DELEGATION_ONLY, DNS_LOGMODULE_RESOLVER,
                      OMU_LOG_NOTICE, "enforced delegation-only for '%s' (%s/%s/%s) from %s",
                      domainbuf, namebuf, typebuf, classbuf, addrbuf);
    }

    if ((res->options & DNS_RESOLVER_CHECKNAMES) != 0) checknames(message);
    // The context lives through several replies, so the wishes of an earlier one are cleared
    // before the classifiers set them for this one.
    fctx->attributes &= ~(FCTX_ATTR_WANTCACHE | FCTX_ATTR_WANTNCACHE);

    // NXDOMAIN with answer records is let in because an alias chain can end in a name that does
    // not exist.
    if (message->counts[DNS_SECTION_ANSWER] > 0 &&
        (message->rcode == RES_RCODE_NOERROR || message->rcode == RES_RCODE_NXDOMAIN)) {
        bool aa = (message->flags & DNS_MESSAGEFLAG_AA) != 0 ||
                  (addrinfo->flags & FCTX_ADDRINFO_FORWARDER) != 0;
        // Answers without AA from the zone's own servers are kept (at
        // trust "answer", below what authoritative data brings), as other
        // resolvers do: a listed server may well leave AA clear. Only an
        // NS question must show a referral then.
        if (aa || fctx->type != dns_rdatatype_ns ||
            (iscname(fctx) && fctx->type != dns_rdatatype_any &&
             fctx->type != dns_rdatatype_cname)) {
            result = answer_response(fctx);
            if (result != OMU_R_SUCCESS) {
                if (result == DNS_R_FORMERR) keep_trying = true;
                goto done;
            }
        } else {
            // An NS question got NS records without AA, so the server is probably the parent
            // showing a delegation in the answer section. If that does not turn out to be a usable
            // referral, the server is treated as lame, and result is reset so that this reason is
            // the one recorded.
            result = noanswer_response(fctx, nullptr, LOOK_IN_ANSWER);
            if (result == DNS_R_DELEGATION) {
                goto referral;
            }
            broken_server = DNS_R_LAME;
            keep_trying = true;
            result = OMU_R_SUCCESS;
            goto done;
        }
    } else {
        result = noanswer_response(fctx, nullptr, 0);
        if (result == DNS_R_DELEGATION) goto referral;
        // DNS_R_CHASEDSSERVERS is not a failure: it passes through the caching steps and is acted
        // on at "done".
        if (result != OMU_R_SUCCESS && result != DNS_R_CHASEDSSERVERS) {
            if (result == DNS_R_FORMERR) keep_trying = true;
            goto done;
        }
    }
    goto cache;

// The counters of failures belong to the servers of the zone just left, so they start from zero
// for the new cut, while referrals goes up. Control then falls into the caching step, which must
// succeed before the new cut can be looked up.
referral:
    get_nameservers = true;
    keep_trying = true;
    fctx->restarts = 0;
    fctx->referrals++;
    fctx->querysent = 0;
    fctx->lamecount = 0;
    fctx->neterr = 0;
    fctx->badresp = 0;
    fctx->adberr = 0;
    result = OMU_R_SUCCESS;

cache:
    // First complete the marks, then cache. After a referral, a cache failure leaves result set,
    // which the "done" block turns into the end of the fetch.
    chase_additional(fctx);
    if ((fctx->attributes & FCTX_ATTR_WANTCACHE) != 0) {
        omu_result_t r = fctx__cache_message(fctx, addrinfo, now);
        if (r != OMU_R_SUCCESS) {
            result = r;
            goto done;
        }
    }
    if ((fctx->attributes & FCTX_ATTR_WANTNCACHE) != 0) {
        // NXDOMAIN denies the name with all its types and is stored under ANY. NOERROR without
        // data denies just the type asked for: an empty reply to an AAAA question says nothing
        // about A.
        dns_rdatatype_t covers =
            message->rcode == RES_RCODE_NXDOMAIN ? dns_rdatatype_t(dns_rdatatype_any) : fctx->type;
        result = fctx__ncache_message(fctx, addrinfo, covers, now);
        // A denial the cache overrules answers nothing: the next server.
        if (result == DNS_R_FORMERR) keep_trying = true;
    }

done : {
    dns_adbaddrinfo_t *server = addrinfo;
    dns_dispatchevent_t *dev = devent;
    // query must not be used after this call, which takes its address. What is still needed, the
    // server and the options, has been copied to local variables.
    fctx__cancelquery(&query, &dev, finish, no_response);
    if (keep_trying) {
        // A malformed reply found by the classifiers arrives here just as a result, so it is
        // turned into the reason for recording the server as bad.
        if (result == DNS_R_FORMERR) broken_server = DNS_R_FORMERR;
        if (broken_server != OMU_R_SUCCESS) fctx__add_bad(fctx, server, broken_server, broken_type);
        if (get_nameservers) {
            if (result != OMU_R_SUCCESS) {
                FCTX_DONE(fctx, DNS_R_SERVFAIL);
                return;
            }
            // After a referral the cut is searched again in the view instead of using the NS set
            // of the message, since the cache may already know a deeper one. For types that live
            // at the parent, the search stays strictly above the name: for DS of example.com the
            // cut may be com but not example.com.
            dns_fixedname_t ffound;
            dns_name_t *found = dns_fixedname_initname(&ffound);
            unsigned int findoptions =
                dns_rdatatype_atparent(fctx->type) ? DNS_DBFIND_ABOVEONLY : 0;
            const dns_name_t *name =
                (fctx->options & DNS_FETCHOPT_UNSHARED) != 0 ? &fctx->domain : &fctx->name;
            if (dns_rdataset_isassociated(&fctx->nameservers))
                dns_rdataset_disassociate(&fctx->nameservers);
            omu_result_t r = dns_view_findzonecut(res->view, name, found, now, findoptions, true,
                                                  &fctx->nameservers, nullptr);
            if (r != OMU_R_SUCCESS) {
                trace(fctx, "couldn't find a zonecut");
                FCTX_DONE(fctx, DNS_R_SERVFAIL);
                return;
            }
            if (!dns_name_issubdomain(found, &fctx->domain)) {
                // The cache gave a cut above the one just learnt: going
                // there would loop.
                trace(fctx, "nameservers now above QDOMAIN");
                FCTX_DONE(fctx, DNS_R_SERVFAIL);
                return;
            }
            omu_mem_t *mctx = res->buckets[fctx->bucketnum].mctx;
            // The cut found may lie deeper than the referral, so the context moves once more.
            // Queries and address lists of the former zone are then dropped, so that fctx__try
            // starts from the new server set.
            dns_name_free(&fctx->domain, mctx);
            dns_name_init(&fctx->domain, nullptr);
            if (dns_name_dup(found, mctx, &fctx->domain) != OMU_R_SUCCESS ||
                fctx__movezone(fctx) != OMU_R_SUCCESS) {
                FCTX_DONE(fctx, DNS_R_SERVFAIL);
                return;
            }
            fctx__cancelqueries(fctx, true);
            fctx__cleanupfinds(fctx);
            fctx__cleanupaltfinds(fctx);
            fctx__cleanupforwaddrs(fctx);
            fctx__cleanupaltaddrs(fctx);
        }
        fctx__try(fctx, !get_nameservers, false);
    } else if (resend) {
        trace(fctx, "resend");
        res__inc_stats(res, dns_resstatscounter_retry);
        // Same server, with the options adjusted above: no EDNS, TCP, or unchanged after a first
        // BADVERS, where the address database now holds the version to use.
        omu_result_t r = fctx__query(fctx, server, options);
        if (r != OMU_R_SUCCESS) FCTX_DONE(fctx, r);
    } else if (result == OMU_R_SUCCESS && (fctx->attributes & FCTX_ATTR_HAVEANSWER) == 0) {
        trace(fctx, "wait for validator");
        fctx__cancelqueries(fctx, true);
        omu_result_t r = fctx__starttimer(fctx);
        if (r != OMU_R_SUCCESS) FCTX_DONE(fctx, r);
    } else if (result == DNS_R_CHASEDSSERVERS) {
        start_dslookup(fctx, server);
    } else {
        FCTX_DONE(fctx, result);
    }
}
}

}  // namespace

// The handler has internal linkage, so other sources reach it through this pointer.
void (*resquery__response)(omu_task_t *task, omu_event_t *event) = resquery_response;

namespace {
void nsfetch_started_default(fetchctx_t *) {}
}  // namespace

// Called by resume_dslookup each time a further NS fetch has been started after a failed one. The
// default does nothing, and the pointer must not be null, because it is called without a test.
void (*fctx__nsfetch_started)(fetchctx_t *fctx) = nsfetch_started_default;
