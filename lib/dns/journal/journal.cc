// The journal file: its byte layout, opening and creating files with the
// backup fallback, the low-level reads, writes and syncs, positions and
// the serial index, and writing and committing transactions.
#include <dns/db.h>
#include <dns/log.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/soa.h>
#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/file.h>
#include <omu/log.h>
#include <omu/stdio.h>
#include <omu/string.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>

#include "journal/journal_p.h"

namespace jnl {

// The signature at the start of every journal file. All 16 bytes are compared on opening, the
// trailing zeros included, so any change here makes existing files unreadable.
const unsigned char FORMAT[16] = {';', 'T', 'A', 'R', 'N',  ' ', 'L', 'O',
                                  'G', ' ', 'V', '9', '\n', 0,   0,   0};

// The largest offset that fits the 4 bytes a position has on disk, 4294967295. Starting, filling
// and committing a transaction each check against it, so that no stored offset is cut off.
int64_t max_offset = 0xFFFFFFFFLL;
// When `before` is set, it is called ahead of each journal write and sync and can make that step
// fail by returning an error.
iohook io_hook = {nullptr, nullptr};
// Counts successful file syncs over all journals of the process. A dns_journal_sync with work to
// do adds two, one for the records and one for the index and header.
std::atomic<omu_uint64_t> synccount{0};

void jlog(int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    omu_log_vwrite(dns_lctx, DNS_LOGCATEGORY_GENERAL, DNS_LOGMODULE_JOURNAL, level, fmt, ap);
    va_end(ap);
}

// Numbers in the file are big-endian: the bytes 00 01 02 03 give 66051. Each byte is widened to
// unsigned before the shift, because a first byte of 0x80 or more would not fit a signed int after
// shifting by 24.
omu_uint32_t decode_uint32(const unsigned char *p) {
    return (omu_uint32_t(p[0]) << 24) | (omu_uint32_t(p[1]) << 16) | (omu_uint32_t(p[2]) << 8) |
           omu_uint32_t(p[3]);
}

void encode_uint32(omu_uint32_t v, unsigned char *p) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

namespace {

void pos_decode(const unsigned char *p, journal_pos_t *pos) {
    pos->serial = decode_uint32(p);
    pos->offset = decode_uint32(p + 4);
}

// A position takes 8 bytes, the serial and then the offset. The offset is 64 bits wide in memory
// and is narrowed here, which loses nothing as long as it has been held to max_offset.
void pos_encode(const journal_pos_t *pos, unsigned char *p) {
    encode_uint32(pos->serial, p);
    encode_uint32(static_cast<omu_uint32_t>(pos->offset), p + 4);
}

// Releases whatever has been set up so far, so journal_open can call it at any stage of a failed
// opening. The arrays are returned with sizes derived from header.index_size, so that field must
// keep its value for as long as they exist.
void free_object(dns_journal_t *j) {
    if (j->rawindex != nullptr)
        omu_mem_put(j->mctx, j->rawindex, size_t(j->header.index_size) * RAWPOS_SIZE);
    if (j->index != nullptr)
        omu_mem_put(j->mctx, j->index, size_t(j->header.index_size) * sizeof(journal_pos_t));
    if (j->pend.index != nullptr)
        omu_mem_put(j->mctx, j->pend.index, size_t(j->header.index_size) * sizeof(journal_pos_t));
    if (j->fp != nullptr) (void)omu_stdio_close(j->fp);
    j->magic = 0;
    omu_mem_t *mctx = j->mctx;
    omu_mem_free(mctx, j->filename);
    j->~dns_journal();
    omu_mem_put(mctx, j, sizeof(*j));
}

// Gives the hook the file name, the current offset and the data that is about to go out. Without a
// hook the step simply goes ahead.
omu_result_t hook(dns_journal_t *j, char op, const void *data, size_t n) {
    if (io_hook.before == nullptr) return OMU_R_SUCCESS;
    return io_hook.before(io_hook.arg, op, j->filename, j->offset, data, n);
}

// Checks what the decoded header claims against the file itself, so that
// a damaged header yields a clear failure instead of reads at random
// places or an allocation sized by garbage.
omu_result_t check_header(dns_journal_t *j, bool write) {
    const journal_header_t &h = j->header;
    int64_t iend = index_end(j);
    if (iend > j->filesize) {
        jlog(OMU_LOG_ERROR, "%s: journal file corrupt: index of %u slots exceeds the file",
             j->filename, h.index_size);
        return OMU_R_UNEXPECTED;
    }
    // An empty journal has no transaction range, so its begin and end are not examined.
    if (journal_empty(j)) return OMU_R_SUCCESS;
    // The transactions must start behind the index and must not end before they begin.
    if (h.begin.offset < iend || h.begin.offset > h.end.offset) {
        jlog(OMU_LOG_ERROR, "%s: journal file corrupt: bad transaction range in header",
             j->filename);
        return OMU_R_UNEXPECTED;
    }
    // A reader still serves the transactions that are whole; a writer
    // would append behind a hole, so it refuses.
    if (write && h.end.offset > j->filesize) {
        jlog(OMU_LOG_ERROR, "%s: journal file corrupt: header ends at %lld, file at %lld",
             j->filename, static_cast<long long>(h.end.offset),
             static_cast<long long>(j->filesize));
        return OMU_R_UNEXPECTED;
    }
    return OMU_R_SUCCESS;
}

// A slot can be trusted as a starting point only when it lies inside the
// journal; anything else is a stale or torn entry and is skipped.
bool slot_usable(const dns_journal_t *j, const journal_pos_t *p) {
    return p->offset != 0 && p->offset >= j->header.begin.offset &&
           p->offset < j->header.end.offset;
}

// Advances `pos` from the start of one transaction to the start of the next, using the transaction
// header in the file. `pos` changes only on success. At the end serial it returns OMU_R_NOMORE
// with the file positioned there. `quiet` silences the messages about damage, for callers that
// have another way to go on.
omu_result_t next_pos(dns_journal_t *j, journal_pos_t *pos, bool quiet) {
    REQUIRE(DNS_JOURNAL_VALID(j));
    if (pos->offset < 0 || pos->offset > 0xFFFFFFFFLL) return OMU_R_RANGE;
    omu_result_t result = journal_seek(j, static_cast<omu_uint32_t>(pos->offset));
    if (result != OMU_R_SUCCESS) return result;
    if (pos->serial == j->header.end.serial) return OMU_R_NOMORE;
    // Stepping never reads at or beyond the journal's end: a serial chain
    // that does not close at the end serial is damage, not a reason to
    // wander on through the file.
    if (pos->offset + XHDR_SIZE > j->header.end.offset) {
        if (!quiet)
            jlog(OMU_LOG_ERROR,
                 "%s: journal file corrupt: no transaction from serial %u before the end",
                 j->filename, pos->serial);
        return OMU_R_UNEXPECTED;
    }
    journal_xhdr_t xhdr;
    result = journal_read_xhdr(j, &xhdr);
    if (result != OMU_R_SUCCESS) return result;
    // Neighbouring transactions must chain: one from 10 to 11 can only be followed by one that
    // starts at 11.
    if (xhdr.serial0 != pos->serial) {
        if (!quiet)
            jlog(OMU_LOG_ERROR, "%s: journal file corrupt: expected serial %u, got %u", j->filename,
                 pos->serial, xhdr.serial0);
        return OMU_R_UNEXPECTED;
    }
    // The stored size counts only the records, so the header's own length is added. The sum is
    // formed in 64 bits and cannot wrap before it is compared with the end.
    int64_t next = pos->offset + XHDR_SIZE + int64_t(xhdr.size);
    if (next > j->header.end.offset) {
        if (!quiet)
            jlog(OMU_LOG_ERROR,
                 "%s: journal file corrupt: transaction from serial %u runs past the end",
                 j->filename, pos->serial);
        return OMU_R_UNEXPECTED;
    }
    pos->offset = next;
    pos->serial = xhdr.serial1;
    return OMU_R_SUCCESS;
}

// Walks forward until `current` stands at `serial`. A serial that lies inside a transaction is not
// found: with transactions 10 to 12 and 12 to 15, looking for 13 steps to 15 and gives
// OMU_R_NOTFOUND. Each step moves the offset forward and next_pos stops at the journal's end, so
// the walk ends even on damaged data.
omu_result_t find_from(dns_journal_t *j, omu_uint32_t serial, journal_pos_t *current, bool quiet) {
    while (current->serial != serial) {
        if (serial_gt(current->serial, serial)) return OMU_R_NOTFOUND;
        omu_result_t result = next_pos(j, current, quiet);
        if (result != OMU_R_SUCCESS) return result;
    }
    return OMU_R_SUCCESS;
}

}  // namespace

// The header holds the signature at byte 0, the begin position at 16, the end position at 24 and
// the number of index slots at 32. header_encode must keep the same layout. Nothing is checked
// here; journal_open compares the signature first and calls check_header afterwards.
void header_decode(const unsigned char raw[HEADER_SIZE], journal_header_t *h) {
    std::memcpy(h->format, raw, 16);
    pos_decode(raw + 16, &h->begin);
    pos_decode(raw + 24, &h->end);
    h->index_size = decode_uint32(raw + 32);
}

void header_encode(const journal_header_t *h, unsigned char raw[HEADER_SIZE]) {
    // Clearing the whole block first gives the bytes that no field covers a defined value, instead
    // of writing whatever was on the stack.
    std::memset(raw, 0, HEADER_SIZE);
    std::memcpy(raw, h->format, 16);
    pos_encode(&h->begin, raw + 16);
    pos_encode(&h->end, raw + 24);
    encode_uint32(h->index_size, raw + 32);
}

// Replaces a ".jnl" ending or, without one, appends the suffix. With ".jbk", "zone.jnl" becomes
// "zone.jbk" and "zone" becomes "zone.jbk" as well. A name that is nothing but ".jnl" is not
// shortened.
omu_result_t journal_altname(const char *filename, const char *suffix, char *buf, size_t size) {
    size_t len = std::strlen(filename);
    if (len > 4 && std::strcmp(filename + len - 4, ".jnl") == 0) len -= 4;
    return omu_string_printf(buf, size, "%.*s%s", static_cast<int>(len), filename, suffix);
}

omu_result_t journal_seek(dns_journal_t *j, omu_uint32_t offset) {
    omu_result_t result = omu_stdio_seek(j->fp, static_cast<long>(offset), SEEK_SET);
    if (result != OMU_R_SUCCESS) {
        jlog(OMU_LOG_ERROR, "%s: seek: %s", j->filename, omu_result_totext(result));
        return OMU_R_UNEXPECTED;
    }
    // j->offset mirrors the position in the stream and is updated only after success. Reads and
    // writes move it on from here.
    j->offset = offset;
    return OMU_R_SUCCESS;
}

omu_result_t journal_read(dns_journal_t *j, void *mem, size_t nbytes) {
    omu_result_t result = omu_stdio_read(mem, 1, nbytes, j->fp, nullptr);
    if (result != OMU_R_SUCCESS) {
        // Running out of file is reported quietly as OMU_R_NOMORE, so the caller decides whether
        // that is the normal end or damage. Other failures are logged here.
        if (result == OMU_R_EOF) return OMU_R_NOMORE;
        jlog(OMU_LOG_ERROR, "%s: read: %s", j->filename, omu_result_totext(result));
        return OMU_R_UNEXPECTED;
    }
    j->offset += int64_t(nbytes);
    return OMU_R_SUCCESS;
}

omu_result_t journal_write(dns_journal_t *j, const void *mem, size_t nbytes) {
    omu_result_t result = hook(j, 'w', mem, nbytes);
    if (result == OMU_R_SUCCESS) result = omu_stdio_write(mem, 1, nbytes, j->fp, nullptr);
    if (result != OMU_R_SUCCESS) {
        jlog(OMU_LOG_ERROR, "%s: write: %s", j->filename, omu_result_totext(result));
        return OMU_R_UNEXPECTED;
    }
    j->offset += int64_t(nbytes);
    // Overwriting earlier bytes, as happens with the file header, leaves the known size alone;
    // only writing past the end raises it.
    if (j->offset > j->filesize) j->filesize = j->offset;
    return OMU_R_SUCCESS;
}

// Flushing moves the stream's buffer to the operating system, and the sync then moves it to the
// disk. A sync alone would miss data still held in the buffer. The hook runs between the two.
omu_result_t journal_fsync(dns_journal_t *j) {
    omu_result_t result = omu_stdio_flush(j->fp);
    if (result != OMU_R_SUCCESS) {
        jlog(OMU_LOG_ERROR, "%s: flush: %s", j->filename, omu_result_totext(result));
        return OMU_R_UNEXPECTED;
    }
    result = hook(j, 's', nullptr, 0);
    if (result == OMU_R_SUCCESS) result = omu_stdio_sync(j->fp);
    if (result != OMU_R_SUCCESS) {
        jlog(OMU_LOG_ERROR, "%s: fsync: %s", j->filename, omu_result_totext(result));
        return OMU_R_UNEXPECTED;
    }
    synccount.fetch_add(1, std::memory_order_relaxed);
    return OMU_R_SUCCESS;
}

omu_result_t journal_read_xhdr(dns_journal_t *j, journal_xhdr_t *xhdr) {
    unsigned char raw[XHDR_SIZE];
    omu_result_t result = journal_read(j, raw, sizeof(raw));
    if (result != OMU_R_SUCCESS) return result;
    xhdr->size = decode_uint32(raw);
    xhdr->serial0 = decode_uint32(raw + 4);
    xhdr->serial1 = decode_uint32(raw + 8);
    return OMU_R_SUCCESS;
}

// `size` is the length of the records alone, without this header; next_pos depends on that when it
// computes where the next transaction starts.
omu_result_t journal_write_xhdr(dns_journal_t *j, omu_uint32_t size, omu_uint32_t serial0,
                                omu_uint32_t serial1) {
    unsigned char raw[XHDR_SIZE];
    encode_uint32(size, raw);
    encode_uint32(serial0, raw + 4);
    encode_uint32(serial1, raw + 8);
    return journal_write(j, raw, sizeof(raw));
}

omu_result_t journal_read_rrhdr(dns_journal_t *j, journal_rrhdr_t *rrhdr) {
    unsigned char raw[RRHDR_SIZE];
    omu_result_t result = journal_read(j, raw, sizeof(raw));
    if (result != OMU_R_SUCCESS) return result;
    rrhdr->size = decode_uint32(raw);
    return OMU_R_SUCCESS;
}

omu_result_t journal_write_header(dns_journal_t *j) {
    unsigned char raw[HEADER_SIZE];
    header_encode(&j->header, raw);
    omu_result_t result = journal_seek(j, 0);
    if (result != OMU_R_SUCCESS) return result;
    return journal_write(j, raw, sizeof(raw));
}

// Writes an empty journal: a header whose begin and end are zero, followed by an index of
// DEFAULT_INDEX_SIZE zeroed slots. Mode "wb" would empty an existing file, so journal_open calls
// this only after opening has reported the file as missing. On failure the partial file is
// removed, so that a later opening does not stumble over it.
omu_result_t journal_file_create(omu_mem_t *mctx, const char *filename) {
    (void)mctx;
    FILE *fp = nullptr;
    omu_result_t result = omu_stdio_open(filename, "wb", &fp);
    if (result != OMU_R_SUCCESS) {
        jlog(OMU_LOG_ERROR, "%s: create: %s", filename, omu_result_totext(result));
        return OMU_R_UNEXPECTED;
    }
    journal_header_t h;
    std::memset(&h, 0, sizeof(h));
    std::memcpy(h.format, FORMAT, sizeof(FORMAT));
    h.index_size = DEFAULT_INDEX_SIZE;
    unsigned char mem[HEADER_SIZE + DEFAULT_INDEX_SIZE * RAWPOS_SIZE] = {};
    header_encode(&h, mem);
    result = omu_stdio_write(mem, 1, sizeof(mem), fp, nullptr);
    if (result != OMU_R_SUCCESS) {
        jlog(OMU_LOG_ERROR, "%s: write: %s", filename, omu_result_totext(result));
        (void)omu_stdio_close(fp);
        (void)omu_file_remove(filename);
        return OMU_R_UNEXPECTED;
    }
    result = omu_stdio_close(fp);
    if (result != OMU_R_SUCCESS) {
        jlog(OMU_LOG_ERROR, "%s: close: %s", filename, omu_result_totext(result));
        (void)omu_file_remove(filename);
        return OMU_R_UNEXPECTED;
    }
    return OMU_R_SUCCESS;
}

// Opens the file, checks its signature and header, loads the index and prepares the iterator.
// `create` matters only when the file is missing. Each failure releases everything and leaves
// `*journalp` null.
omu_result_t journal_open(omu_mem_t *mctx, const char *filename, bool write, bool create,
                          dns_journal_t **journalp) {
    REQUIRE(journalp != nullptr && *journalp == nullptr);
    REQUIRE(filename != nullptr);

    void *block = omu_mem_get(mctx, sizeof(dns_journal_t));
    if (block == nullptr) return OMU_R_NOMEMORY;
    auto *j = new (block) dns_journal_t;
    std::memset(static_cast<void *>(j), 0, sizeof(*j));
    j->mctx = mctx;
    j->state = JOURNAL_STATE_INVALID;
    j->filename = omu_mem_strdup(mctx, filename);
    if (j->filename == nullptr) {
        omu_mem_put(mctx, j, sizeof(*j));
        return OMU_R_NOMEMORY;
    }

    omu_result_t result = omu_stdio_open(j->filename, write ? "rb+" : "rb", &j->fp);
    if (result == OMU_R_FILENOTFOUND) {
        if (!create) {
            free_object(j);
            return OMU_R_NOTFOUND;
        }
        jlog(OMU_LOG_DEBUG(1), "journal file %s does not exist, creating it", j->filename);
        result = journal_file_create(mctx, j->filename);
        if (result != OMU_R_SUCCESS) {
            free_object(j);
            return result;
        }
        result = omu_stdio_open(j->filename, "rb+", &j->fp);
    }
    if (result != OMU_R_SUCCESS) {
        jlog(OMU_LOG_ERROR, "%s: open: %s", j->filename, omu_result_totext(result));
        // No stream was opened, so free_object must not try to close one.
        j->fp = nullptr;
        free_object(j);
        return OMU_R_UNEXPECTED;
    }
    j->magic = DNS_JOURNAL_MAGIC;

    struct stat st;
    // The size is needed before the header is examined, because check_header measures the header's
    // claims against it.
    if (fstat(fileno(j->fp), &st) != 0) {
        jlog(OMU_LOG_ERROR, "%s: stat failed", j->filename);
        free_object(j);
        return OMU_R_UNEXPECTED;
    }
    j->filesize = st.st_size;

    unsigned char raw[HEADER_SIZE];
    result = journal_seek(j, 0);
    if (result == OMU_R_SUCCESS) result = journal_read(j, raw, sizeof(raw));
    if (result != OMU_R_SUCCESS) {
        free_object(j);
        return result;
    }
    if (std::memcmp(raw, FORMAT, sizeof(FORMAT)) != 0) {
        jlog(OMU_LOG_ERROR, "%s: journal format not recognized", j->filename);
        free_object(j);
        return OMU_R_UNEXPECTED;
    }
    header_decode(raw, &j->header);

    // The index size is bounded by the file before anything is allocated.
    result = check_header(j, write);
    if (result != OMU_R_SUCCESS) {
        j->header.index_size = 0;
        free_object(j);
        return result;
    }

    omu_uint32_t n = j->header.index_size;
    if (n != 0) {
        j->rawindex = static_cast<unsigned char *>(omu_mem_get(mctx, size_t(n) * RAWPOS_SIZE));
        j->index =
            static_cast<journal_pos_t *>(omu_mem_get(mctx, size_t(n) * sizeof(journal_pos_t)));
        // One of the two allocations may have succeeded; free_object looks at each pointer
        // separately and returns the one that did.
        if (j->rawindex == nullptr || j->index == nullptr) {
            result = OMU_R_NOMEMORY;
        } else {
            // No seek is needed, since the index follows the header directly and reading the
            // header left the stream there.
            result = journal_read(j, j->rawindex, size_t(n) * RAWPOS_SIZE);
        }
        if (result != OMU_R_SUCCESS) {
            free_object(j);
            return result;
        }
        for (omu_uint32_t i = 0; i < n; i++)
            pos_decode(j->rawindex + i * RAWPOS_SIZE, &j->index[i]);
    }

    // -1 means that no position is established, so the next user has to seek before reading or
    // writing.
    j->offset = -1;
    dns_name_init(&j->it.name, nullptr);
    dns_rdata_init(&j->it.rdata);
    omu_buffer_init(&j->it.source, nullptr, 0);
    omu_buffer_init(&j->it.target, nullptr, 0);
    dns_decompress_init(&j->it.dctx, -1, DNS_DECOMPRESS_NONE);
    // The iterator starts out in a failed state and holds no usable record until it has been set
    // up.
    j->it.result = OMU_R_FAILURE;

    j->state = write ? JOURNAL_STATE_WRITE : JOURNAL_STATE_READ;
    *journalp = j;
    return OMU_R_SUCCESS;
}

// ---- Positions and the index ----

omu_result_t journal_next(dns_journal_t *j, journal_pos_t *pos) {
    return next_pos(j, pos, false);
}

// Turns a serial into a file position. The serial must be one at which a transaction starts or the
// journal's end; outside the journal's range the result is OMU_R_RANGE, and between two
// transactions it is OMU_R_NOTFOUND. `*pos` is written only on success.
omu_result_t journal_find(dns_journal_t *j, omu_uint32_t serial, journal_pos_t *pos) {
    REQUIRE(DNS_JOURNAL_VALID(j));
    if (serial_gt(j->header.begin.serial, serial) || serial_gt(serial, j->header.end.serial))
        return OMU_R_RANGE;
    if (serial == j->header.end.serial) {
        *pos = j->header.end;
        return OMU_R_SUCCESS;
    }
    journal_pos_t current = j->header.begin;
    index_find(j, serial, &current);
    omu_result_t result;
    if (current.offset != j->header.begin.offset) {
        // An index slot is only a hint: one that was torn or went stale
        // while a commit was cut short must not make a sound journal
        // unreadable, so a failed walk from it starts over from the
        // oldest transaction.
        result = find_from(j, serial, &current, true);
        if (result == OMU_R_SUCCESS) {
            *pos = current;
            return OMU_R_SUCCESS;
        }
        jlog(OMU_LOG_DEBUG(1), "%s: index entry unusable, walking from the oldest transaction",
             j->filename);
        current = j->header.begin;
    }
    result = find_from(j, serial, &current, false);
    if (result != OMU_R_SUCCESS) return result;
    *pos = current;
    return OMU_R_SUCCESS;
}

// Moves `best_guess` to the usable slot with the highest serial that is not above the wanted one.
// With slots at 10, 20 and 30 and a search for 25 it ends at 20. The caller must preset it with a
// valid start, which stays if no slot is better.
void index_find(dns_journal_t *j, omu_uint32_t serial, journal_pos_t *best_guess) {
    for (omu_uint32_t i = 0; i < j->header.index_size; i++) {
        journal_pos_t *p = &j->index[i];
        if (slot_usable(j, p) && serial_ge(serial, p->serial) &&
            serial_gt(p->serial, best_guess->serial))
            *best_guess = *p;
    }
}

void index_add(dns_journal_t *j, const journal_pos_t *pos) {
    omu_uint32_t n = j->header.index_size;
    if (n == 0) return;
    omu_uint32_t i;
    // An offset of 0 marks a free slot. No transaction can start there, because the file header
    // occupies that place.
    for (i = 0; i < n; i++)
        if (j->index[i].offset == 0) break;
    if (i == n) {
        // Full: keep every other entry, which halves the index's density
        // while it still covers the whole journal.
        omu_uint32_t k = 0;
        for (i = 0; i < n; i += 2) j->index[k++] = j->index[i];
        // Traced with four full slots a, b, c, d: a and c move to slots 0 and 1, slots 2 and 3 are
        // cleared, and the new entry goes into slot 2.
        i = k;
        for (; k < n; k++) {
            j->index[k].serial = 0;
            j->index[k].offset = 0;
        }
        // A one-slot index thins to itself; the new entry replaces it.
        if (i == n) i = n - 1;
    }
    j->index[i] = *pos;
}

// Clears the entries at or above `serial`. When a commit brings the journal to serial 50, an entry
// for 49 stays and one for 50 goes. This has to happen before index_add, as a left-over high entry
// could compete with the new one.
void index_invalidate(dns_journal_t *j, omu_uint32_t serial) {
    for (omu_uint32_t i = 0; i < j->header.index_size; i++) {
        if (!serial_gt(serial, j->index[i].serial)) {
            j->index[i].serial = 0;
            j->index[i].offset = 0;
        }
    }
}

// Writes all slots, the free ones included, so that slots cleared in memory are cleared in the
// file too. This goes through j->rawindex, which has exactly this size.
omu_result_t index_to_disk(dns_journal_t *j) {
    omu_uint32_t n = j->header.index_size;
    if (n == 0) return OMU_R_SUCCESS;
    for (omu_uint32_t i = 0; i < n; i++) pos_encode(&j->index[i], j->rawindex + i * RAWPOS_SIZE);
    omu_result_t result = journal_seek(j, HEADER_SIZE);
    if (result != OMU_R_SUCCESS) return result;
    return journal_write(j, j->rawindex, size_t(n) * RAWPOS_SIZE);
}

// At the first transaction after a sync: what the file holds now, for a
// rollback of everything written until the next sync.
omu_result_t save_group_start(dns_journal_t *j) {
    // Later transactions of the same group must not replace the saved state, or a rollback could
    // no longer reach back to the last sync.
    if (j->pend.saved) return OMU_R_SUCCESS;
    size_t isize = size_t(j->header.index_size) * sizeof(journal_pos_t);
    // The array is kept after the group ends and used again by the next one; free_object returns
    // it.
    if (j->pend.index == nullptr && isize > 0) {
        j->pend.index = static_cast<journal_pos_t *>(omu_mem_get(j->mctx, isize));
        if (j->pend.index == nullptr) return OMU_R_NOMEMORY;
    }
    j->pend.filesize = j->filesize;
    j->pend.header = j->header;
    if (isize > 0) std::memcpy(j->pend.index, j->index, isize);
    j->pend.header_written = false;
    j->pend.saved = true;
    return OMU_R_SUCCESS;
}

}  // namespace jnl

using namespace jnl;

// `write` also means "create if missing", so a writer gets a new file rather than the backup. Only
// a reader can receive OMU_R_NOTFOUND and go on to the ".jbk" name.
omu_result_t dns_journal_open(omu_mem_t *mctx, const char *filename, omu_boolean_t write,
                              dns_journal_t **journalp) {
    omu_result_t result = journal_open(mctx, filename, write, write, journalp);
    if (result == OMU_R_NOTFOUND) {
        char backup[1024];
        result = journal_altname(filename, ".jbk", backup, sizeof(backup));
        if (result != OMU_R_SUCCESS) return result;
        result = journal_open(mctx, backup, write, write, journalp);
    }
    return result;
}

// Releases the iterator's buffers and then the object. Nothing is synced here, so transactions
// that were only written with dns_journal_commit_write are not yet covered by the file's header;
// call dns_journal_sync first to keep them.
void dns_journal_destroy(dns_journal_t **journalp) {
    REQUIRE(journalp != nullptr && DNS_JOURNAL_VALID(*journalp));
    dns_journal_t *j = *journalp;
    j->it.result = OMU_R_FAILURE;
    dns_name_invalidate(&j->it.name);
    dns_decompress_invalidate(&j->it.dctx);
    if (j->it.target.base != nullptr) omu_mem_put(j->mctx, j->it.target.base, j->it.target.length);
    if (j->it.source.base != nullptr) omu_mem_put(j->mctx, j->it.source.base, j->it.source.length);
    free_object(j);
    *journalp = nullptr;
}

omu_uint32_t dns_journal_first_serial(dns_journal_t *j) {
    REQUIRE(DNS_JOURNAL_VALID(j));
    return j->header.begin.serial;
}

omu_uint32_t dns_journal_last_serial(dns_journal_t *j) {
    REQUIRE(DNS_JOURNAL_VALID(j));
    return j->header.end.serial;
}

// ---- Transactions ----

omu_result_t dns_journal_begin_transaction(dns_journal_t *j) {
    REQUIRE(DNS_JOURNAL_VALID(j));
    REQUIRE(j->state == JOURNAL_STATE_WRITE);
    int64_t offset = journal_empty(j) ? index_end(j) : j->header.end.offset;
    if (offset + XHDR_SIZE > max_offset) {
        jlog(OMU_LOG_ERROR, "%s: journal full: offsets would pass 32 bits", j->filename);
        return OMU_R_RANGE;
    }
    j->x.pos[0].offset = offset;
    j->x.pos[1].offset = offset;
    j->x.pos[0].serial = 0;
    j->x.pos[1].serial = 0;
    j->x.n_soa = 0;
    omu_result_t result = save_group_start(j);
    if (result != OMU_R_SUCCESS) return result;
    result = journal_seek(j, static_cast<omu_uint32_t>(offset));
    if (result != OMU_R_SUCCESS) return result;
    // Reserves room for the transaction header, whose size and serials are known only at commit.
    // dns_journal_commit_write comes back to fill it in.
    unsigned char zero[XHDR_SIZE] = {};
    result = journal_write(j, zero, sizeof(zero));
    if (result != OMU_R_SUCCESS) return result;
    j->x.pos[1].offset = j->offset;
    j->state = JOURNAL_STATE_TRANSACTION;
    return OMU_R_SUCCESS;
}

// Appends the records of a diff to the open transaction. It may be called several times, and the
// SOA count carries on over the calls. The space needed is computed first, so a diff that does not
// fit is refused before any of it is written.
omu_result_t dns_journal_writediff(dns_journal_t *j, dns_diff_t *diff) {
    REQUIRE(DNS_DIFF_VALID(diff));
    REQUIRE(DNS_JOURNAL_VALID(j));
    REQUIRE(j->state == JOURNAL_STATE_TRANSACTION);

    jlog(OMU_LOG_DEBUG(3), "writing to journal");
    (void)dns_diff_print(diff, nullptr);

    uint64_t size = 0;
    for (dns_difftuple_t *t = OMU_LIST_HEAD(diff->tuples); t != nullptr;
         t = OMU_LIST_NEXT(t, link)) {
        // The 10 bytes are type 2, class 2, TTL 4 and rdata length 2. A record with a name of 13
        // bytes and 4 bytes of rdata takes 27 bytes plus its size field, 31 in all.
        size += RRHDR_SIZE + t->name.length + 10 + t->rdata.length;
    }
    if (j->x.pos[1].offset + int64_t(size) > max_offset) {
        // Offsets are 32 bits on disk: refuse rather than wrap.
        jlog(OMU_LOG_ERROR, "%s: journal full: offsets would pass 32 bits", j->filename);
        return OMU_R_RANGE;
    }
    if (size == 0) return OMU_R_SUCCESS;
    unsigned char *mem = static_cast<unsigned char *>(omu_mem_get(j->mctx, size_t(size)));
    if (mem == nullptr) return OMU_R_NOMEMORY;

    unsigned char *p = mem;
    for (dns_difftuple_t *t = OMU_LIST_HEAD(diff->tuples); t != nullptr;
         t = OMU_LIST_NEXT(t, link)) {
        // The length is stored in two bytes, so a larger value could not be represented.
        INSIST(t->rdata.length < 65536);
        if (t->rdata.type == dns_rdatatype_soa) {
            // The first SOA supplies the serial the transaction starts from and the second the one
            // it leads to, so the deleted SOA must come before the added one. Further SOAs are
            // only counted, and the commit then refuses the transaction.
            if (j->x.n_soa < 2) j->x.pos[j->x.n_soa].serial = dns_soa_getserial(&t->rdata);
            j->x.n_soa++;
        }
        encode_uint32(t->name.length + 10 + t->rdata.length, p);
        p += 4;
        std::memcpy(p, t->name.ndata, t->name.length);
        p += t->name.length;
        *p++ = static_cast<unsigned char>(t->rdata.type >> 8);
        *p++ = static_cast<unsigned char>(t->rdata.type);
        *p++ = static_cast<unsigned char>(t->rdata.rdclass >> 8);
        *p++ = static_cast<unsigned char>(t->rdata.rdclass);
        encode_uint32(t->ttl, p);
        p += 4;
        *p++ = static_cast<unsigned char>(t->rdata.length >> 8);
        *p++ = static_cast<unsigned char>(t->rdata.length);
        if (t->rdata.length > 0) std::memcpy(p, t->rdata.data, t->rdata.length);
        p += t->rdata.length;
    }
    // The first loop computed the size and the second filled the block; a change to the record
    // layout must be made in both.
    INSIST(p == mem + size);

    j->x.pos[1].offset += int64_t(size);
    omu_result_t result = journal_write(j, mem, size_t(size));
    omu_mem_put(j->mctx, mem, size_t(size));
    return result;
}

// Checks the open transaction, fills in its header and updates the journal's header and index in
// memory only. The transaction survives a crash only after dns_journal_sync. Several transactions
// can be written this way and share one sync. If a check fails, the state remains "transaction"
// and the caller can roll back.
omu_result_t dns_journal_commit_write(dns_journal_t *j) {
    REQUIRE(DNS_JOURNAL_VALID(j));
    REQUIRE(j->state == JOURNAL_STATE_TRANSACTION);

    if (j->x.n_soa != 2) {
        jlog(OMU_LOG_ERROR, "%s: malformed transaction: %d SOAs", j->filename,
             static_cast<int>(j->x.n_soa));
        return OMU_R_UNEXPECTED;
    }
    if (!(serial_gt(j->x.pos[1].serial, j->x.pos[0].serial) ||
          (tarn8_compat && j->x.pos[1].serial == j->x.pos[0].serial))) {
        jlog(OMU_LOG_ERROR, "%s: malformed transaction: serial number would decrease", j->filename);
        return OMU_R_UNEXPECTED;
    }
    // The new transaction must continue where the last one ended, or the chain that next_pos
    // follows would break. An empty journal accepts any starting serial.
    if (!journal_empty(j) && j->x.pos[0].serial != j->header.end.serial) {
        jlog(OMU_LOG_ERROR,
             "malformed transaction: %s last serial %u != transaction first serial %u", j->filename,
             j->header.end.serial, j->x.pos[0].serial);
        return OMU_R_UNEXPECTED;
    }
    if (j->x.pos[1].offset > max_offset) {
        jlog(OMU_LOG_ERROR, "%s: journal full: offsets would pass 32 bits", j->filename);
        return OMU_R_RANGE;
    }
    // Transactions whose serials the new one wraps past drop off the start.
    journal_pos_t begin = journal_empty(j) ? j->x.pos[0] : j->header.begin;
    if (!journal_empty(j)) {
        // Serials compare by 32-bit serial arithmetic, where one counts as greater only within a
        // distance of 2147483647. With begin at 100 and a new end of 2147483800 the distance is
        // 2147483700, so begin moves on until the new end counts as greater again. The dropped
        // transactions stay in the file but lie before the begin offset.
        while (!serial_gt(j->x.pos[1].serial, begin.serial)) {
            omu_result_t result = journal_next(j, &begin);
            if (result != OMU_R_SUCCESS) return result;
        }
    }

    // The transaction's own header goes after its records; nothing that
    // points at the transaction reaches the disk before the sync.
    omu_result_t result = journal_seek(j, static_cast<omu_uint32_t>(j->x.pos[0].offset));
    if (result != OMU_R_SUCCESS) return result;
    result = journal_write_xhdr(
        j, static_cast<omu_uint32_t>(j->x.pos[1].offset - j->x.pos[0].offset - XHDR_SIZE),
        j->x.pos[0].serial, j->x.pos[1].serial);
    if (result != OMU_R_SUCCESS) return result;

    // From here the header and index in memory describe the journal as it
    // will be after the sync; the ones on disk are kept in j->pend.
    if (!journal_empty(j)) index_invalidate(j, j->x.pos[1].serial);
    j->header.begin = begin;
    j->header.end = j->x.pos[1];
    // The index entry points at the start of the transaction, since lookups walk forward from
    // there.
    index_add(j, &j->x.pos[0]);
    j->pend.n++;
    j->state = JOURNAL_STATE_WRITE;
    return OMU_R_SUCCESS;
}

omu_result_t dns_journal_sync(dns_journal_t *j) {
    REQUIRE(DNS_JOURNAL_VALID(j));
    REQUIRE(j->state == JOURNAL_STATE_WRITE);
    // With nothing pending no write or sync takes place, so calling this repeatedly costs nothing.
    if (j->pend.n == 0) return OMU_R_SUCCESS;

    // Durability order: the records and the transactions' own headers
    // reach the disk before anything that points at them. Only then are
    // the index and the file header written and synced, so that a power
    // cut at any point leaves a file header describing either the old or
    // the new set of transactions, each of them whole on disk.
    omu_result_t result = journal_fsync(j);
    if (result != OMU_R_SUCCESS) return result;
    // This is set before the first byte goes out, because even a write that fails halfway may have
    // altered the file, and the rollback must then restore the index and header.
    j->pend.header_written = true;
    result = index_to_disk(j);
    if (result == OMU_R_SUCCESS) result = journal_write_header(j);
    if (result == OMU_R_SUCCESS) result = journal_fsync(j);
    if (result != OMU_R_SUCCESS) return result;
    // The group ends only after both syncs. On an earlier return the saved state is kept for
    // dns_journal_rollback.
    j->pend.n = 0;
    j->pend.saved = false;
    j->pend.header_written = false;
    return OMU_R_SUCCESS;
}

omu_uint64_t dns_journal_synccount(void) {
    return synccount.load(std::memory_order_relaxed);
}

unsigned int dns_journal_pending(dns_journal_t *j) {
    REQUIRE(DNS_JOURNAL_VALID(j));
    return j->pend.n;
}

// Returns the journal to its state at the last sync, in memory and in the file, and drops an open
// transaction as well as written but unsynced ones. If nothing was saved since that sync, only the
// state is reset.
omu_result_t dns_journal_rollback(dns_journal_t *j) {
    REQUIRE(DNS_JOURNAL_VALID(j));
    REQUIRE(j->state == JOURNAL_STATE_WRITE || j->state == JOURNAL_STATE_TRANSACTION);
    j->state = JOURNAL_STATE_WRITE;
    if (!j->pend.saved) return OMU_R_SUCCESS;

    // Whatever a failed write left in the stream's buffer must never reach
    // the file, not even when the stream is closed.
    __fpurge(j->fp);
    clearerr(j->fp);
    j->header = j->pend.header;
    if (j->header.index_size > 0)
        std::memcpy(j->index, j->pend.index, size_t(j->header.index_size) * sizeof(journal_pos_t));
    j->pend.n = 0;
    j->pend.saved = false;
    omu_result_t result = OMU_R_SUCCESS;
    if (j->pend.header_written) {
        // The sync failed after it had begun rewriting the index and the
        // header: they go back to what the file held.
        result = index_to_disk(j);
        if (result == OMU_R_SUCCESS) result = journal_write_header(j);
        // The restored bytes must leave the stream's buffer before the file is truncated through
        // its descriptor, because the descriptor knows nothing of that buffer.
        if (result == OMU_R_SUCCESS) result = omu_stdio_flush(j->fp);
        j->pend.header_written = false;
    }
    // This comes after the header is restored, since journal_write can raise the known size but
    // never lowers it.
    j->filesize = j->pend.filesize;
    if (result == OMU_R_SUCCESS && ftruncate(fileno(j->fp), off_t(j->pend.filesize)) != 0) {
        jlog(OMU_LOG_ERROR, "%s: truncate: %s", j->filename, std::strerror(errno));
        result = OMU_R_UNEXPECTED;
    }
    if (result == OMU_R_SUCCESS) result = journal_fsync(j);
    if (result != OMU_R_SUCCESS) {
        jlog(OMU_LOG_ERROR, "%s: could not cut back the unsynced transactions: %s", j->filename,
             omu_result_totext(result));
        return OMU_R_UNEXPECTED;
    }
    j->offset = -1;
    return OMU_R_SUCCESS;
}

// Makes a single transaction durable, by dns_journal_commit_write and then dns_journal_sync. If
// the first step refuses, the transaction is still open.
omu_result_t dns_journal_commit(dns_journal_t *j) {
    REQUIRE(DNS_JOURNAL_VALID(j));
    // One transaction on its own is a group of one: its records, then
    // what points at them, each synced. Nothing of another group may be
    // pending, or this commit would make it durable too.
    REQUIRE(j->pend.n == 0);
    omu_result_t result = dns_journal_commit_write(j);
    if (result != OMU_R_SUCCESS) return result;
    result = dns_journal_sync(j);
    if (result != OMU_R_SUCCESS) {
        // The object goes back to the open transaction, so that the same
        // transaction can commit again. The index entries of the file stay
        // (each names a transaction start that the old header covers too,
        // or one past its end that lookups never reach); the bytes after
        // the old end are the caller's to cut (dns_journal_rollback).
        j->header = j->pend.header;
        if (j->header.index_size > 0)
            std::memcpy(j->index, j->pend.index,
                        size_t(j->header.index_size) * sizeof(journal_pos_t));
        // Setting the count back to zero meets the requirement at the top for another commit. The
        // saved group state is left in place, so a rollback remains possible as well.
        j->pend.n = 0;
        j->state = JOURNAL_STATE_TRANSACTION;
        return result;
    }
    return OMU_R_SUCCESS;
}

namespace {

// Deletions before additions, the SOA first in each half, then by type.
int ixfr_order(const void *av, const void *bv) {
    // qsort passes pointers to the array's elements, which are themselves tuple pointers, hence
    // the two levels.
    const dns_difftuple_t *a = *static_cast<const dns_difftuple_t *const *>(av);
    const dns_difftuple_t *b = *static_cast<const dns_difftuple_t *const *>(bv);
    auto kind = [](dns_diffop_t op) {
        switch (op) {
            case DNS_DIFFOP_DEL:
            case DNS_DIFFOP_DELRESIGN:
                return 1;
            case DNS_DIFFOP_ADD:
            case DNS_DIFFOP_ADDRESIGN:
                return 0;
            default:
                INSIST(0);
        }
        return 0;
    };
    // A deletion has kind 1 and an addition 0, so for a deletion `a` and an addition `b` this
    // gives -1 and the deletion sorts first. The SOA test below is reversed in the same way.
    int r = kind(b->op) - kind(a->op);
    if (r != 0) return r;
    r = (b->rdata.type == dns_rdatatype_soa) - (a->rdata.type == dns_rdatatype_soa);
    if (r != 0) return r;
    // Types are 16 bits wide, so the difference fits an int without overflow. Type 1 against type
    // 15 gives -14 and sorts first.
    return int(a->rdata.type) - int(b->rdata.type);
}

}  // namespace

omu_result_t dns_journal_sortdiff(dns_diff_t *diff) {
    return dns_diff_sort(diff, ixfr_order);
}

// Sorts, opens, writes and commits in one go. The sort puts the SOA deletion ahead of the SOA
// addition, as the serial bookkeeping in dns_journal_writediff needs. After a failure nothing is
// undone here; the caller has to call dns_journal_rollback before it starts another transaction.
omu_result_t dns_journal_write_transaction(dns_journal_t *j, dns_diff_t *diff) {
    omu_result_t result = dns_diff_sort(diff, ixfr_order);
    if (result != OMU_R_SUCCESS) return result;
    result = dns_journal_begin_transaction(j);
    if (result != OMU_R_SUCCESS) return result;
    result = dns_journal_writediff(j, diff);
    if (result != OMU_R_SUCCESS) return result;
    return dns_journal_commit(j);
}

// Builds a tuple from the SOA at the zone's origin in version `ver`, with the operation the caller
// names. The caller owns the tuple and must pass `*tp` as null. A missing node, record set or
// record is reported as an unexpected error.
omu_result_t dns_db_createsoatuple(dns_db_t *db, dns_dbversion_t *ver, omu_mem_t *mctx,
                                   dns_diffop_t op, dns_difftuple_t **tp) {
    dns_dbnode_t *node = nullptr;
    dns_rdataset_t rdataset;
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_name_t *zonename = dns_db_origin(db);

    omu_result_t result = dns_db_findnode(db, zonename, false, &node);
    if (result != OMU_R_SUCCESS) {
        UNEXPECTED_ERROR("missing SOA");
        return result;
    }
    dns_rdataset_init(&rdataset);
    result = dns_db_findrdataset(db, node, ver, dns_rdatatype_soa, 0, 0, &rdataset, nullptr);
    if (result == OMU_R_SUCCESS) {
        result = dns_rdataset_first(&rdataset);
        if (result == OMU_R_SUCCESS) {
            dns_rdataset_current(&rdataset, &rdata);
            // The tuple copies the name and the rdata, so the record set and the node can be
            // released right after this.
            result = dns_difftuple_create(mctx, op, zonename, rdataset.ttl, &rdata, tp);
        } else {
            UNEXPECTED_ERROR("missing SOA");
        }
        dns_rdataset_disassociate(&rdataset);
    } else {
        UNEXPECTED_ERROR("missing SOA");
    }
    dns_db_detachnode(db, &node);
    return result;
}
