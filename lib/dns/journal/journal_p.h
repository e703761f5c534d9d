// The journal object, the decoded forms of the file's header, index and
// transaction headers, and the operations the journal's files share:
// opening, the low-level I/O with its test seam, positions and the index.
#pragma once

#include <dns/compress.h>
#include <dns/journal.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/util.h>

#include <cstdint>
#include <cstdio>

inline constexpr uint32_t DNS_JOURNAL_MAGIC = OMU_MAGIC('J', 'O', 'U', 'R');
#define DNS_JOURNAL_VALID(j) OMU_MAGIC_VALID(j, DNS_JOURNAL_MAGIC)

namespace jnl {

// Sizes of the file's parts.
inline constexpr unsigned int HEADER_SIZE = 64;
inline constexpr unsigned int RAWPOS_SIZE = 8;
inline constexpr unsigned int XHDR_SIZE = 12;
inline constexpr unsigned int RRHDR_SIZE = 4;
inline constexpr unsigned int DEFAULT_INDEX_SIZE = 56;
// The format text: ";TARN LOG V9\n" and three NUL bytes.
extern const unsigned char FORMAT[16];

// While true, a transaction that leaves the serial unchanged is accepted.
inline constexpr bool tarn8_compat = true;

struct journal_pos_t {
    omu_uint32_t serial;  // serial at this boundary
    int64_t offset;       // file offset of the transaction's header (0: invalid)
};

struct journal_header_t {
    unsigned char format[16];
    journal_pos_t begin;  // serial before / offset of the oldest transaction
    journal_pos_t end;    // serial after / offset past the newest transaction
    omu_uint32_t index_size;
};

struct journal_xhdr_t {
    omu_uint32_t size;  // bytes of records following the 12-byte header
    omu_uint32_t serial0;
    omu_uint32_t serial1;
};

struct journal_rrhdr_t {
    omu_uint32_t size;  // owner length + 10 + rdata length
};

enum journal_state_t {
    JOURNAL_STATE_INVALID = 0,
    JOURNAL_STATE_READ = 1,
    JOURNAL_STATE_WRITE = 2,
    JOURNAL_STATE_TRANSACTION = 3,
};

// Serial arithmetic: a later than b / a at or after b (a difference of
// exactly 2^31 is neither).
inline bool serial_gt(omu_uint32_t a, omu_uint32_t b) {
    return static_cast<int32_t>(a - b) > 0;
}
inline bool serial_ge(omu_uint32_t a, omu_uint32_t b) {
    return static_cast<int32_t>(a - b) >= 0;
}

// Highest offset a file position may reach; offsets are 32 bits on disk.
// Tests lower it to exercise the refusal without writing 4 GiB.
extern int64_t max_offset;

// A test seam round every write and sync the journal code makes: when set,
// `before` is called first with the operation ('w' or 's'), the file name,
// the offset and the bytes (none for a sync); a failure it returns is the
// operation's result and nothing is done.
struct iohook {
    omu_result_t (*before)(void *arg, char op, const char *filename, int64_t offset,
                           const void *data, size_t n);
    void *arg;
};
extern iohook io_hook;

}  // namespace jnl

struct dns_journal {
    unsigned int magic;  // DNS_JOURNAL_MAGIC while valid
    omu_mem_t *mctx;     // not attached: the caller keeps it alive
    jnl::journal_state_t state;
    char *filename;  // our copy; the backup name after a fallback
    FILE *fp;
    int64_t offset;    // file position as we know it; -1 after opening
    int64_t filesize;  // size of the file: when opened, then as our writes extend it
    jnl::journal_header_t header;
    unsigned char *rawindex;  // index_size * 8 bytes
    jnl::journal_pos_t *index;
    struct {
        unsigned int n_soa;
        jnl::journal_pos_t pos[2];
    } x;  // the transaction being written
    // Transactions written since the last sync (a group commit): what the
    // file held before the first of them, so that a failed group can be
    // cut off again and the file left byte for byte as it was.
    struct {
        unsigned int n;                // transactions written, not yet synced
        bool saved;                    // header, index and size below are set
        bool header_written;           // the sync has begun writing index and header
        jnl::journal_header_t header;  // the header on disk
        jnl::journal_pos_t *index;     // its index (index_size entries; lazily made)
        int64_t filesize;              // the file's size before the group
    } pend;
    struct {
        jnl::journal_pos_t bpos;
        jnl::journal_pos_t epos;
        omu_uint32_t current_serial;
        omu_buffer_t source;
        omu_buffer_t target;
        dns_decompress_t dctx;
        dns_name_t name;
        dns_rdata_t rdata;
        omu_uint32_t ttl;
        omu_uint32_t xsize;
        omu_uint32_t xpos;
        unsigned int xsoa;  // SOAs read so far in the current transaction
        int64_t xend;  // file offset where the current transaction's records end
        omu_result_t result;
    } it;
};

namespace jnl {

void header_decode(const unsigned char raw[HEADER_SIZE], journal_header_t *h);
void header_encode(const journal_header_t *h, unsigned char raw[HEADER_SIZE]);
omu_uint32_t decode_uint32(const unsigned char *p);
void encode_uint32(omu_uint32_t v, unsigned char *p);

// The end of the index: where an empty journal's first transaction goes.
inline int64_t index_end(const dns_journal_t *j) {
    return HEADER_SIZE + int64_t(RAWPOS_SIZE) * j->header.index_size;
}
inline bool journal_empty(const dns_journal_t *j) {
    return j->header.begin.offset == j->header.end.offset;
}

omu_result_t journal_open(omu_mem_t *mctx, const char *filename, bool write, bool create,
                          dns_journal_t **journalp);
omu_result_t journal_file_create(omu_mem_t *mctx, const char *filename);
// The backup (".jbk") or temporary (".jnw") name of a journal.
omu_result_t journal_altname(const char *filename, const char *suffix, char *buf, size_t size);

omu_result_t journal_seek(dns_journal_t *j, omu_uint32_t offset);
omu_result_t journal_read(dns_journal_t *j, void *mem, size_t nbytes);
omu_result_t journal_write(dns_journal_t *j, const void *mem, size_t nbytes);
omu_result_t journal_fsync(dns_journal_t *j);
omu_result_t journal_read_xhdr(dns_journal_t *j, journal_xhdr_t *xhdr);
omu_result_t journal_write_xhdr(dns_journal_t *j, omu_uint32_t size, omu_uint32_t serial0,
                                omu_uint32_t serial1);
omu_result_t journal_read_rrhdr(dns_journal_t *j, journal_rrhdr_t *rrhdr);
omu_result_t journal_write_header(dns_journal_t *j);

omu_result_t journal_next(dns_journal_t *j, journal_pos_t *pos);
omu_result_t journal_find(dns_journal_t *j, omu_uint32_t serial, journal_pos_t *pos);
void index_find(dns_journal_t *j, omu_uint32_t serial, journal_pos_t *best_guess);
void index_add(dns_journal_t *j, const journal_pos_t *pos);
void index_invalidate(dns_journal_t *j, omu_uint32_t serial);
omu_result_t index_to_disk(dns_journal_t *j);

// Logging to "general" / "dns/journal".
void jlog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace jnl
