// Stand-ins for the client services, the server's counters, the daemon's
// log tables and the resolver's fetches that query answering calls: each
// records what it was asked so the tests can check it. Included once per
// test program.
#pragma once

#include <dns/acl.h>
#include <dns/message.h>
#include <dns/message_text.h>
#include <dns/masterdump.h>
#include <dns/resolver.h>
#include <dns/stats.h>
#include <dns/result.h>
#include <omu/event.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/netaddr.h>
#include <omu/sockaddr.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <tarnsrv/client.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>
#include <tarnsrv/stats.h>

// Defines the functions query answering calls on its client, statistics and resolver, and writes
// what they receive into one global record, S. A request ends through the send, error or next
// function, and each fills S.outcome. Fetches go through the hook table at the end, which notes
// the completion action and its argument but never runs them, so a request waits until a test
// calls that action. Nothing here resets S: a test assigns a fresh one at its start and clears the
// outcome before each request.
omu_logcategory_t ns_g_categorytable[8];
omu_logmodule_t ns_g_moduletable[11];

namespace qtest {

// What a request ended with.
struct Outcome {
    // Stays none until one of the three ending calls is made, so a request that is waiting for a
    // fetch reads as none.
    enum Kind { none, sent, error, next } kind = none;
    omu_result_t result = OMU_R_SUCCESS;   // error/next result
    unsigned int flags = 0;                // header flags of a sent reply
    dns_rcode_t rcode = 0;
    // Indexed by section number, so the question's slot stays empty. Being sets, they lose order
    // and repeated lines.
    std::set<std::string> sections[4];     // answer, authority, additional as record texts
    std::vector<std::string> additional_order;  // owner names of the additional section in order
    // "owner type" of each additional set with its rotation start (the
    // record a cyclic render begins with is start % records).
    std::vector<std::pair<std::string, unsigned int>> additional_starts;
    // The same for the authority section.
    std::vector<std::pair<std::string, unsigned int>> authority_starts;
    // "owner type" of each authority set with the order attributes it
    // carries into the render (the view's rrset order, the load order).
    std::vector<std::pair<std::string, unsigned int>> authority_orders;
    // Whether the query still counted as all secure when it was sent.
    bool secure = false;
};

// One aggregate, so that assigning Standins{} resets it all. The fetch records are raw pointers
// and have to be deleted before that.
struct Standins {
    Outcome outcome;
    unsigned int counters[dns_nsstatscounter_max] = {};
    std::vector<std::string> logs;
    // Attaches minus detaches: 1 while a fetch holds the client, 0 again once the request is over.
    int references = 0;
    int replaced = 0, recursing = 0, killed = 0, timeouts = 0;
    bool shuttingdown = false;
    // Fetches started through the resolver stand-in.
    struct Fetch {
        // The fields from here to client are initialized by position in standin_createfetch2, so
        // their order must match there.
        omu_task_t *task;
        omu_taskaction_t action;
        void *arg;
        // The caller's own sets, not copies; a completion event has to carry the same two back.
        dns_rdataset_t *rdataset, *sigrdataset;
        dns_rdatatype_t type;
        bool canceled = false;
        const omu_sockaddr_t *client;
        // What the caller was given. It dangles once the fetch is destroyed, while this record
        // lives on.
        dns_fetch_t *handle = nullptr;
        std::string domain;  // the starting domain, empty for none
        int nameservers = 0; // records of the NS set given
    };
    std::vector<Fetch *> fetches;
    // Any value but success makes the next fetch creation return it and record nothing.
    omu_result_t fetchresult = OMU_R_SUCCESS;
};
// Written without a lock, so calls from different threads must not overlap.
inline Standins S;

// Lets the message library render the section, then cuts the text into one normalized line per
// record. A failed rendering gives a single marker line, which no expected record equals, instead
// of an empty set that could pass for an empty section.
inline std::set<std::string> section_lines(dns_message_t *msg, dns_section_t section) {
    std::set<std::string> lines;
    std::vector<char> buf(65536);
    omu_buffer_t b;
    omu_buffer_init(&b, buf.data(), static_cast<unsigned int>(buf.size()));
    if (dns_message_sectiontotext(msg, section, &dns_master_style_simple, 0x1, &b) !=
        OMU_R_SUCCESS)
        return {"<text failed>"};
    // The buffer's text has no terminating null, so its length comes from the used count.
    std::string text(static_cast<char *>(b.base), b.used);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // A last line without a newline ends at the text's end; pos then moves past it and the
        // loop stops.
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.empty() || line[0] == ';') continue;
        // Collapse runs of blanks so the expectations read plainly.
        std::string out;
        // A blank is only noted here and written before the next visible character, so "a.test.",
        // two tabs, "IN A" and a trailing space become "a.test. IN A".
        bool blank = false;
        for (char c : line) {
            if (c == ' ' || c == '\t') {
                blank = true;
                continue;
            }
            if (blank && !out.empty()) out += ' ';
            blank = false;
            out += c;
        }
        lines.insert(out);
    }
    return lines;
}

}  // namespace qtest

void ns_stats_increment(dns_nsstatscounter_t counter, omu_stats_t *) {
    qtest::S.counters[counter]++;
}
void ns_stats_increment2(dns_nsstatscounter_t a, dns_nsstatscounter_t b, omu_stats_t *) {
    qtest::S.counters[a]++;
    qtest::S.counters[b]++;
}
// Unlike the counters above, this feeds the server's real per-type statistics, and does nothing
// when the server or its statistics are not set up.
void ns_stats_rcvquery(dns_rdatatype_t type) {
    if (ns_g_server != nullptr && ns_g_server->rcvquerystats != nullptr)
        dns_rdatatypestats_increment(ns_g_server->rcvquerystats, type);
}
void ns_stats_opcode(dns_opcode_t code) {
    if (ns_g_server != nullptr && ns_g_server->opcodestats != nullptr)
        dns_opcodestats_increment(ns_g_server->opcodestats, code);
}

// Copies everything out at once, because the message is destroyed when the request is finished.
// The order and start lists are appended to, so an outcome not cleared beforehand would still hold
// the previous reply's entries.
void ns_client_send(ns_client_t *client) {
    auto &o = qtest::S.outcome;
    o.kind = qtest::Outcome::sent;
    o.flags = client->message->flags;
    o.rcode = client->message->rcode;
    // Read now, since resetting the query clears this attribute.
    o.secure = (client->query.attributes & NS_QUERYATTR_SECURE) != 0;
    for (dns_section_t s = DNS_SECTION_ANSWER; s <= DNS_SECTION_ADDITIONAL; s++)
        o.sections[s] = qtest::section_lines(client->message, s);
    // Walks the name list itself, because the text sets above no longer show the order.
    for (dns_name_t *n = OMU_LIST_HEAD(client->message->sections[DNS_SECTION_ADDITIONAL]);
         n != nullptr; n = OMU_LIST_NEXT(n, link)) {
        char buf[DNS_NAME_FORMATSIZE];
        dns_name_format(n, buf, sizeof(buf));
        o.additional_order.push_back(buf);
        for (dns_rdataset_t *r = OMU_LIST_HEAD(n->list); r != nullptr; r = OMU_LIST_NEXT(r, link)) {
            char type[DNS_RDATATYPE_FORMATSIZE];
            dns_rdatatype_format(r->type, type, sizeof(type));
            // The raw counter is kept, not reduced: 5 on a set of two records means 5 % 2 = 1, the
            // second record first.
            o.additional_starts.emplace_back(std::string(buf) + " " + type, r->count);
        }
    }
    for (dns_name_t *n = OMU_LIST_HEAD(client->message->sections[DNS_SECTION_AUTHORITY]);
         n != nullptr; n = OMU_LIST_NEXT(n, link)) {
        char buf[DNS_NAME_FORMATSIZE];
        dns_name_format(n, buf, sizeof(buf));
        for (dns_rdataset_t *r = OMU_LIST_HEAD(n->list); r != nullptr; r = OMU_LIST_NEXT(r, link)) {
            char type[DNS_RDATATYPE_FORMATSIZE];
            dns_rdatatype_format(r->type, type, sizeof(type));
            o.authority_starts.emplace_back(std::string(buf) + " " + type, r->count);
            // Masked to the three ordering bits, so that answers differing only in other
            // attributes compare equal.
            o.authority_orders.emplace_back(
                std::string(buf) + " " + type,
                r->attributes & (DNS_RDATASETATTR_FIXEDORDER | DNS_RDATASETATTR_RANDOMIZE |
                                 DNS_RDATASETATTR_LOADORDER));
        }
    }
}
// Sets no rcode: a refused request shows kind error and result DNS_R_REFUSED, while rcode keeps
// its initial 0.
void ns_client_error(ns_client_t *, omu_result_t result) {
    qtest::S.outcome.kind = qtest::Outcome::error;
    qtest::S.outcome.result = result;
}
void ns_client_next(ns_client_t *, omu_result_t result) {
    qtest::S.outcome.kind = qtest::Outcome::next;
    qtest::S.outcome.result = result;
}
void ns_client_settimeout(ns_client_t *, unsigned int) { qtest::S.timeouts++; }
void ns_client_recursing(ns_client_t *) { qtest::S.recursing++; }
void ns_client_killoldestquery(ns_client_t *) { qtest::S.killed++; }
// Reports success unconditionally, so callers never take their failure path here.
omu_result_t ns_client_replace(ns_client_t *client) {
    qtest::S.replaced++;
    client->mortal = true;
    return OMU_R_SUCCESS;
}
bool ns_client_shuttingdown(ns_client_t *) { return qtest::S.shuttingdown; }
void ns_client_attach(ns_client_t *source, ns_client_t **target) {
    qtest::S.references++;
    *target = source;
}
// Only counts and clears the caller's pointer; the client itself belongs to the test and is not
// freed.
void ns_client_detach(ns_client_t **clientp) {
    qtest::S.references--;
    *clientp = nullptr;
}
void ns_client_qnamereplace(ns_client_t *client, dns_name_t *name) {
    // Only a restarted query's name is a temporary to give back; before the first restart the old
    // name is left alone. This must precede the assignment, or the new name would be returned
    // instead.
    if (client->query.restarts > 0) dns_message_puttempname(client->message, &client->query.qname);
    client->query.qname = name;
}
// Without a list the default decides. With one, only a positive match admits: no match (0), a
// negated match (below 0) and a failed lookup all refuse. A list also needs ns_g_server to be set,
// for its ACL environment.
omu_result_t ns_client_checkaclsilent(ns_client_t *client, omu_netaddr_t *netaddr, dns_acl_t *acl,
                                      bool default_allow) {
    if (acl == nullptr) return default_allow ? OMU_R_SUCCESS : DNS_R_REFUSED;
    omu_netaddr_t tmp;
    // No address given means the client's own peer address.
    if (netaddr == nullptr) {
        omu_netaddr_fromsockaddr(&tmp, &client->peeraddr);
        netaddr = &tmp;
    }
    int match = 0;
    if (dns_acl_match(netaddr, client->signer, acl, &ns_g_server->aclenv, &match, nullptr) ==
            OMU_R_SUCCESS &&
        match > 0)
        return OMU_R_SUCCESS;
    return DNS_R_REFUSED;
}
// Transfers out, reached from query start, check their access list here.
omu_result_t ns_client_checkacl(ns_client_t *client, omu_sockaddr_t *, const char *,
                                dns_acl_t *acl, bool default_allow, int) {
    // The address passed in is dropped, so the list is checked against the client's peer address.
    return ns_client_checkaclsilent(client, nullptr, acl, default_allow);
}
void ns_client_aclmsg(const char *msg, dns_name_t *name, dns_rdatatype_t, dns_rdataclass_t,
                      char *buf, size_t len) {
    char namebuf[DNS_NAME_FORMATSIZE];
    dns_name_format(name, namebuf, sizeof(namebuf));
    snprintf(buf, len, "%s '%s'", msg, namebuf);
}
// Category, module and level are dropped, so S.logs holds lines of every level in call order, each
// cut at 2047 characters.
void ns_client_log(ns_client_t *, omu_logcategory_t *, omu_logmodule_t *, int, const char *fmt,
                   ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    qtest::S.logs.emplace_back(buf);
}

// The resolver: fetches are recorded; the test delivers their events. The
// handle is the test's own type, never seen by the real resolver.
struct standin_fetch {
    // Allocated apart from the record it points to, so destroying the handle leaves the record
    // readable.
    qtest::Standins::Fetch *f;
};
// Valid only for handles made by standin_createfetch2.
#define SF(fetch) reinterpret_cast<standin_fetch *>(fetch)
inline omu_result_t standin_createfetch2(dns_resolver_t *, const dns_name_t *, dns_rdatatype_t type,
                                       const dns_name_t *domain, dns_rdataset_t *nameservers,
                                       dns_forwarders_t *,
                                       const omu_sockaddr_t *client, dns_messageid_t,
                                       unsigned int, omu_task_t *task, omu_taskaction_t action,
                                       void *arg, dns_rdataset_t *rdataset,
                                       dns_rdataset_t *sigrdataset, dns_fetch_t **fetchp) {
    // Returns before anything is recorded, leaving *fetchp untouched.
    if (qtest::S.fetchresult != OMU_R_SUCCESS) return qtest::S.fetchresult;
    auto *f = new qtest::Standins::Fetch{task, action, arg, rdataset, sigrdataset, type, false,
                                         client};
    qtest::S.fetches.push_back(f);
    if (domain != nullptr) {
        char buf[DNS_NAME_FORMATSIZE];
        dns_name_format(domain, buf, sizeof(buf));
        // Kept as text, so it stays readable whatever the caller later does with the name.
        f->domain = buf;
    }
    if (nameservers != nullptr) f->nameservers = static_cast<int>(dns_rdataset_count(nameservers));
    *fetchp = reinterpret_cast<dns_fetch_t *>(new standin_fetch{f});
    f->handle = *fetchp;
    return OMU_R_SUCCESS;
}
// Only marks the record. No completion follows by itself; the test still has to deliver the
// canceled event.
inline void standin_cancelfetch(dns_fetch_t *fetch) { SF(fetch)->f->canceled = true; }
// Frees the handle only; the record stays in S.fetches, which owns it, until the test deletes it.
inline void standin_destroyfetch(dns_fetch_t **fetchp) {
    delete SF(*fetchp);
    *fetchp = nullptr;
}
inline void standin_logfetch(dns_fetch_t *, omu_log_t *, omu_logcategory_t *, omu_logmodule_t *,
                           int, omu_boolean_t) {
    qtest::S.logs.emplace_back("logfetch");
}

// Filled by position: create, cancel, destroy, log. A test assigns it to query_fetchhooks before
// its first request, so that fetches arrive here.
inline const query_fetchhooks_t standin_fetchhooks = {standin_createfetch2, standin_cancelfetch,
                                                      standin_destroyfetch, standin_logfetch};
