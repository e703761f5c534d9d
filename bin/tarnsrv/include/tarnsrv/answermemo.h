// The answer memo: each listened UDP socket keeps the last answers it gave
// to queries whose answer depends on nothing but the query's bytes (after
// its id), the server's configuration and the zones' data. A datagram that
// repeats such a query byte for byte is answered where the socket layer
// reads it, with the kept answer under the datagram's id, and its request
// counted as the first one was; the client, its task and the query path
// are not involved.
//
// What a kept answer may not depend on, a request records as it is
// handled: the request's recorder (ns_answerrec) is the thread's while the
// request's handler runs, and every step whose outcome depends on the
// sender (an access list that is neither "any" nor "none", the server
// list, a sortlist, recursion) or on anything else outside the query (a
// signature, zone counters) taints it. Only an untainted request's answer
// is kept, and only an answer made of zone data (a cache's sets change
// with time). A request that looked in a cache and found nothing there
// that it used records the cache's change count: its answer is given out
// only while the cache has not changed. The counters the request moved
// are recorded as well and moved again for each repeat.
//
// A kept answer carries the answers' generation (dns/answergen.h) its
// request started under and is given out only while the count stands: a
// new zone version, a zone or a configuration loaded, anything that may
// change an answer, makes every kept answer stale at once.
#pragma once

#include <cstdint>

#include <dns/types.h>
#include <omu/mem.h>
#include <omu/sockaddr.h>
#include <omu/socket.h>

#include <tarnsrv/types.h>

typedef struct ns_answermemo ns_answermemo_t;

// The counters a request moved, as its record keeps them and a repeat of
// it moves them again: name-server counters by index, at most one query
// type and one opcode.
struct ns_answercounts {
    static constexpr unsigned int kMaxNs = 12;
    static constexpr uint8_t kNoOpcode = 0xFF;
    static constexpr uint16_t kNoType = 0xFFFF;
    uint8_t nns;            // entries of ns
    uint8_t opcode;         // kNoOpcode: none
    uint16_t type;          // a received query's type; kNoType: none
    uint8_t ns[kMaxNs];
};

// One UDP request's record while its handler runs: the thread's own (a
// thread runs one handler at a time), so that the end of the handler needs
// nothing of the client, which the request's end may have freed.
struct ns_answerrec {
    ns_client_t *client;       // whose request it is
    ns_answermemo_t *memo;     // the memo of the socket the request came on
    uint64_t generation;       // the answers' generation at the request's start
    unsigned int length;       // the request's length
    dns_db_t *cachedb;         // the cache the request looked in, or none
    uint64_t cachechanges;     // its change count before the first look
    bool offered;              // its answer was kept
    ns_answercounts counts;    // what it counted so far
};

// The recorder of the request whose handler this thread runs; none when
// there is no such request or its answer is not one to keep (then nothing
// more is recorded for it).
extern constinit thread_local ns_answerrec *ns__answerrec;

// Stops the thread's record: its request's answer is not one to keep.
// Should the answer have been kept already (a step after the answer was
// offered), every kept answer is made stale.
void ns__answermemo_stop(ns_answerrec *rec);

// The request being handled, if any, cannot have its answer kept.
inline void ns_answermemo_taint() {
    ns_answerrec *rec = ns__answerrec;
    if (rec != nullptr) [[unlikely]]
        ns__answermemo_stop(rec);
}

// The request being handled is about to look in cache `db`: its answer,
// if made of zone data alone, holds while the cache's change count stays
// as it is now. A second cache, or a database with no count, taints it.
void ns__answermemo_cachedep(dns_db_t *db);
inline void ns_answermemo_cachedep(dns_db_t *db) {
    if (ns__answerrec != nullptr) [[unlikely]]
        ns__answermemo_cachedep(db);
}

// What the request being handled counted: a name-server counter, a
// received query's type, a request's opcode. A count its record cannot
// hold (or one after its answer was kept) stops the record.
inline void ns_answermemo_countns(unsigned int counter) {
    ns_answerrec *rec = ns__answerrec;
    if (rec != nullptr) [[unlikely]] {
        ns_answercounts &c = rec->counts;
        if (c.nns < ns_answercounts::kMaxNs && !rec->offered)
            c.ns[c.nns++] = uint8_t(counter);
        else
            ns__answermemo_stop(rec);
    }
}
inline void ns_answermemo_counttype(uint16_t type) {
    ns_answerrec *rec = ns__answerrec;
    if (rec != nullptr) [[unlikely]] {
        if (rec->counts.type == ns_answercounts::kNoType && type != ns_answercounts::kNoType &&
            !rec->offered)
            rec->counts.type = type;
        else
            ns__answermemo_stop(rec);
    }
}
inline void ns_answermemo_countopcode(unsigned int code) {
    ns_answerrec *rec = ns__answerrec;
    if (rec != nullptr) [[unlikely]] {
        if (rec->counts.opcode == ns_answercounts::kNoOpcode && !rec->offered)
            rec->counts.opcode = uint8_t(code);
        else
            ns__answermemo_stop(rec);
    }
}

// A memo for UDP socket `sock` (attached), of address family pf. Its table is allocated, and the socket given the
// memo's answerer, when the first answer is kept: a socket that never
// keeps one (a view that recurses answers it) reads as if it had no memo.
// Null when out of memory.
ns_answermemo_t *ns_answermemo_create(omu_mem_t *mctx, omu_socket_t *sock, int pf);
// Clears the socket's answerer and frees the memo. No request may offer
// it an answer any more (its clients are gone).
void ns_answermemo_destroy(ns_answermemo_t **memop);

// The socket's answerer (omu_socket_answerer_t), with the memo as its
// argument: each offered datagram that repeats a kept query gets the kept
// answer, under the datagram's id, written over it (its `answer` set to
// the answer's length); the others are left to their clients. What holds
// for the whole batch (the server's switches, the log level) is tested
// once, the memo's lock taken once, and the requests answered counted with
// one add. The number answered.
unsigned int ns_answermemo_answer(void *arg, omu_socket_offer_t *offers, unsigned int n);

// The request scope. begin starts the thread's record for the client's UDP
// request of `length` bytes on a socket with a memo (and stops any record
// otherwise); offer keeps the rendered answer, about to be sent, with the
// counters recorded so far, unless the request is tainted or the answer is
// not one to keep; end, when the handler returns, stops the record.
void ns_answermemo_begin(ns_client_t *client, unsigned int length);
void ns__answermemo_offer(ns_client_t *client, const unsigned char *answer, unsigned int length);
inline void ns_answermemo_offer(ns_client_t *client, const unsigned char *answer,
                                unsigned int length) {
    if (ns__answerrec != nullptr) ns__answermemo_offer(client, answer, length);
}
void ns_answermemo_end();

// Test hooks: the answers kept and given out under the current
// generation, and the repeats answered so far.
unsigned int ns__answermemo_kept(ns_answermemo_t *memo);
uint64_t ns__answermemo_hits(ns_answermemo_t *memo);
