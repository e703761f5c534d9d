// Reading a journal: the record iterator over a range of serials with the
// checks it makes on the file, rolling a database forward, and printing.
#include <dns/db.h>
#include <dns/log.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/soa.h>
#include <omu/assertions.h>
#include <omu/log.h>

#include <cstring>

#include "journal/journal_p.h"

using namespace jnl;

namespace {

// Upper limit for a record's size field, so that a damaged one cannot demand a huge buffer. The
// largest real record fits: a 255-byte owner, 10 fixed bytes and 65535 bytes of rdata make 65800.
constexpr unsigned int MAX_RR_SIZE = 70000;
// Tuples collected before a flush, which bounds memory however long the journal is.
constexpr unsigned int BATCH = 101;

// Empties b and makes it hold at least size bytes. It grows but does not shrink: after a 500-byte
// record, one of 80 bytes reuses the same block. The old block is given back only once the new one
// exists, so a failure leaves b as it was.
omu_result_t size_buffer(omu_mem_t *mctx, omu_buffer_t *b, unsigned int size) {
    if (b->length < size) {
        void *mem = omu_mem_get(mctx, size);
        if (mem == nullptr) return OMU_R_NOMEMORY;
        if (b->base != nullptr) omu_mem_put(mctx, b->base, b->length);
        omu_buffer_init(b, mem, size);
    }
    omu_buffer_clear(b);
    return OMU_R_SUCCESS;
}

omu_result_t corrupt(dns_journal_t *j, const char *what) {
    jlog(OMU_LOG_ERROR, "%s: journal file corrupt: %s", j->filename, what);
    return OMU_R_UNEXPECTED;
}

// A short read inside the range means the file was cut: that must not
// look like the range's regular end, or a caller would take a partial
// transaction for a whole one.
omu_result_t read_in_range(dns_journal_t *j, omu_result_t result) {
    if (result == OMU_R_NOMORE) return corrupt(j, "file ends inside a transaction");
    return result;
}

// Reads the record at the current position into j->it. OMU_R_NOMORE means the range ended
// properly; other failures mean damage or lack of resources. Name and rdata are decoded into the
// target buffer, which the next call reuses.
omu_result_t read_one_rr(dns_journal_t *j) {
    if (j->offset == j->it.epos.offset) {
        // The range ends on a transaction boundary, with the serial the
        // range promises.
        if (j->it.xpos != j->it.xsize)
            return corrupt(j, "transaction cut short by the end of the range");
        if (j->it.current_serial != j->it.epos.serial) {
            jlog(OMU_LOG_ERROR, "%s: journal file corrupt: expected serial %u, got %u", j->filename,
                 j->it.epos.serial, j->it.current_serial);
            return OMU_R_UNEXPECTED;
        }
        return OMU_R_NOMORE;
    }
    if (j->offset > j->it.epos.offset) return corrupt(j, "read past the end of the range");

    omu_result_t result;
    // Holds at the start of the range, where both are 0, and after the last record of each
    // transaction: a transaction header comes next.
    if (j->it.xpos == j->it.xsize) {
        journal_xhdr_t xhdr;
        result = journal_read_xhdr(j, &xhdr);
        if (result != OMU_R_SUCCESS) return read_in_range(j, result);
        if (xhdr.size == 0) {
            jlog(OMU_LOG_ERROR, "%s: journal corrupt: empty transaction", j->filename);
            return OMU_R_UNEXPECTED;
        }
        // Transactions form a chain: each starts at the serial of the last SOA read, or at the
        // range's first serial.
        if (xhdr.serial0 != j->it.current_serial) {
            jlog(OMU_LOG_ERROR, "%s: journal file corrupt: expected serial %u, got %u", j->filename,
                 j->it.current_serial, xhdr.serial0);
            return OMU_R_UNEXPECTED;
        }
        // Every transaction lies inside the range.
        if (j->offset + int64_t(xhdr.size) > j->it.epos.offset)
            return corrupt(j, "transaction runs past the end of the range");
        j->it.xsize = xhdr.size;
        j->it.xpos = 0;
        j->it.xsoa = 0;
    }

    journal_rrhdr_t rrhdr;
    result = journal_read_rrhdr(j, &rrhdr);
    if (result != OMU_R_SUCCESS) return read_in_range(j, result);
    // The smallest record is 11 bytes: a one-byte root owner plus type (2), class (2), TTL (4) and
    // rdata length (2).
    if (rrhdr.size < 11 || rrhdr.size > MAX_RR_SIZE) {
        jlog(OMU_LOG_ERROR, "%s: journal corrupt: impossible RR size (%d bytes)", j->filename,
             static_cast<int>(rrhdr.size));
        return OMU_R_UNEXPECTED;
    }
    // Every record lies inside its transaction.
    if (uint64_t(j->it.xpos) + RRHDR_SIZE + rrhdr.size > j->it.xsize)
        return corrupt(j, "record runs past the end of its transaction");

    result = size_buffer(j->mctx, &j->it.source, rrhdr.size);
    if (result != OMU_R_SUCCESS) return result;
    result = journal_read(j, j->it.source.base, rrhdr.size);
    if (result != OMU_R_SUCCESS) return read_in_range(j, result);
    omu_buffer_add(&j->it.source, rrhdr.size);
    // The decoders read only the active part of the buffer, so the bytes just added have to be
    // made active.
    omu_buffer_setactive(&j->it.source, rrhdr.size);
    result = size_buffer(j->mctx, &j->it.target, rrhdr.size);
    if (result != OMU_R_SUCCESS) return result;

    // The name still refers to the previous record's bytes, which size_buffer may have freed or is
    // about to have overwritten.
    dns_name_reset(&j->it.name);
    result = dns_name_fromwire(&j->it.name, &j->it.source, &j->it.dctx, 0, &j->it.target);
    if (result != OMU_R_SUCCESS) return result;

    omu_region_t r;
    omu_buffer_remainingregion(&j->it.source, &r);
    if (r.length < 10) return DNS_R_FORMERR;
    // The fixed fields are in network byte order: the bytes 0 and 6 give type 6, an SOA.
    dns_rdatatype_t rdtype = static_cast<dns_rdatatype_t>((r.base[0] << 8) | r.base[1]);
    dns_rdataclass_t rdclass = static_cast<dns_rdataclass_t>((r.base[2] << 8) | r.base[3]);
    omu_uint32_t ttl = decode_uint32(r.base + 4);
    unsigned int rdlen = (unsigned(r.base[8]) << 8) | r.base[9];
    omu_buffer_forward(&j->it.source, 10);
    omu_buffer_remainingregion(&j->it.source, &r);
    // The rdata must fill the record exactly. A record of 40 bytes with a 15-byte owner leaves 40
    // - 15 - 10 = 15, and rdlen has to say the same.
    if (r.length != rdlen) return DNS_R_FORMERR;
    omu_buffer_setactive(&j->it.source, rdlen);

    dns_rdata_reset(&j->it.rdata);
    // The rdata goes behind the owner name in the same target buffer, so the buffer must not be
    // cleared between the two.
    result = dns_rdata_fromwire(&j->it.rdata, rdclass, rdtype, &j->it.source, &j->it.dctx, 0,
                                &j->it.target);
    if (result != OMU_R_SUCCESS) return result;
    // A transaction is the old SOA, the deletions, the new SOA and the
    // additions. Deletions and additions are told apart by the SOAs alone,
    // so a transaction with a damaged SOA would read as other changes:
    // anything but an SOA first and exactly two SOAs is corruption.
    if (rdtype == dns_rdatatype_soa) {
        if (++j->it.xsoa > 2) return corrupt(j, "transaction holds more than two SOAs");
    } else if (j->it.xpos == 0) {
        return corrupt(j, "transaction does not begin with an SOA");
    }
    j->it.ttl = ttl;
    // The 4-byte record header counts too, as it does in xsize, so xpos meets xsize exactly at the
    // transaction's end. It moves only now because the test for a leading SOA needs xpos still at
    // 0 for the first record.
    j->it.xpos += RRHDR_SIZE + rrhdr.size;
    if (j->it.xpos == j->it.xsize && j->it.xsoa != 2)
        return corrupt(j, "transaction holds only one SOA");
    // After the first SOA this is the old serial, after the second the new one, which the next
    // transaction header or the end of the range is checked against.
    if (rdtype == dns_rdatatype_soa) j->it.current_serial = dns_soa_getserial(&j->it.rdata);
    return OMU_R_SUCCESS;
}

// Feeds every record of the iterator's range into tuples, batch after
// batch: `flush` is called with each full batch and with the rest.
template <typename Flush>
omu_result_t walk(dns_journal_t *j, dns_diff_t *diff, unsigned int options, Flush flush) {
    // Position within a transaction: 0 before any SOA, 1 from the old SOA on (deletions), 2 from
    // the new SOA on (additions).
    unsigned int n_soa = 0;
    unsigned int n_put = 0;
    omu_uint32_t serial = 0;
    omu_result_t result;
    for (result = dns_journal_first_rr(j); result == OMU_R_SUCCESS;
         result = dns_journal_next_rr(j)) {
        dns_name_t *name = nullptr;
        omu_uint32_t ttl;
        dns_rdata_t *rdata = nullptr;
        dns_journal_current_rr(j, &name, &ttl, &rdata);
        if (rdata->type == dns_rdatatype_soa) {
            n_soa++;
            // The serial handed to flush is that of the latest new SOA. It is still 0 if the first
            // batch fills up before one is reached.
            if (n_soa == 2) serial = j->it.current_serial;
            // A third SOA opens the next transaction. For 5 to 6 and then 6 to 7, the SOAs 5, 6,
            // 6, 7 give n_soa 1, 2, 1, 2, hence delete, add, delete, add.
            if (n_soa == 3) n_soa = 1;
        }
        if (n_soa == 0) {
            jlog(OMU_LOG_ERROR, "%s: journal file corrupt: missing initial SOA", j->filename);
            return OMU_R_UNEXPECTED;
        }
        dns_diffop_t op;
        if ((options & DNS_JOURNALOPT_RESIGN) != 0)
            op = n_soa == 1 ? DNS_DIFFOP_DELRESIGN : DNS_DIFFOP_ADDRESIGN;
        else
            op = n_soa == 1 ? DNS_DIFFOP_DEL : DNS_DIFFOP_ADD;
        dns_difftuple_t *tuple = nullptr;
        result = dns_difftuple_create(diff->mctx, op, name, ttl, rdata, &tuple);
        // The tuples gathered so far stay in diff; both callers clear it after the walk.
        if (result != OMU_R_SUCCESS) return result;
        dns_diff_append(diff, &tuple);
        // Batches are counted in records and may split a transaction: 250 records are flushed as
        // 101, 101 and 48. A flush must therefore not treat its batch as a complete change.
        if (++n_put == BATCH) {
            result = flush(serial, false);
            // Cleared before result is tested, so that a failed flush leaves no tuples behind
            // either.
            dns_diff_clear(diff);
            n_put = 0;
            if (result != OMU_R_SUCCESS) return result;
        }
    }
    if (result == OMU_R_NOMORE) result = OMU_R_SUCCESS;
    if (result != OMU_R_SUCCESS) return result;
    // Skipped when the last record just filled a batch, so flush may never see `true`; it must not
    // depend on a final call.
    if (n_put != 0) {
        result = flush(serial, true);
        dns_diff_clear(diff);
    }
    return result;
}

// Applies all batches to one new database version, which is committed only if the whole range was
// read and applied. A failure in a late batch thus also undoes the earlier ones.
omu_result_t roll_forward(dns_journal_t *j, dns_db_t *db, unsigned int options,
                          omu_uint32_t resign) {
    dns_diff_t diff;
    dns_diff_init(j->mctx, &diff);
    diff.resign = resign;
    dns_dbversion_t *ver = nullptr;
    omu_result_t result = dns_db_newversion(db, &ver);
    if (result != OMU_R_SUCCESS) return result;

    omu_uint32_t db_serial;
    result = dns_db_getsoaserial(db, ver, &db_serial);
    journal_pos_t pos;
    // Only the success of this lookup matters, as dns_journal_iter_init finds the position again.
    // It comes before the comparison so that a failed lookup is reported as such.
    if (result == OMU_R_SUCCESS) result = journal_find(j, db_serial, &pos);
    if (result == OMU_R_SUCCESS) {
        omu_uint32_t end_serial = dns_journal_last_serial(j);
        if (db_serial == end_serial) {
            result = DNS_R_UPTODATE;
        } else {
            result = dns_journal_iter_init(j, db_serial, end_serial);
            if (result == OMU_R_SUCCESS) {
                result = walk(j, &diff, options, [&](omu_uint32_t serial, bool final) {
                    jlog(OMU_LOG_DEBUG(3),
                         final ? "%s: applying final diff to database (%u)"
                               : "%s: applying diff to database (%u)",
                         j->filename, serial);
                    (void)dns_diff_print(&diff, nullptr);
                    // An error here stops the walk and becomes its result.
                    return dns_diff_apply(&diff, db, ver);
                });
            }
        }
    }
    // DNS_R_UPTODATE is not success either, so the untouched version is closed without a commit.
    dns_db_closeversion(db, &ver, result == OMU_R_SUCCESS);
    dns_diff_clear(&diff);
    return result;
}

}  // namespace

// Sets the range from begin_serial up to end_serial; both must be found in the journal. Equal
// serials give an empty range. No record is read yet, so dns_journal_first_rr has to come before
// dns_journal_current_rr.
omu_result_t dns_journal_iter_init(dns_journal_t *j, omu_uint32_t begin_serial,
                                   omu_uint32_t end_serial) {
    REQUIRE(DNS_JOURNAL_VALID(j));
    omu_result_t result = journal_find(j, begin_serial, &j->it.bpos);
    if (result == OMU_R_SUCCESS) result = journal_find(j, end_serial, &j->it.epos);
    // A range that runs backwards would make the reader pass its end.
    if (result == OMU_R_SUCCESS && j->it.bpos.offset > j->it.epos.offset) result = OMU_R_RANGE;
    j->it.result = result;
    return result;
}

// Goes to the start of the range set by dns_journal_iter_init and reads its first record. Calling
// it again restarts the range.
omu_result_t dns_journal_first_rr(dns_journal_t *j) {
    REQUIRE(DNS_JOURNAL_VALID(j));
    omu_result_t result = journal_seek(j, static_cast<omu_uint32_t>(j->it.bpos.offset));
    if (result != OMU_R_SUCCESS) {
        j->it.result = result;
        return result;
    }
    j->it.current_serial = j->it.bpos.serial;
    // Equal sizes make read_one_rr expect a transaction header first.
    j->it.xsize = 0;
    j->it.xpos = 0;
    j->it.xsoa = 0;
    return dns_journal_next_rr(j);
}

omu_result_t dns_journal_next_rr(dns_journal_t *j) {
    REQUIRE(DNS_JOURNAL_VALID(j));
    // Kept so that dns_journal_current_rr can refuse to hand out a record after the end or an
    // error.
    j->it.result = read_one_rr(j);
    return j->it.result;
}

// Returns pointers into the iterator, not copies; the next read overwrites what they point to.
void dns_journal_current_rr(dns_journal_t *j, dns_name_t **name, omu_uint32_t *ttl,
                            dns_rdata_t **rdata) {
    REQUIRE(DNS_JOURNAL_VALID(j));
    REQUIRE(j->it.result == OMU_R_SUCCESS);
    *name = &j->it.name;
    *ttl = j->it.ttl;
    *rdata = &j->it.rdata;
}

// Brings db up to the journal's last serial. A missing journal gives DNS_R_NOJOURNAL, and an empty
// one DNS_R_UPTODATE without looking at the database's serial.
omu_result_t dns_journal_rollforward2(omu_mem_t *mctx, dns_db_t *db, unsigned int options,
                                      omu_uint32_t resign, const char *filename) {
    REQUIRE(DNS_DB_VALID(db));
    REQUIRE(filename != nullptr);
    dns_journal_t *j = nullptr;
    omu_result_t result = dns_journal_open(mctx, filename, false, &j);
    if (result == OMU_R_NOTFOUND) {
        jlog(OMU_LOG_DEBUG(3), "no journal file, but that's OK");
        return DNS_R_NOJOURNAL;
    }
    if (result != OMU_R_SUCCESS) return result;
    if (journal_empty(j))
        result = DNS_R_UPTODATE;
    else
        result = roll_forward(j, db, options, resign);
    dns_journal_destroy(&j);
    return result;
}

omu_result_t dns_journal_rollforward(omu_mem_t *mctx, dns_db_t *db, unsigned int options,
                                     const char *filename) {
    // Resigning needs a value for `resign`, which this form cannot take; it passes 0.
    REQUIRE((options & DNS_JOURNALOPT_RESIGN) == 0);
    return dns_journal_rollforward2(mctx, db, options, 0, filename);
}

// Prints all transactions from the first serial to the last. Each batch is printed as soon as it
// is full, so output may already be in the file when a later record turns out to be damaged.
omu_result_t dns_journal_print(omu_mem_t *mctx, const char *filename, FILE *file) {
    REQUIRE(filename != nullptr);
    dns_journal_t *j = nullptr;
    omu_result_t result = dns_journal_open(mctx, filename, false, &j);
    if (result == OMU_R_NOTFOUND) {
        jlog(OMU_LOG_DEBUG(3), "no journal file");
        return DNS_R_NOJOURNAL;
    }
    if (result != OMU_R_SUCCESS) {
        jlog(OMU_LOG_ERROR, "journal open failure: %s: %s", omu_result_totext(result), filename);
        return result;
    }
    dns_diff_t diff;
    dns_diff_init(mctx, &diff);
    // An empty journal has no range to iterate: nothing is printed and the result stays success.
    if (!journal_empty(j)) {
        result = dns_journal_iter_init(j, dns_journal_first_serial(j), dns_journal_last_serial(j));
        if (result == OMU_R_SUCCESS) {
            result =
                walk(j, &diff, 0, [&](omu_uint32_t, bool) { return dns_diff_print(&diff, file); });
        }
        if (result != OMU_R_SUCCESS)
            jlog(OMU_LOG_ERROR, "%s: cannot print: journal file corrupt", j->filename);
    }
    // walk can return early with tuples still in diff, so they are freed here on every outcome.
    dns_diff_clear(&diff);
    dns_journal_destroy(&j);
    return result;
}
