// One incoming zone transfer: the TCP connection to the primary, the
// request (SOA query, IXFR or AXFR), the checks of every response message
// (id, rcode, TSIG chain), the fallback from IXFR to SOA-then-AXFR, the
// time limits, the record state machine that builds a new database or
// applies increments, and the end that reports one result to the zone.
#include <dns/compress.h>
#include <dns/db.h>
#include <dns/diff.h>
#include <dns/journal.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dns/soa.h>
#include <dns/tcpmsg.h>
#include <dns/xfrin.h>
#include <dst/dst.h>
#include <omu/log.h>
#include <omu/random.h>
#include <omu/serial.h>
#include <omu/timer.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <new>

#include "zone/xfrin_p.h"
#include "zone/zone_p.h"

namespace {

constexpr unsigned int XFRIN_MAGIC = OMU_MAGIC('X', 'f', 'r', 'I');
#define VALID_XFRIN(x) OMU_MAGIC_VALID(x, XFRIN_MAGIC)

// The largest request we build: header, question, the SOA of an IXFR
// request and a TSIG, each with names of the greatest length and the
// longest MAC a key may produce. TCP has no 512-byte limit, and a request
// that does not fit would keep a zone with long names from ever
// transferring.
constexpr unsigned int MAXNAME = 255;
// The sum is 12 + 259 + 795 + 1060 = 2126 bytes, well below the 65535 that xfrin_send_request
// insists on. The 10 in both records stands for type, class, TTL and data length (2 + 2 + 4 + 2),
// the 20 for the five 32-bit numbers of an SOA.
constexpr unsigned int QBUFFER_SIZE = 12 + (MAXNAME + 4) +                 // header, question
                                      (MAXNAME + 10 + 2 * MAXNAME + 20) +  // SOA
                                      (MAXNAME + 10 + MAXNAME + 16 + 512 + 6 + 6);  // TSIG

// Texts of the log lines: the zone (name/class/view) and an address.
constexpr size_t ZONETEXT = 1055;
constexpr size_t ADDRTEXT = 63;
// A response code's result is this base plus the code.
constexpr omu_result_t RCODE_RESULT_BASE = 0x30000;
constexpr dns_rdataclass_t CLASS_IN = 1;

// More than this many tuples in the queue are applied at once.
constexpr unsigned int MAXDIFF = 100;
// Unsigned messages allowed between two signed ones.
constexpr unsigned int MAXUNSIGNED = 100;

// xfr_rr moves through these states record by record. An SOA query goes from SOAQUERY to GOTSOA,
// and the AXFR that follows on the same connection begins at INITIALSOA. An incremental answer
// cycles through DELSOA, DEL, ADDSOA and ADD once per serial step. INITIALSOA and FIRSTDATA serve
// both kinds of transfer, because the second record tells which kind the answer is.
typedef enum {
    XFRST_SOAQUERY = 0,
    XFRST_GOTSOA = 1,
    XFRST_INITIALSOA = 2,
    XFRST_FIRSTDATA = 3,
    XFRST_IXFR_DELSOA = 4,
    XFRST_IXFR_DEL = 5,
    XFRST_IXFR_ADDSOA = 6,
    XFRST_IXFR_ADD = 7,
    XFRST_AXFR = 8,
    XFRST_END = 9,
} xfrin_state_t;

}  // namespace

// Once created, the context is freed by maybe_free, when it has ended, has no references and has
// no pending I/O. Ending it can therefore free it on the spot: code that calls xfrin_fail or
// xfrin_succeed must not touch it afterwards unless it holds a reference.
struct dns_xfrin_ctx {
    unsigned int magic;  // XFRIN_MAGIC, set last
    omu_mem_t *mctx;     // the zone's, not attached
    dns_zone_t *zone;    // internal reference
    int refcount;        // callers' references
    omu_task_t *task;    // the zone's task (attached), null for a feed
    omu_timer_t *timer;  // overall and idle limits, null for a feed
    omu_socketmgr_t *socketmgr;
    // Raised after an operation has started and lowered in its completion handler, even when the
    // transfer has ended meanwhile. The steps follow one another, so at most one operation is
    // pending at a time.
    int connects, sends, recvs;  // pending operations
    bool shuttingdown;           // ended (success or failure)
    bool feed;                   // no connection: messages come from dns__xfrin_feed
    // name points into this member, so the context must not be copied or moved.
    dns_fixedname_t fname;
    dns_name_t *name;  // the zone origin (points into fname)
    dns_rdataclass_t rdclass;
    // Set by each rendered request and cleared once the first SOA of an AXFR answer has been read.
    bool checkid;  // each response's id must equal id
    dns_messageid_t id;
    dns_rdatatype_t reqtype;  // soa, ixfr or axfr
    omu_sockaddr_t masteraddr;
    omu_sockaddr_t sourceaddr;
    omu_socket_t *socket;
    // Kept in the context, like qbuffer, because the send completes after the function that
    // started it has returned.
    unsigned char qlen[2];  // the request's length prefix
    omu_buffer_t qbuffer;
    unsigned char qbuffer_data[QBUFFER_SIZE];
    dns_tcpmsg_t tcpmsg;
    // True between dns_tcpmsg_init and dns_tcpmsg_invalidate; a feed does not set it.
    bool tcpmsg_valid;
    // At first the zone's current database, if there is one; axfr_init exchanges it for a new one
    // that receives the full transfer.
    dns_db_t *db;
    // The open version of the increment being applied; null between sequences and throughout a
    // full transfer.
    dns_dbversion_t *ver;
    dns_diff_t diff;
    // Tuples queued in diff and not yet applied.
    unsigned int difflen;
    xfrin_state_t state;
    // Serial of the SOA that opened the answer. In an incremental answer, an SOA with this serial
    // in the ADD state ends the stream.
    omu_uint32_t end_serial;
    bool is_ixfr;
    // The last record closed the transfer: the commit waits until the
    // message's signature bookkeeping has accepted it, so that an unsigned
    // last message never installs anything.
    bool commit_pending;
    unsigned int nmsg;
    unsigned int nrecs;
    omu_uint64_t nbytes;
    omu_time_t start;
    omu_time_t end;
    dns_tsigkey_t *tsigkey;
    // TSIG of the request, later that of the latest signed response; the next signature is
    // verified against it.
    omu_buffer_t *lasttsig;
    // Signature state carried from message to message; lent to each message in xfrin_process and
    // taken back when it is accepted.
    dst_context_t *tsigctx;
    // Unsigned messages accepted since the last signed one.
    unsigned int sincetsig;
    dns_xfrindone_t done;
    struct {
        dns_addrdatasetfunc_t add_func;
        dns_dbload_t *add_private;
    } axfr;
    struct {
        omu_uint32_t request_serial;
        // The serial the current step leads to; the step must be closed by an SOA with this serial
        // or with end_serial.
        omu_uint32_t current_serial;
        // Null when the zone names no journal file; increments then go to the database alone.
        dns_journal_t *journal;
    } ixfr;
};

namespace {

// ---- Log lines ----

void xfrin_logv(int level, const char *zonetext, const omu_sockaddr_t *master, const char *fmt,
                va_list ap) {
    char mastertext[ADDRTEXT];
    char msgtext[2048];
    omu_sockaddr_format(master, mastertext, sizeof(mastertext));
    vsnprintf(msgtext, sizeof(msgtext), fmt, ap);
    omu_log_write(dns_lctx, DNS_LOGCATEGORY_XFER_IN, DNS_LOGMODULE_XFER_IN, level,
                  "transfer of '%s' from %s: %s", zonetext, mastertext, msgtext);
}

// Before the context exists: the zone text is made here.
void xfrin_log1(int level, dns_zone_t *zone, const omu_sockaddr_t *master, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void xfrin_log1(int level, dns_zone_t *zone, const omu_sockaddr_t *master, const char *fmt, ...) {
    // Tested first, so a disabled level costs no formatting of names and addresses.
    if (!omu_log_wouldlog(dns_lctx, level)) return;
    char zonetext[ZONETEXT];
    dns_zone_name(zone, zonetext, sizeof(zonetext));
    va_list ap;
    va_start(ap, fmt);
    xfrin_logv(level, zonetext, master, fmt, ap);
    va_end(ap);
}

void xfrin_log(dns_xfrin_ctx_t *xfr, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void xfrin_log(dns_xfrin_ctx_t *xfr, int level, const char *fmt, ...) {
    if (!omu_log_wouldlog(dns_lctx, level)) return;
    char zonetext[ZONETEXT];
    dns_zone_name(xfr->zone, zonetext, sizeof(zonetext));
    va_list ap;
    va_start(ap, fmt);
    xfrin_logv(level, zonetext, &xfr->masteraddr, fmt, ap);
    va_end(ap);
}

// The statistics of a transfer are measured on the system clock, not the
// zone clock that its decisions read.
void stats_now(omu_time_t *t) {
    // A failing clock yields the epoch instead of an uninitialised time.
    if (omu_time_now(t) != OMU_R_SUCCESS) omu_time_settoepoch(t);
}

// ---- Forward declarations of the steps ----

omu_result_t xfrin_start(dns_xfrin_ctx_t *xfr);
void xfrin_connect_done(omu_task_t *task, omu_event_t *event);
omu_result_t xfrin_send_request(dns_xfrin_ctx_t *xfr);
void xfrin_sendlen_done(omu_task_t *task, omu_event_t *event);
void xfrin_send_done(omu_task_t *task, omu_event_t *event);
void xfrin_recv_done(omu_task_t *task, omu_event_t *event);
void xfrin_timeout(omu_task_t *task, omu_event_t *event);
void xfrin_fail(dns_xfrin_ctx_t *xfr, omu_result_t result, const char *msg);
void maybe_free(dns_xfrin_ctx_t *xfr);

// ---- Full transfer ----

// Queues one change of either kind of transfer; past MAXDIFF queued
// changes, apply takes the pending diff into the database so that a large
// transfer never holds all of it in memory.
omu_result_t queue_change(dns_xfrin_ctx_t *xfr, dns_diffop_t op, dns_name_t *name, dns_ttl_t ttl,
                          dns_rdata_t *rdata, omu_result_t (*apply)(dns_xfrin_ctx_t *xfr)) {
    dns_difftuple_t *tuple = nullptr;
    omu_result_t result = dns_difftuple_create(xfr->diff.mctx, op, name, ttl, rdata, &tuple);
    if (result != OMU_R_SUCCESS) return result;
    dns_diff_append(&xfr->diff, &tuple);
    // With MAXDIFF at 100 it is the 101st queued tuple that triggers apply, which brings difflen
    // back to 0 when it succeeds.
    if (++xfr->difflen > MAXDIFF) return apply(xfr);
    return OMU_R_SUCCESS;
}

omu_result_t axfr_makedb(dns_xfrin_ctx_t *xfr, dns_db_t **dbp) {
    return dns_db_create(xfr->mctx, "rbt", xfr->name, dns_dbtype_zone, xfr->rdclass, 0, nullptr,
                         dbp);
}

// Runs when the second record shows that the answer is not incremental. The records go into a
// private database, so the zone's own stays in place until axfr_commit hands over the new one in
// one step.
omu_result_t axfr_init(dns_xfrin_ctx_t *xfr) {
    xfr->is_ixfr = false;
    if (xfr->db != nullptr) dns_db_detach(&xfr->db);
    omu_result_t result = axfr_makedb(xfr, &xfr->db);
    if (result != OMU_R_SUCCESS) return result;
    return dns_db_beginload(xfr->db, &xfr->axfr.add_func, &xfr->axfr.add_private);
}

// The diff is emptied whatever the load returned; the error still reaches the caller and ends the
// transfer.
omu_result_t axfr_apply(dns_xfrin_ctx_t *xfr) {
    omu_result_t result = dns_diff_load(&xfr->diff, xfr->axfr.add_func, xfr->axfr.add_private);
    xfr->difflen = 0;
    dns_diff_clear(&xfr->diff);
    return result;
}

// The name check comes before queueing, so a refused record does not reach the new database.
omu_result_t axfr_putdata(dns_xfrin_ctx_t *xfr, dns_diffop_t op, dns_name_t *name, dns_ttl_t ttl,
                          dns_rdata_t *rdata) {
    omu_result_t result = dns_zone_checknames(xfr->zone, name, rdata);
    if (result != OMU_R_SUCCESS) return result;
    return queue_change(xfr, op, name, ttl, rdata, axfr_apply);
}

// The order matters: the tuples still queued, 100 at most, are loaded first, then the load is
// ended, and only then does the database replace the zone's. An error in the first two steps
// returns before the zone is touched.
omu_result_t axfr_commit(dns_xfrin_ctx_t *xfr) {
    omu_result_t result = axfr_apply(xfr);
    if (result != OMU_R_SUCCESS) return result;
    result = dns_db_endload(xfr->db, &xfr->axfr.add_private);
    xfr->axfr.add_func = nullptr;
    if (result != OMU_R_SUCCESS) return result;
    return dns_zone_replacedb(xfr->zone, xfr->db, true);
}

// ---- Incremental transfer ----

omu_result_t ixfr_init(dns_xfrin_ctx_t *xfr) {
    if (xfr->reqtype != dns_rdatatype_ixfr) {
        xfrin_log(xfr, OMU_LOG_ERROR, "got incremental response to AXFR request");
        return DNS_R_FORMERR;
    }
    // Set before the journal is opened, so that a failure to open it is already reported to the
    // zone as DNS_R_BADIXFR by xfrin_fail.
    xfr->is_ixfr = true;
    // Both creation functions demand a database for an IXFR, and axfr_init, which exchanges it,
    // has not run for this answer.
    INSIST(xfr->db != nullptr);
    xfr->difflen = 0;
    const char *journalfile = dns_zone_getjournal(xfr->zone);
    if (journalfile != nullptr) {
        omu_result_t result = dns_journal_open(xfr->mctx, journalfile, true, &xfr->ixfr.journal);
        if (result != OMU_R_SUCCESS) return result;
    }
    return OMU_R_SUCCESS;
}

omu_result_t ixfr_apply(dns_xfrin_ctx_t *xfr) {
    omu_result_t result;
    // The version and the journal transaction are opened at the first apply of a sequence and stay
    // open over the following ones. A sequence of 250 changes is thus applied in several portions
    // but committed as one.
    if (xfr->ver == nullptr) {
        result = dns_db_newversion(xfr->db, &xfr->ver);
        if (result != OMU_R_SUCCESS) return result;
        if (xfr->ixfr.journal != nullptr) {
            result = dns_journal_begin_transaction(xfr->ixfr.journal);
            if (result != OMU_R_SUCCESS) return result;
        }
    }
    // The diff goes to the database, then to the journal, and is cleared once both have taken it.
    result = dns_diff_apply(&xfr->diff, xfr->db, xfr->ver);
    if (result != OMU_R_SUCCESS) return result;
    if (xfr->ixfr.journal != nullptr) {
        result = dns_journal_writediff(xfr->ixfr.journal, &xfr->diff);
        if (result != OMU_R_SUCCESS) return result;
    }
    dns_diff_clear(&xfr->diff);
    xfr->difflen = 0;
    return OMU_R_SUCCESS;
}

omu_result_t ixfr_putdata(dns_xfrin_ctx_t *xfr, dns_diffop_t op, dns_name_t *name, dns_ttl_t ttl,
                          dns_rdata_t *rdata) {
    // Deletions skip the name check, so a record already in the zone can be removed even if its
    // name would be refused as an addition.
    if (op == DNS_DIFFOP_ADD) {
        omu_result_t result = dns_zone_checknames(xfr->zone, name, rdata);
        if (result != OMU_R_SUCCESS) return result;
    }
    return queue_change(xfr, op, name, ttl, rdata, ixfr_apply);
}

// Applies what is still queued, then commits the journal before the version. If the journal commit
// fails, the version is still open, and maybe_free later closes it without its changes. xfr_rr
// calls this for each inner sequence, xfrin_commit for the last one.
omu_result_t ixfr_commit(dns_xfrin_ctx_t *xfr) {
    omu_result_t result = ixfr_apply(xfr);
    if (result != OMU_R_SUCCESS) return result;
    if (xfr->ver != nullptr) {
        if (xfr->ixfr.journal != nullptr) {
            result = dns_journal_commit(xfr->ixfr.journal);
            if (result != OMU_R_SUCCESS) return result;
        }
        // Later code relies on ver being null after this: ixfr_apply then opens a version for the
        // next sequence, and maybe_free has none to discard.
        dns_db_closeversion(xfr->db, &xfr->ver, true);
        dns_zone_markdirty(xfr->zone);
    }
    return OMU_R_SUCCESS;
}

// ---- The record state machine ----

omu_result_t xfr_rr(dns_xfrin_ctx_t *xfr, dns_name_t *name, omu_uint32_t ttl, dns_rdata_t *rdata) {
    // Example with the zone at serial 5 and the primary at 7: SOA 7 sets end_serial, SOA 5 matches
    // request_serial and starts the deletions, SOA 6 switches to additions, a second SOA 6 commits
    // that step and starts new deletions, SOA 7 switches to additions again, and the last SOA 7
    // sets commit_pending. A full answer is an SOA, the data and the closing SOA.
    xfr->nrecs++;
    // Meta types belong to messages and queries, not to zone data, so none may be stored.
    if (rdata->type == dns_rdatatype_none || dns_rdatatype_ismeta(rdata->type)) {
        return DNS_R_FORMERR;
    }
    // The parser lets some records of another class through (DNSKEY and
    // SIG among them); stored, they would be served as the zone's. Only
    // the A records of another class that a non-IN zone skips may differ.
    bool skippable = rdata->type == dns_rdatatype_a && xfr->rdclass != CLASS_IN;
    if (rdata->rdclass != xfr->rdclass && !skippable) {
        char classbuf[DNS_RDATACLASS_FORMATSIZE];
        dns_rdataclass_format(rdata->rdclass, classbuf, sizeof(classbuf));
        xfrin_log(xfr, OMU_LOG_ERROR, "record of class %s in the transfer", classbuf);
        return DNS_R_FORMERR;
    }
    // Names outside the zone would be stored beside it and an SOA away
    // from the apex would delimit the stream while leaving the apex
    // without one: a primary may send neither.
    if (!dns_name_issubdomain(name, xfr->name) ||
        (rdata->type == dns_rdatatype_soa && !dns_name_equal(name, xfr->name))) {
        char namebuf[DNS_NAME_FORMATSIZE];
        dns_name_format(name, namebuf, sizeof(namebuf));
        xfrin_log(xfr, OMU_LOG_ERROR, "record owned by '%s' does not belong in the transfer",
                  namebuf);
        return DNS_R_FORMERR;
    }
    omu_uint32_t serial = 0;
    omu_result_t result;
// A record can end one state and also be the first of the next. Cases that change the state
// without consuming the record jump back here with it.
redo:
    switch (xfr->state) {
        case XFRST_SOAQUERY:
            if (!zone_soaserial(rdata, &serial)) {
                xfrin_log(xfr, OMU_LOG_ERROR, "non-SOA response to SOA query");
                return DNS_R_FORMERR;
            }
            xfr->end_serial = serial;
            // Serials are compared in wrapping arithmetic: 3 counts as newer than 4294967290,
            // since it lies 9 steps ahead. A forced zone goes on even when the primary has nothing
            // newer.
            if (!omu_serial_gt(serial, xfr->ixfr.request_serial) &&
                !dns_zone_isforced(xfr->zone)) {
                xfrin_log(xfr, OMU_LOG_DEBUG(3), "requested serial %u, master has %u, not updating",
                          xfr->ixfr.request_serial, serial);
                return DNS_R_UPTODATE;
            }
            xfr->state = XFRST_GOTSOA;
            return OMU_R_SUCCESS;
        // Further records of the SOA response are ignored; xfrin_process asks for the AXFR once
        // the whole message has been accepted.
        case XFRST_GOTSOA:
            return OMU_R_SUCCESS;
        case XFRST_INITIALSOA:
            if (!zone_soaserial(rdata, &serial)) {
                xfrin_log(xfr, OMU_LOG_ERROR, "first RR in zone transfer must be SOA");
                return DNS_R_FORMERR;
            }
            // The opening SOA is read for its serial and not stored. In a full transfer it is the
            // closing SOA that enters the new database.
            xfr->end_serial = serial;
            if (xfr->reqtype == dns_rdatatype_ixfr &&
                !omu_serial_gt(serial, xfr->ixfr.request_serial) &&
                !dns_zone_isforced(xfr->zone)) {
                xfrin_log(xfr, OMU_LOG_DEBUG(3), "requested serial %u, master has %u, not updating",
                          xfr->ixfr.request_serial, serial);
                return DNS_R_UPTODATE;
            }
            // The id of this first message has been checked by now; later messages of the AXFR
            // answer may carry another one. An answer to an IXFR request stays under the check.
            if (xfr->reqtype == dns_rdatatype_axfr) xfr->checkid = false;
            xfr->state = XFRST_FIRSTDATA;
            return OMU_R_SUCCESS;
        // The second record decides the kind of answer. For a request from serial 5, the start SOA
        // 7, SOA 5 is incremental, while SOA 7 followed by an NS record is a full transfer, which
        // is accepted for an IXFR request too.
        case XFRST_FIRSTDATA:
            if (xfr->reqtype == dns_rdatatype_ixfr && zone_soaserial(rdata, &serial) &&
                serial == xfr->ixfr.request_serial) {
                xfrin_log(xfr, OMU_LOG_DEBUG(3), "got incremental response");
                result = ixfr_init(xfr);
                if (result != OMU_R_SUCCESS) return result;
                xfr->state = XFRST_IXFR_DELSOA;
            } else {
                xfrin_log(xfr, OMU_LOG_DEBUG(3), "got nonincremental response");
                result = axfr_init(xfr);
                if (result != OMU_R_SUCCESS) return result;
                xfr->state = XFRST_AXFR;
            }
            goto redo;
        case XFRST_IXFR_DELSOA:
            // Holds because both ways into this state, from FIRSTDATA and from ADD, have just read
            // a serial out of this same record.
            INSIST(rdata->type == dns_rdatatype_soa);
            result = ixfr_putdata(xfr, DNS_DIFFOP_DEL, name, ttl, rdata);
            if (result != OMU_R_SUCCESS) return result;
            xfr->state = XFRST_IXFR_DEL;
            return OMU_R_SUCCESS;
        case XFRST_IXFR_DEL:
            // This SOA carries the serial the step leads to. It ends the deletions and is itself
            // the first addition, hence the redo.
            if (rdata->type == dns_rdatatype_soa) {
                if (!zone_soaserial(rdata, &serial)) return DNS_R_FORMERR;
                xfr->ixfr.current_serial = serial;
                xfr->state = XFRST_IXFR_ADDSOA;
                goto redo;
            }
            return ixfr_putdata(xfr, DNS_DIFFOP_DEL, name, ttl, rdata);
        case XFRST_IXFR_ADDSOA:
            INSIST(rdata->type == dns_rdatatype_soa);
            result = ixfr_putdata(xfr, DNS_DIFFOP_ADD, name, ttl, rdata);
            if (result != OMU_R_SUCCESS) return result;
            xfr->state = XFRST_IXFR_ADD;
            return OMU_R_SUCCESS;
        case XFRST_IXFR_ADD:
            if (rdata->type == dns_rdatatype_soa) {
                if (!zone_soaserial(rdata, &serial)) return DNS_R_FORMERR;
                // Must come before the comparison with current_serial: in the last step both
                // serials are equal, and the SOA would otherwise be taken for the start of another
                // step.
                if (serial == xfr->end_serial) {
                    // The last sequence is committed once the message is
                    // accepted as a whole.
                    xfr->commit_pending = true;
                    xfr->state = XFRST_END;
                    return OMU_R_SUCCESS;
                }
                if (serial != xfr->ixfr.current_serial) {
                    xfrin_log(xfr, OMU_LOG_ERROR, "IXFR out of sync: expected serial %u, got %u",
                              xfr->ixfr.current_serial, serial);
                    return DNS_R_FORMERR;
                }
                // The SOA closes this step and is the first deletion of the next, so the step is
                // committed before the record goes round again.
                result = ixfr_commit(xfr);
                if (result != OMU_R_SUCCESS) return result;
                xfr->state = XFRST_IXFR_DELSOA;
                goto redo;
            }
            if (rdata->type == dns_rdatatype_ns && dns_name_iswildcard(name)) {
                return DNS_R_INVALIDNS;
            }
            return ixfr_putdata(xfr, DNS_DIFFOP_ADD, name, ttl, rdata);
        case XFRST_AXFR:
            // Only the skippable A records can have a foreign class here, since the class check
            // above has refused the others. They are passed over without being stored.
            if (rdata->rdclass != xfr->rdclass) {
                INSIST(skippable);
                return OMU_R_SUCCESS;
            }
            result = axfr_putdata(xfr, DNS_DIFFOP_ADD, name, ttl, rdata);
            if (result != OMU_R_SUCCESS) return result;
            // The closing SOA was queued just above like other data, which gives the new database
            // its apex SOA.
            if (rdata->type == dns_rdatatype_soa) {
                xfr->commit_pending = true;
                xfr->state = XFRST_END;
            }
            return OMU_R_SUCCESS;
        // A record after the closing SOA fails the transfer. The commit is still pending at this
        // point, so the final part is not installed.
        case XFRST_END:
            return DNS_R_EXTRADATA;
    }
    INSIST(0);
    return OMU_R_UNEXPECTED;
}

// Clears the flag before trying, so that a failed commit is not tried a second time.
omu_result_t xfrin_commit(dns_xfrin_ctx_t *xfr) {
    xfr->commit_pending = false;
    return xfr->is_ixfr ? ixfr_commit(xfr) : axfr_commit(xfr);
}

// ---- The request ----

// The SOA tuple as a message name with its rdataset, for the authority
// section of an IXFR request. The tuple outlives the rendering.
omu_result_t tuple2msgname(dns_difftuple_t *tuple, dns_message_t *msg, dns_name_t **target) {
    dns_name_t *name = nullptr;
    dns_rdata_t *rdata = nullptr;
    dns_rdatalist_t *rdl = nullptr;
    dns_rdataset_t *rds = nullptr;
    // The temporary items come from the message. On success they are chained under the name, which
    // the caller adds to a section; on failure those obtained so far are handed back below.
    omu_result_t result = dns_message_gettemprdata(msg, &rdata);
    if (result != OMU_R_SUCCESS) goto failure;
    dns_rdata_init(rdata);
    dns_rdata_clone(&tuple->rdata, rdata);
    result = dns_message_gettemprdatalist(msg, &rdl);
    if (result != OMU_R_SUCCESS) goto failure;
    dns_rdatalist_init(rdl);
    rdl->type = tuple->rdata.type;
    rdl->rdclass = tuple->rdata.rdclass;
    rdl->ttl = tuple->ttl;
    OMU_LIST_APPEND(rdl->rdata, rdata, link);
    result = dns_message_gettemprdataset(msg, &rds);
    if (result != OMU_R_SUCCESS) goto failure;
    result = dns_rdatalist_tordataset(rdl, rds);
    if (result != OMU_R_SUCCESS) goto failure;
    result = dns_message_gettempname(msg, &name);
    if (result != OMU_R_SUCCESS) goto failure;
    dns_name_init(name, nullptr);
    dns_name_clone(&tuple->name, name);
    OMU_LIST_APPEND(name->list, rds, link);
    *target = name;
    return OMU_R_SUCCESS;

failure:
    if (rds != nullptr) {
        dns_rdataset_disassociate(rds);
        dns_message_puttemprdataset(msg, &rds);
    }
    if (rdl != nullptr) {
        // The list is emptied before it is returned, because the rdata it links is returned
        // separately.
        OMU_LIST_INIT(rdl->rdata);
        dns_message_puttemprdatalist(msg, &rdl);
    }
    if (rdata != nullptr) dns_message_puttemprdata(msg, &rdata);
    return result;
}

// Renders the request for reqtype into qbuffer and records its id, serials
// and TSIG; nothing is sent.
omu_result_t xfrin_render_request(dns_xfrin_ctx_t *xfr) {
    dns_message_t *msg = nullptr;
    dns_difftuple_t *soatuple = nullptr;
    dns_name_t *qname = nullptr;
    dns_rdataset_t *qrdataset = nullptr;
    dns_name_t *msgsoaname = nullptr;
    dns_dbversion_t *ver = nullptr;
    dns_compress_t cctx;
    bool cleanup_cctx = false;

    omu_result_t result = dns_message_create(xfr->mctx, DNS_MESSAGE_INTENTRENDER, &msg);
    if (result != OMU_R_SUCCESS) return result;
    msg->rdclass = xfr->rdclass;
    result = dns_message_settsigkey(msg, xfr->tsigkey);
    if (result != OMU_R_SUCCESS) goto cleanup;

    result = dns_message_gettempname(msg, &qname);
    if (result != OMU_R_SUCCESS) goto cleanup;
    result = dns_message_gettemprdataset(msg, &qrdataset);
    if (result != OMU_R_SUCCESS) goto cleanup;
    dns_name_init(qname, nullptr);
    dns_name_clone(xfr->name, qname);
    dns_rdataset_makequestion(qrdataset, xfr->rdclass, xfr->reqtype);
    OMU_LIST_APPEND(qname->list, qrdataset, link);
    // The rdataset now hangs on qname, so the pointer is cleared to keep cleanup from returning it
    // twice. The same is done for qname once the message has it.
    qrdataset = nullptr;
    dns_message_addname(msg, qname, DNS_SECTION_QUESTION);
    qname = nullptr;

    if (xfr->reqtype == dns_rdatatype_ixfr) {
        // An IXFR request carries our own SOA in the authority section, which tells the primary
        // the serial to start from. The version stays open until cleanup.
        dns_db_currentversion(xfr->db, &ver);
        result = dns_db_createsoatuple(xfr->db, ver, xfr->mctx, DNS_DIFFOP_EXISTS, &soatuple);
        if (result != OMU_R_SUCCESS) goto cleanup;
        omu_uint32_t serial = 0;
        if (!zone_soaserial(&soatuple->rdata, &serial)) {
            result = DNS_R_BADZONE;
            goto cleanup;
        }
        // Kept for xfr_rr, which uses it to recognise a primary that has nothing newer and an
        // answer that is incremental.
        xfr->ixfr.request_serial = serial;
        xfr->ixfr.current_serial = serial;
        xfrin_log(xfr, OMU_LOG_DEBUG(3), "requesting IXFR for serial %u", serial);
        result = tuple2msgname(soatuple, msg, &msgsoaname);
        if (result != OMU_R_SUCCESS) goto cleanup;
        dns_message_addname(msg, msgsoaname, DNS_SECTION_AUTHORITY);
    } else if (xfr->reqtype == dns_rdatatype_soa) {
        // The query itself does not carry our serial; it is noted for the comparison in the
        // SOAQUERY state.
        result = dns_db_getsoaserial(xfr->db, nullptr, &xfr->ixfr.request_serial);
        if (result != OMU_R_SUCCESS) goto cleanup;
    }

    xfr->checkid = true;
    // Each request gets its own id, so a response with the id of the SOA query is refused as the
    // first answer to the AXFR after it.
    xfr->id++;
    msg->id = xfr->id;
    // The counters start again with each request, so the final statistics describe the last one
    // alone. An nmsg of 0 also marks the next response as the first, which must be signed if there
    // is a key.
    xfr->nmsg = 0;
    xfr->nrecs = 0;
    xfr->nbytes = 0;
    stats_now(&xfr->start);
    // Signature state left from an earlier exchange must not run into this one.
    if (xfr->tsigctx != nullptr) dst_context_destroy(&xfr->tsigctx);

    omu_buffer_init(&xfr->qbuffer, xfr->qbuffer_data, sizeof(xfr->qbuffer_data));
    result = dns_compress_init(&cctx, -1, xfr->mctx);
    if (result != OMU_R_SUCCESS) goto cleanup;
    cleanup_cctx = true;
    result = dns_message_renderbegin(msg, &cctx, &xfr->qbuffer);
    if (result != OMU_R_SUCCESS) goto cleanup;
    result = dns_message_rendersection(msg, DNS_SECTION_QUESTION, 0);
    if (result != OMU_R_SUCCESS) goto cleanup;
    result = dns_message_rendersection(msg, DNS_SECTION_ANSWER, 0);
    if (result != OMU_R_SUCCESS) goto cleanup;
    result = dns_message_rendersection(msg, DNS_SECTION_AUTHORITY, 0);
    if (result != OMU_R_SUCCESS) goto cleanup;
    result = dns_message_rendersection(msg, DNS_SECTION_ADDITIONAL, 0);
    if (result != OMU_R_SUCCESS) goto cleanup;
    result = dns_message_renderend(msg);
    if (result != OMU_R_SUCCESS) goto cleanup;

    // The signature chain starts over with the TSIG of this request, against which the first
    // response is verified.
    if (xfr->lasttsig != nullptr) omu_buffer_free(&xfr->lasttsig);
    result = dns_message_getquerytsig(msg, xfr->mctx, &xfr->lasttsig);

// Success passes through here as well: the rendered bytes are in qbuffer, so the message is no
// longer needed.
cleanup:
    if (cleanup_cctx) dns_compress_invalidate(&cctx);
    if (qname != nullptr) dns_message_puttempname(msg, &qname);
    if (qrdataset != nullptr) dns_message_puttemprdataset(msg, &qrdataset);
    // Destroyed before the SOA tuple, whose data the message's authority section refers to.
    dns_message_destroy(&msg);
    if (soatuple != nullptr) dns_difftuple_free(&soatuple);
    if (ver != nullptr) dns_db_closeversion(xfr->db, &ver, false);
    return result;
}

omu_result_t xfrin_send_request(dns_xfrin_ctx_t *xfr) {
    omu_result_t result = xfrin_render_request(xfr);
    // A feed stops after rendering; its user fetches the bytes with dns__xfrin_request.
    if (result != OMU_R_SUCCESS || xfr->feed) return result;
    omu_region_t region;
    omu_buffer_usedregion(&xfr->qbuffer, &region);
    INSIST(region.length <= 65535);
    // DNS over TCP puts the length before each message, high byte first: 300 bytes give 1 and 44.
    // The request itself is sent by xfrin_sendlen_done.
    xfr->qlen[0] = static_cast<unsigned char>(region.length >> 8);
    xfr->qlen[1] = static_cast<unsigned char>(region.length);
    omu_region_t lenregion = {xfr->qlen, 2};
    result = omu_socket_send(xfr->socket, &lenregion, xfr->task, xfrin_sendlen_done, xfr);
    if (result != OMU_R_SUCCESS) return result;
    // Counted after a successful start; a send that did not start has no completion to lower the
    // counter again.
    xfr->sends++;
    return OMU_R_SUCCESS;
}

// ---- Ending ----

void xfrin_cancelio(dns_xfrin_ctx_t *xfr) {
    // One branch is enough because at most one operation is pending. The counters are left alone:
    // the handler of the cancelled operation lowers its own, and the context lives until then.
    if (xfr->connects > 0) {
        omu_socket_cancel(xfr->socket, xfr->task, OMU_SOCKET_CANCEL_CONNECT);
    } else if (xfr->recvs > 0) {
        dns_tcpmsg_cancelread(&xfr->tcpmsg);
    } else if (xfr->sends > 0) {
        omu_socket_cancel(xfr->socket, xfr->task, OMU_SOCKET_CANCEL_SEND);
    }
}

void close_journal(dns_xfrin_ctx_t *xfr) {
    if (xfr->ixfr.journal != nullptr) dns_journal_destroy(&xfr->ixfr.journal);
}

void end_load(dns_xfrin_ctx_t *xfr) {
    // A non-null add_private marks a load that is still open. It has to be ended while db is held,
    // so callers run this before detaching db.
    if (xfr->axfr.add_private != nullptr) (void)dns_db_endload(xfr->db, &xfr->axfr.add_private);
    xfr->axfr.add_func = nullptr;
}

// Ends the transfer towards the zone. The zone's handler drops the zone's
// reference, so one of our own keeps the context alive through the call.
void call_done(dns_xfrin_ctx_t *xfr, omu_result_t result) {
    if (xfr->done != nullptr) {
        dns_xfrindone_t done = xfr->done;
        // Cleared before the call, so that a later pass through a failure path cannot report a
        // second result.
        xfr->done = nullptr;
        xfr->refcount++;
        done(xfr->zone, result);
        xfr->refcount--;
    }
    // This may free the context, so nothing may use xfr after it.
    maybe_free(xfr);
}

void xfrin_fail(dns_xfrin_ctx_t *xfr, omu_result_t result, const char *msg) {
    // DNS_R_UPTODATE takes the failure path without being an error: it reaches the zone unchanged
    // and without an error line.
    if (result != DNS_R_UPTODATE) {
        xfrin_log(xfr, OMU_LOG_ERROR, "%s: %s", msg, omu_result_totext(result));
        // Once increments have begun, the zone hears that the IXFR went bad, whatever the cause;
        // the cause itself stands in the log line above.
        if (xfr->is_ixfr) result = DNS_R_BADIXFR;
    }
    xfrin_cancelio(xfr);
    close_journal(xfr);
    // From here on the completion handlers no longer continue the exchange. It must be set before
    // call_done, whose maybe_free does nothing without it.
    xfr->shuttingdown = true;
    call_done(xfr, result);
}

// Drops the connection and a half-received answer but keeps the timer, the key and the end
// callback. A retry therefore runs under the same overall time limit and reports to the same zone.
void xfrin_reset(dns_xfrin_ctx_t *xfr) {
    xfrin_log(xfr, OMU_LOG_INFO, "resetting");
    xfrin_cancelio(xfr);
    if (xfr->socket != nullptr) omu_socket_detach(&xfr->socket);
    if (xfr->lasttsig != nullptr) omu_buffer_free(&xfr->lasttsig);
    dns_diff_clear(&xfr->diff);
    xfr->difflen = 0;
    close_journal(xfr);
    end_load(xfr);
    if (xfr->tcpmsg_valid) {
        dns_tcpmsg_invalidate(&xfr->tcpmsg);
        xfr->tcpmsg_valid = false;
    }
    // Closing with false discards the changes of an unfinished increment.
    if (xfr->ver != nullptr) dns_db_closeversion(xfr->db, &xfr->ver, false);
    xfr->commit_pending = false;
}

void maybe_free(dns_xfrin_ctx_t *xfr) {
    REQUIRE(VALID_XFRIN(xfr));
    // Called wherever one of these conditions may just have been met: at the end of the transfer,
    // on a detach and from completion handlers. The last of them to be met frees the context.
    if (!xfr->shuttingdown || xfr->refcount != 0 || xfr->connects != 0 || xfr->sends != 0 ||
        xfr->recvs != 0) {
        return;
    }
    stats_now(&xfr->end);
    omu_uint64_t msecs = omu_time_microdiff(&xfr->end, &xfr->start) / 1000;
    // Prevents a division by zero when less than a millisecond was measured. For 250000 bytes in
    // 2500 ms the line shows 2.500 secs and 100000 bytes/sec.
    if (msecs == 0) msecs = 1;
    omu_uint64_t persec = (xfr->nbytes * 1000) / msecs;
    xfrin_log(xfr, OMU_LOG_INFO,
              "Transfer completed: %d messages, %d records, %" PRIu64
              " bytes, %u.%03u secs "
              "(%u bytes/sec)",
              xfr->nmsg, xfr->nrecs, xfr->nbytes, static_cast<unsigned int>(msecs / 1000),
              static_cast<unsigned int>(msecs % 1000), static_cast<unsigned int>(persec));

    if (xfr->socket != nullptr) omu_socket_detach(&xfr->socket);
    if (xfr->timer != nullptr) omu_timer_detach(&xfr->timer);
    if (xfr->task != nullptr) omu_task_detach(&xfr->task);
    if (xfr->tsigkey != nullptr) dns_tsigkey_detach(&xfr->tsigkey);
    if (xfr->lasttsig != nullptr) omu_buffer_free(&xfr->lasttsig);
    dns_diff_clear(&xfr->diff);
    close_journal(xfr);
    // An open load and an open version belong to db, so they are closed before it is detached. The
    // zone is released after the statistics line, which prints its name.
    end_load(xfr);
    if (xfr->tcpmsg_valid) dns_tcpmsg_invalidate(&xfr->tcpmsg);
    if (xfr->tsigctx != nullptr) dst_context_destroy(&xfr->tsigctx);
    if (xfr->ver != nullptr) dns_db_closeversion(xfr->db, &xfr->ver, false);
    if (xfr->db != nullptr) dns_db_detach(&xfr->db);
    if (xfr->zone != nullptr) dns_zone_idetach(&xfr->zone);
    xfr->magic = 0;
    // Read out beforehand, since no member may be used after the destructor and the memory still
    // has to be returned.
    omu_mem_t *mctx = xfr->mctx;
    xfr->~dns_xfrin_ctx();
    omu_mem_put(mctx, xfr, sizeof(*xfr));
}

// ---- Processing one response message ----

enum class next_step { read, restart, sendaxfr, end, fail };

// Steps 4 to 10 of the receive step for one message: parse, checks,
// records, signature bookkeeping. *failure carries the result of a fail.
next_step xfrin_process(dns_xfrin_ctx_t *xfr, omu_buffer_t *source, omu_result_t *failure) {
    // Shared by xfrin_recv_done and dns__xfrin_feed. It does not touch the socket: the returned
    // step tells the caller whether to read on, start again, ask for the AXFR or end.
    dns_message_t *msg = nullptr;
    omu_result_t result = dns_message_create(xfr->mctx, DNS_MESSAGE_INTENTPARSE, &msg);
    if (result != OMU_R_SUCCESS) goto failure;
    result = dns_message_settsigkey(msg, xfr->tsigkey);
    if (result != OMU_R_SUCCESS) goto failure;
    result = dns_message_setquerytsig(msg, xfr->lasttsig);
    if (result != OMU_R_SUCCESS) goto failure;
    // The signature state moves to the message for the time of the checks. It comes back below
    // once the message is accepted; on the other exits it stays with the message.
    msg->tsigctx = xfr->tsigctx;
    xfr->tsigctx = nullptr;
    // Responses after the first continue the signature chain of one answer spread over several
    // messages.
    if (xfr->nmsg > 0) msg->tcp_continuation = 1;

    // The records must stay in the order they were sent, because xfr_rr takes the position of each
    // SOA as the border between parts of the stream.
    result = dns_message_parse(msg, source, DNS_MESSAGEPARSE_PRESERVEORDER);
    if (result == OMU_R_SUCCESS && msg->rcode != ZONE_RCODE_NOERROR) {
        // REFUSED, code 5, becomes 0x30005. The mask keeps the 12 bits that an extended response
        // code can have.
        result = RCODE_RESULT_BASE + (msg->rcode & 0xfff);
    } else if (result == OMU_R_SUCCESS && xfr->checkid && msg->id != xfr->id) {
        result = DNS_R_UNEXPECTEDID;
    }
    if (result != OMU_R_SUCCESS) {
        // An AXFR or SOA query has nothing to fall back on and fails. An IXFR is given up in
        // favour of a restart, which asks for the SOA first and for the AXFR after that.
        if (xfr->reqtype == dns_rdatatype_axfr || xfr->reqtype == dns_rdatatype_soa) {
            goto failure;
        }
        xfrin_log(xfr, OMU_LOG_DEBUG(3), "got %s, retrying with AXFR", omu_result_totext(result));
        goto restart;
    }
    // A reply without error and without records is taken as a primary that cannot serve the IXFR.
    // The state test limits this to the start of the answer.
    if (xfr->reqtype == dns_rdatatype_ixfr && xfr->state == XFRST_INITIALSOA &&
        msg->counts[DNS_SECTION_ANSWER] == 0) {
        xfrin_log(xfr, OMU_LOG_DEBUG(3), "empty answer section, retrying with AXFR");
        goto restart;
    }
    // An answer without the authoritative flag may come from a cache, so its serial must not
    // decide whether to transfer.
    if (xfr->reqtype == dns_rdatatype_soa && (msg->flags & DNS_MESSAGEFLAG_AA) == 0) {
        result = DNS_R_NOTAUTHORITATIVE;
        goto failure;
    }

    // Verified before the records are walked, so a message with a bad signature leaves the
    // database and the state machine as they were.
    result = dns_message_checksig(msg, xfr->zone->view);
    if (result != OMU_R_SUCCESS) {
        xfrin_log(xfr, OMU_LOG_DEBUG(3), "TSIG check failed: %s", omu_result_totext(result));
        goto failure;
    }

    {
        // An unsigned message that the key forbids is refused before its
        // records are looked at: the first message, and the 101st in a row.
        bool signed_msg = dns_message_gettsig(msg, nullptr) != nullptr;
        // sincetsig counts the unsigned messages before this one: at 99 this is the 100th and
        // passes, at 100 it is the 101st and fails. The braces confine signed_msg, because C++
        // does not allow the gotos above to jump past its initialisation into its scope.
        if (!signed_msg && xfr->tsigkey != nullptr &&
            (xfr->nmsg == 0 || xfr->sincetsig + 1 > MAXUNSIGNED)) {
            xfrin_log(xfr, OMU_LOG_DEBUG(3), "missing TSIG");
            result = DNS_R_EXPECTEDTSIG;
            goto failure;
        }
    }

    for (result = dns_message_firstname(msg, DNS_SECTION_ANSWER); result == OMU_R_SUCCESS;
         result = dns_message_nextname(msg, DNS_SECTION_ANSWER)) {
        dns_name_t *name = nullptr;
        dns_message_currentname(msg, DNS_SECTION_ANSWER, &name);
        for (dns_rdataset_t *rds = OMU_LIST_HEAD(name->list); rds != nullptr;
             rds = OMU_LIST_NEXT(rds, link)) {
            for (omu_result_t r = dns_rdataset_first(rds); r == OMU_R_SUCCESS;
                 r = dns_rdataset_next(rds)) {
                dns_rdata_t rdata = DNS_RDATA_INIT;
                dns_rdataset_current(rds, &rdata);
                omu_result_t rr = xfr_rr(xfr, name, rds->ttl, &rdata);
                // Not just errors leave here: DNS_R_UPTODATE from a SOA comparison also stops the
                // walk and goes through xfrin_fail to the zone.
                if (rr != OMU_R_SUCCESS) {
                    result = rr;
                    goto failure;
                }
            }
        }
    }
    // OMU_R_NOMORE is the normal end of the walk; another result means the walk itself failed.
    if (result != OMU_R_NOMORE) goto failure;

    // A signed message restarts the count of unsigned ones, and its TSIG becomes the link that the
    // next signature is verified against.
    if (dns_message_gettsig(msg, nullptr) != nullptr) {
        xfr->sincetsig = 0;
        if (xfr->lasttsig != nullptr) omu_buffer_free(&xfr->lasttsig);
        result = dns_message_getquerytsig(msg, xfr->mctx, &xfr->lasttsig);
        if (result != OMU_R_SUCCESS) goto failure;
    } else if (xfr->tsigkey != nullptr) {
        xfr->sincetsig++;
        // The first two conditions were already tested before the records. What is new is
        // XFRST_END, known only after the walk: the message that closes a transfer under a key
        // must itself be signed.
        if (xfr->sincetsig > MAXUNSIGNED || xfr->nmsg == 0 || xfr->state == XFRST_END) {
            xfrin_log(xfr, OMU_LOG_DEBUG(3), "missing TSIG");
            result = DNS_R_EXPECTEDTSIG;
            goto failure;
        }
    }
    xfr->nmsg++;
    xfr->nbytes += omu_buffer_usedlength(source);
    INSIST(xfr->tsigctx == nullptr);
    // Taken back before the message is destroyed, and cleared there, so that the state survives
    // for the next message.
    xfr->tsigctx = msg->tsigctx;
    msg->tsigctx = nullptr;
    dns_message_destroy(&msg);

    // The message is already gone, so a failing commit returns directly instead of going through
    // the failure label.
    if (xfr->commit_pending) {
        result = xfrin_commit(xfr);
        if (result != OMU_R_SUCCESS) {
            *failure = result;
            return next_step::fail;
        }
    }
    // The SOA query found a reason to transfer; the caller asks for the AXFR next.
    if (xfr->state == XFRST_GOTSOA) return next_step::sendaxfr;
    if (xfr->state == XFRST_END) return next_step::end;
    return next_step::read;

restart:
    dns_message_destroy(&msg);
    return next_step::restart;

failure:
    if (msg != nullptr) dns_message_destroy(&msg);
    *failure = result;
    return next_step::fail;
}

// The end state: the journal is closed, the zone hears "success".
void xfrin_succeed(dns_xfrin_ctx_t *xfr) {
    // Closed before the zone is told, so its handler runs with the journal no longer held open by
    // this transfer.
    close_journal(xfr);
    xfr->shuttingdown = true;
    call_done(xfr, OMU_R_SUCCESS);
}

void xfrin_to_soaquery(dns_xfrin_ctx_t *xfr) {
    // The retry begins with an SOA query and not with the AXFR, so a full transfer is spared when
    // the primary turns out to have nothing newer.
    xfrin_reset(xfr);
    xfr->reqtype = dns_rdatatype_soa;
    xfr->state = XFRST_SOAQUERY;
}

// ---- Events ----

omu_result_t xfrin_start(dns_xfrin_ctx_t *xfr) {
    // On failure xfrin_fail has run and the context may be gone, so a caller may use the result
    // but not xfr. On a restart, done has then told the zone; during creation, done is not set yet
    // and the return value is the report.
    omu_result_t result = omu_socket_create(xfr->socketmgr, omu_sockaddr_pf(&xfr->sourceaddr),
                                            omu_sockettype_tcp, &xfr->socket);
    if (result != OMU_R_SUCCESS) goto failure;
    omu_socket_setname(xfr->socket, "xfrin", nullptr);
    result = omu_socket_bind(xfr->socket, &xfr->sourceaddr, OMU_SOCKET_BIND_REUSE);
    if (result != OMU_R_SUCCESS) goto failure;
    result = omu_socket_connect(xfr->socket, &xfr->masteraddr, xfr->task, xfrin_connect_done, xfr);
    if (result != OMU_R_SUCCESS) goto failure;
    xfr->connects++;
    return OMU_R_SUCCESS;

failure:
    xfrin_fail(xfr, result, "failed setting up socket");
    return result;
}

void xfrin_connect_done(omu_task_t *task, omu_event_t *event) {
    (void)task;
    auto *cev = reinterpret_cast<omu_socket_connev_t *>(event);
    auto *xfr = static_cast<dns_xfrin_ctx_t *>(event->ev_arg);
    REQUIRE(VALID_XFRIN(xfr));
    // Copied out because the event is freed on the next line.
    omu_result_t evresult = cev->result;
    omu_event_free(&event);
    xfr->connects--;
    // The transfer ended while the connect was pending, and this event may be the last thing that
    // kept the context alive.
    if (xfr->shuttingdown) {
        maybe_free(xfr);
        return;
    }
    if (evresult != OMU_R_SUCCESS) {
        // Notes this pair of addresses as unreachable with the zone manager, timed by the zone
        // clock and not by the clock of the statistics.
        dns_zonemgr_t *zmgr = xfr->zone->zmgr;
        if (zmgr != nullptr) {
            omu_time_t now;
            zone_now(&now);
            dns_zonemgr_unreachableadd(zmgr, &xfr->masteraddr, &xfr->sourceaddr, &now);
        }
        xfrin_fail(xfr, evresult, "failed to connect");
        return;
    }
    omu_sockaddr_t local;
    char localtext[ADDRTEXT];
    if (omu_socket_getsockname(xfr->socket, &local) == OMU_R_SUCCESS) {
        omu_sockaddr_format(&local, localtext, sizeof(localtext));
    } else {
        snprintf(localtext, sizeof(localtext), "<UNKNOWN>");
    }
    xfrin_log(xfr, OMU_LOG_INFO, "connected using %s", localtext);
    // Each connection gets a freshly initialised reader; after a restart the old one has been
    // invalidated along with its socket.
    dns_tcpmsg_init(xfr->mctx, xfr->socket, &xfr->tcpmsg);
    xfr->tcpmsg_valid = true;
    omu_result_t result = xfrin_send_request(xfr);
    if (result != OMU_R_SUCCESS) xfrin_fail(xfr, result, "failed to connect");
}

void xfrin_sendlen_done(omu_task_t *task, omu_event_t *event) {
    (void)task;
    auto *sev = reinterpret_cast<omu_socketevent_t *>(event);
    auto *xfr = static_cast<dns_xfrin_ctx_t *>(event->ev_arg);
    REQUIRE(VALID_XFRIN(xfr));
    omu_result_t result = sev->result;
    omu_event_free(&event);
    xfr->sends--;
    if (xfr->shuttingdown) {
        maybe_free(xfr);
        return;
    }
    xfrin_log(xfr, OMU_LOG_DEBUG(3), "sent request length prefix");
    if (result == OMU_R_SUCCESS) {
        omu_region_t region;
        omu_buffer_usedregion(&xfr->qbuffer, &region);
        // Started after the prefix has gone out, which keeps the two in order on the stream.
        // qbuffer must stay unchanged until xfrin_send_done.
        result = omu_socket_send(xfr->socket, &region, xfr->task, xfrin_send_done, xfr);
        if (result == OMU_R_SUCCESS) {
            xfr->sends++;
            return;
        }
    }
    // Reached when the prefix could not be sent and also when the send of the request itself did
    // not start.
    xfrin_fail(xfr, result, "failed sending request length prefix");
}

void xfrin_send_done(omu_task_t *task, omu_event_t *event) {
    (void)task;
    auto *sev = reinterpret_cast<omu_socketevent_t *>(event);
    auto *xfr = static_cast<dns_xfrin_ctx_t *>(event->ev_arg);
    REQUIRE(VALID_XFRIN(xfr));
    omu_result_t result = sev->result;
    omu_event_free(&event);
    xfr->sends--;
    xfrin_log(xfr, OMU_LOG_DEBUG(3), "sent request data");
    if (result == OMU_R_SUCCESS && !xfr->shuttingdown) {
        result = dns_tcpmsg_readmessage(&xfr->tcpmsg, xfr->task, xfrin_recv_done, xfr);
        if (result == OMU_R_SUCCESS) {
            xfr->recvs++;
            return;
        }
    }
    if (xfr->shuttingdown && result == OMU_R_SUCCESS) {
        maybe_free(xfr);
        return;
    }
    // A send that fails after the transfer has ended comes here too. done is null by then, so the
    // zone is not told twice, and the call leads on to maybe_free.
    xfrin_fail(xfr, result, "failed sending request data");
}

void xfrin_recv_done(omu_task_t *task, omu_event_t *event) {
    (void)task;
    auto *xfr = static_cast<dns_xfrin_ctx_t *>(event->ev_arg);
    REQUIRE(VALID_XFRIN(xfr));
    INSIST(event->ev_type == DNS_EVENT_TCPMSG);
    // The event is not freed here: it is embedded in tcpmsg, which initialises it again for the
    // next read.
    xfr->recvs--;
    if (xfr->shuttingdown) {
        maybe_free(xfr);
        return;
    }
    omu_result_t result = xfr->tcpmsg.result;
    if (result != OMU_R_SUCCESS) {
        xfrin_fail(xfr, result, "failed while receiving responses");
        return;
    }
    xfrin_log(xfr, OMU_LOG_DEBUG(7), "received %u bytes",
              omu_buffer_usedlength(&xfr->tcpmsg.buffer));
    // Restarts the idle limit. This happens once per complete message, so a body that trickles in
    // does not count as activity before it is whole.
    if (xfr->timer != nullptr) (void)omu_timer_touch(xfr->timer);

    omu_result_t failure = OMU_R_SUCCESS;
    switch (xfrin_process(xfr, &xfr->tcpmsg.buffer, &failure)) {
        case next_step::read:
            // This read frees the body just processed, so nothing may keep a pointer into it.
            result = dns_tcpmsg_readmessage(&xfr->tcpmsg, xfr->task, xfrin_recv_done, xfr);
            if (result != OMU_R_SUCCESS) {
                xfrin_fail(xfr, result, "failed while receiving responses");
                return;
            }
            xfr->recvs++;
            return;
        case next_step::restart:
            // The reset has dropped the old connection, so a new one is set up. xfrin_start
            // reports its own failure, which is why its result is not looked at.
            xfrin_to_soaquery(xfr);
            (void)xfrin_start(xfr);
            return;
        case next_step::sendaxfr:
            // The AXFR goes out on the connection of the SOA query. The state must be set back to
            // INITIALSOA, since the new answer again opens with an SOA.
            xfr->reqtype = dns_rdatatype_axfr;
            xfr->state = XFRST_INITIALSOA;
            result = xfrin_send_request(xfr);
            if (result != OMU_R_SUCCESS) {
                xfrin_fail(xfr, result, "failed while receiving responses");
            }
            return;
        case next_step::end:
            xfrin_succeed(xfr);
            return;
        case next_step::fail:
            xfrin_fail(xfr, failure, "failed while receiving responses");
            return;
    }
}

void xfrin_timeout(omu_task_t *task, omu_event_t *event) {
    (void)task;
    auto *xfr = static_cast<dns_xfrin_ctx_t *>(event->ev_arg);
    REQUIRE(VALID_XFRIN(xfr));
    omu_event_free(&event);
    // An ended transfer waits only for its last I/O events.
    if (xfr->shuttingdown) return;
    // Cancels the pending operation; the context is freed when that operation's event has arrived
    // and the references are gone.
    xfrin_fail(xfr, OMU_R_TIMEDOUT, "giving up");
}

// ---- Creation ----

omu_result_t xfrin_create(omu_mem_t *mctx, dns_zone_t *zone, dns_db_t *db, omu_task_t *task,
                          omu_timermgr_t *timermgr, omu_socketmgr_t *socketmgr,
                          const omu_sockaddr_t *masteraddr, const omu_sockaddr_t *sourceaddr,
                          dns_tsigkey_t *tsigkey, dns_rdatatype_t reqtype, bool feed,
                          dns_xfrin_ctx_t **xfrp) {
    void *mem = omu_mem_get(mctx, sizeof(dns_xfrin_ctx_t));
    if (mem == nullptr) return OMU_R_NOMEMORY;
    // The empty braces zero the members, so the cleanup code can tell by a null pointer what has
    // not been acquired.
    auto *xfr = new (mem) dns_xfrin_ctx_t{};
    xfr->mctx = mctx;
    // Created without a reference; the entry point that hands the context out takes the first one.
    xfr->refcount = 0;
    dns_zone_iattach(zone, &xfr->zone);
    if (task != nullptr) omu_task_attach(task, &xfr->task);
    xfr->socketmgr = socketmgr;
    xfr->feed = feed;
    xfr->rdclass = dns_zone_getclass(zone);
    xfr->checkid = true;
    omu_uint32_t r = 0;
    omu_random_get(&r);
    // A random starting point; xfrin_render_request adds one before the first use.
    xfr->id = static_cast<dns_messageid_t>(r & 0xffff);
    xfr->reqtype = reqtype;
    // May be null for an AXFR, which builds its own database.
    if (db != nullptr) dns_db_attach(db, &xfr->db);
    dns_diff_init(mctx, &xfr->diff);
    xfr->state = reqtype == dns_rdatatype_soa ? XFRST_SOAQUERY : XFRST_INITIALSOA;
    stats_now(&xfr->start);
    if (tsigkey != nullptr) dns_tsigkey_attach(tsigkey, &xfr->tsigkey);
    xfr->name = dns_fixedname_initname(&xfr->fname);
    // A fixed name holds any origin.
    RUNTIME_CHECK(dns_name_copy(dns_zone_getorigin(zone), xfr->name, nullptr) == OMU_R_SUCCESS);
    if (masteraddr != nullptr) xfr->masteraddr = *masteraddr;

    if (!feed) {
        // Created inactive and armed by dns_timer_setidle with the zone's overall and idle limits.
        omu_result_t result = omu_timer_create(timermgr, omu_timertype_inactive, nullptr, nullptr,
                                               task, xfrin_timeout, xfr, &xfr->timer);
        if (result == OMU_R_SUCCESS) {
            result = dns_timer_setidle(xfr->timer, dns_zone_getmaxxfrin(zone),
                                       dns_zone_getidlein(zone), false);
        }
        // maybe_free cannot serve here, as the magic is not set and the transfer has not ended, so
        // the acquisitions are undone by hand.
        if (result != OMU_R_SUCCESS) {
            if (xfr->timer != nullptr) omu_timer_detach(&xfr->timer);
            if (xfr->tsigkey != nullptr) dns_tsigkey_detach(&xfr->tsigkey);
            if (xfr->db != nullptr) dns_db_detach(&xfr->db);
            if (xfr->task != nullptr) omu_task_detach(&xfr->task);
            dns_zone_idetach(&xfr->zone);
            xfr->~dns_xfrin_ctx();
            omu_mem_put(mctx, mem, sizeof(dns_xfrin_ctx_t));
            return result;
        }
        REQUIRE(omu_sockaddr_pf(masteraddr) == omu_sockaddr_pf(sourceaddr));
        xfr->sourceaddr = *sourceaddr;
        // Port 0 lets the system choose the source port at bind time.
        omu_sockaddr_setport(&xfr->sourceaddr, 0);
    }
    omu_buffer_init(&xfr->qbuffer, xfr->qbuffer_data, sizeof(xfr->qbuffer_data));
    // Set when the context is complete, so the VALID_XFRIN checks refuse a half-built one.
    xfr->magic = XFRIN_MAGIC;
    *xfrp = xfr;
    return OMU_R_SUCCESS;
}

}  // namespace

// ---- Public entry points ----

omu_result_t dns_xfrin_create2(dns_zone_t *zone, dns_rdatatype_t xfrtype,
                               const omu_sockaddr_t *masteraddr, const omu_sockaddr_t *sourceaddr,
                               dns_tsigkey_t *tsigkey, omu_mem_t *mctx, omu_timermgr_t *timermgr,
                               omu_socketmgr_t *socketmgr, omu_task_t *task, dns_xfrindone_t done,
                               dns_xfrin_ctx_t **xfrp) {
    REQUIRE(xfrp != nullptr && *xfrp == nullptr);
    dns_db_t *db = nullptr;
    (void)dns_zone_getdb(zone, &db);
    // Both request types compare the primary's serial with ours, so they need a database; an AXFR
    // may start without one.
    if (xfrtype == dns_rdatatype_soa || xfrtype == dns_rdatatype_ixfr) REQUIRE(db != nullptr);

    dns_xfrin_ctx_t *xfr = nullptr;
    omu_result_t result = xfrin_create(mctx, zone, db, task, timermgr, socketmgr, masteraddr,
                                       sourceaddr, tsigkey, xfrtype, false, &xfr);
    // The context has attached its own reference by now.
    if (db != nullptr) dns_db_detach(&db);
    if (result == OMU_R_SUCCESS) {
        // A failing start has run the failure path, which freed the
        // context (no reference, nothing pending).
        result = xfrin_start(xfr);
        if (result == OMU_R_SUCCESS) {
            // Set after the start, so a failed start is reported through the return value and not
            // through done as well. The reference taken next belongs to *xfrp.
            xfr->done = done;
            xfr->refcount++;
            *xfrp = xfr;
            return OMU_R_SUCCESS;
        }
    }
    // Uses the variant that works from the zone, because at this point the context is freed or was
    // not created.
    xfrin_log1(OMU_LOG_ERROR, zone, masteraddr, "zone transfer setup failed");
    return result;
}

omu_result_t dns_xfrin_create(dns_zone_t *zone, dns_rdatatype_t xfrtype,
                              const omu_sockaddr_t *masteraddr, dns_tsigkey_t *tsigkey,
                              omu_mem_t *mctx, omu_timermgr_t *timermgr, omu_socketmgr_t *socketmgr,
                              omu_task_t *task, dns_xfrindone_t done, dns_xfrin_ctx_t **xfrp) {
    // The source address must be of the same family as the primary's, which xfrin_create requires.
    const omu_sockaddr_t *source = nullptr;
    switch (omu_sockaddr_pf(masteraddr)) {
        case PF_INET:
            source = dns_zone_getxfrsource4(zone);
            break;
        case PF_INET6:
            source = dns_zone_getxfrsource6(zone);
            break;
        default:
            INSIST(0);
    }
    return dns_xfrin_create2(zone, xfrtype, masteraddr, source, tsigkey, mctx, timermgr, socketmgr,
                             task, done, xfrp);
}

void dns_xfrin_shutdown(dns_xfrin_ctx_t *xfr) {
    REQUIRE(VALID_XFRIN(xfr));
    // Does nothing once the transfer has ended. Otherwise done is called from within this call,
    // before it returns.
    if (!xfr->shuttingdown) xfrin_fail(xfr, OMU_R_CANCELED, "shut down");
}

void dns_xfrin_attach(dns_xfrin_ctx_t *source, dns_xfrin_ctx_t **target) {
    REQUIRE(VALID_XFRIN(source));
    REQUIRE(target != nullptr && *target == nullptr);
    // The count is a plain int changed without a lock here, so callers must serialise this with
    // other uses of the context.
    source->refcount++;
    *target = source;
}

void dns_xfrin_detach(dns_xfrin_ctx_t **xfrp) {
    REQUIRE(xfrp != nullptr && VALID_XFRIN(*xfrp));
    dns_xfrin_ctx_t *xfr = *xfrp;
    *xfrp = nullptr;
    INSIST(xfr->refcount > 0);
    xfr->refcount--;
    // Dropping the last reference does not stop a running transfer; the context is then freed when
    // it ends.
    maybe_free(xfr);
}

// ---- The connectionless context ----

omu_result_t dns__xfrin_createfeed(dns_zone_t *zone, dns_rdatatype_t xfrtype,
                                   dns_tsigkey_t *tsigkey, omu_mem_t *mctx, dns_xfrindone_t done,
                                   dns_xfrin_ctx_t **xfrp) {
    REQUIRE(xfrp != nullptr && *xfrp == nullptr);
    dns_db_t *db = nullptr;
    (void)dns_zone_getdb(zone, &db);
    // Reports the missing database as an error, where dns_xfrin_create2 requires it.
    if ((xfrtype == dns_rdatatype_soa || xfrtype == dns_rdatatype_ixfr) && db == nullptr) {
        return DNS_R_NOTLOADED;
    }
    dns_xfrin_ctx_t *xfr = nullptr;
    omu_result_t result = xfrin_create(mctx, zone, db, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       tsigkey, xfrtype, true, &xfr);
    if (db != nullptr) dns_db_detach(&db);
    if (result != OMU_R_SUCCESS) return result;
    result = xfrin_render_request(xfr);
    xfr->done = done;
    // Taken before the failure path below, which would otherwise free the context that *xfrp is
    // about to return.
    xfr->refcount++;
    *xfrp = xfr;
    // A request that cannot be rendered is reported through done. The function still returns
    // success, with a context that has already ended.
    if (result != OMU_R_SUCCESS) xfrin_fail(xfr, result, "failed to connect");
    return OMU_R_SUCCESS;
}

void dns__xfrin_feed(dns_xfrin_ctx_t *xfr, const unsigned char *data, unsigned int length,
                     omu_boolean_t *endedp) {
    // The caller needs a reference that outlasts the call, because the context is still read for
    // *endedp after a transfer that ended in here.
    REQUIRE(VALID_XFRIN(xfr) && xfr->feed);
    // Data fed after the end is ignored, and *endedp reports the end again.
    if (!xfr->shuttingdown) {
        omu_buffer_t source;
        omu_buffer_init(&source, const_cast<unsigned char *>(data), length);
        // Marks the bytes as used, so that the buffer presents them as received data.
        omu_buffer_add(&source, length);
        omu_result_t failure = OMU_R_SUCCESS;
        switch (xfrin_process(xfr, &source, &failure)) {
            case next_step::read:
                break;
            case next_step::restart: {
                // Without a connection the restart is just a new request, which the caller fetches
                // and answers under its new id.
                xfrin_to_soaquery(xfr);
                omu_result_t result = xfrin_render_request(xfr);
                if (result != OMU_R_SUCCESS) xfrin_fail(xfr, result, "failed to connect");
                break;
            }
            case next_step::sendaxfr: {
                xfr->reqtype = dns_rdatatype_axfr;
                xfr->state = XFRST_INITIALSOA;
                omu_result_t result = xfrin_render_request(xfr);
                if (result != OMU_R_SUCCESS) {
                    xfrin_fail(xfr, result, "failed while receiving responses");
                }
                break;
            }
            case next_step::end:
                xfrin_succeed(xfr);
                break;
            case next_step::fail:
                xfrin_fail(xfr, failure, "failed while receiving responses");
                break;
        }
    }
    *endedp = xfr->shuttingdown;
}

dns_messageid_t dns__xfrin_id(dns_xfrin_ctx_t *xfr) {
    REQUIRE(VALID_XFRIN(xfr));
    // Changes with each rendered request, so it has to be read again after a feed that led to a
    // restart or to the AXFR.
    return xfr->id;
}

void dns__xfrin_request(dns_xfrin_ctx_t *xfr, omu_region_t *region) {
    REQUIRE(VALID_XFRIN(xfr));
    // The region points into the context and lacks the TCP length prefix. It is valid until the
    // next request is rendered or the context is freed.
    omu_buffer_usedregion(&xfr->qbuffer, region);
}
