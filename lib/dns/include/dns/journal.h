// The journal: the file of a zone's changes, one transaction per step from
// one SOA serial to the next. Opening and creating journal files, writing
// transactions, reading them record by record, rolling a database forward,
// printing, recording the difference of two database versions, and
// compacting a journal to a target size.
#pragma once

#include <dns/diff.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/types.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/types.h>

#include <cstdio>

// An open journal file: its decoded header and index, the transaction
// being written and the reading iterator. Not locked: one caller at a time.
typedef struct dns_journal dns_journal_t;

// Roll-forward option: deletions become DNS_DIFFOP_DELRESIGN and additions
// DNS_DIFFOP_ADDRESIGN, so that re-signing times are recomputed.
inline constexpr unsigned int DNS_JOURNALOPT_RESIGN = 0x00000001;

// ---- Opening and closing ----

// Opens `filename` (for reading and writing, created when missing, when
// `write`; else read-only, falling back to the ".jbk" backup name when the
// file is missing). *journalp must be null.
// Results: success, OMU_R_NOTFOUND (read-only, neither file exists),
// OMU_R_NOSPACE (backup name too long), OMU_R_NOMORE (file shorter than its
// header or index), OMU_R_UNEXPECTED (open failure, format not recognised,
// a header that contradicts the file's size), OMU_R_NOMEMORY.
[[nodiscard]] omu_result_t dns_journal_open(omu_mem_t *mctx, const char *filename,
                                            omu_boolean_t write, dns_journal_t **journalp);
// Closes the file (flushing nothing: commits are durable already), frees
// the object and clears *journalp. An open transaction is abandoned, and
// so are transactions written but not synced (their bytes stay past the
// end the file's header names; dns_journal_rollback cuts them off).
void dns_journal_destroy(dns_journal_t **journalp);

// The serial before the oldest and after the newest transaction; both 0
// for a new, empty journal.
omu_uint32_t dns_journal_first_serial(dns_journal_t *j);
omu_uint32_t dns_journal_last_serial(dns_journal_t *j);

// ---- Transactions ----

// Starts a transaction after the newest one (journal open for writing).
// Results: success, or a seek/write failure (OMU_R_UNEXPECTED).
[[nodiscard]] omu_result_t dns_journal_begin_transaction(dns_journal_t *j);
// Appends the tuples of diff, which the caller gives in journal order
// (old SOA, deletions, new SOA, additions), to the open transaction.
// Results: success, OMU_R_NOMEMORY, OMU_R_RANGE (the journal would grow
// past 4 GiB), a write failure.
[[nodiscard]] omu_result_t dns_journal_writediff(dns_journal_t *j, dns_diff_t *diff);
// Makes the open transaction part of the journal, durably.
// Results: success; OMU_R_UNEXPECTED (not exactly two SOAs, the serial
// would decrease, the transaction does not continue the journal, or an
// I/O failure); OMU_R_NOMORE (the journal's start cannot be moved past a
// wrapped serial); OMU_R_RANGE (an offset would not fit in 32 bits). After
// a failure the transaction is still open (it may commit again) and the
// file's header is the old one, but the bytes written after its end stay
// until dns_journal_rollback cuts them off; or the caller destroys the
// journal object. Nothing may be pending from dns_journal_commit_write.
[[nodiscard]] omu_result_t dns_journal_commit(dns_journal_t *j);
// Sorts diff into journal order, the order dns_journal_write_transaction
// writes it in. Results: success, OMU_R_NOMEMORY.
[[nodiscard]] omu_result_t dns_journal_sortdiff(dns_diff_t *diff);
// A group commit, for several transactions that need only one sync:
// dns_journal_commit_write makes the open transaction the newest of the
// journal as this object sees it (the next begins after it) and writes
// it, but syncs nothing and leaves the file's header as it was. Results:
// those of dns_journal_commit. After a failure the caller rolls back.
[[nodiscard]] omu_result_t dns_journal_commit_write(dns_journal_t *j);
// Makes every transaction written since the last sync part of the
// journal, durably: their records are synced, then the index and the
// file's header, then synced again (two syncs, however many
// transactions). Success with nothing written does nothing. Results:
// success, OMU_R_UNEXPECTED (an I/O failure: the caller rolls back).
[[nodiscard]] omu_result_t dns_journal_sync(dns_journal_t *j);
// Drops every transaction written since the last sync, an open one too:
// the file is cut back to its size before the first of them and its
// index and header are what they were, so that the file is byte for byte
// what the last sync left; later transactions work as before. Results:
// success, OMU_R_UNEXPECTED (the file could not be restored; logged: the
// caller destroys the object).
[[nodiscard]] omu_result_t dns_journal_rollback(dns_journal_t *j);
// How many transactions are written and not yet synced.
unsigned int dns_journal_pending(dns_journal_t *j);
// How many syncs of journal files this process has made, of every journal
// (each commit or group sync makes two): what shows that a group shared
// its syncs, without tracing the process.
omu_uint64_t dns_journal_synccount(void);
// Sorts diff into journal order, then begins, writes and commits it.
// Results: those of the three steps.
[[nodiscard]] omu_result_t dns_journal_write_transaction(dns_journal_t *j, dns_diff_t *diff);

// A tuple with operation op for the SOA at the origin of version ver of db,
// allocated from mctx, in *tp (null before). Results: success, the lookup's
// failure ("missing SOA" reported), OMU_R_NOMEMORY.
[[nodiscard]] omu_result_t dns_db_createsoatuple(dns_db_t *db, dns_dbversion_t *ver,
                                                 omu_mem_t *mctx, dns_diffop_t op,
                                                 dns_difftuple_t **tp);

// ---- Reading ----

// Sets the reading range to the transaction boundaries of the two serials.
// Results: success, OMU_R_RANGE (a serial outside the journal),
// OMU_R_NOTFOUND (a serial inside a transaction), OMU_R_UNEXPECTED (the
// file is damaged), a read failure.
[[nodiscard]] omu_result_t dns_journal_iter_init(dns_journal_t *j, omu_uint32_t begin_serial,
                                                 omu_uint32_t end_serial);
// To the range's first record / the next record. Results: success,
// OMU_R_NOMORE (end of the range), OMU_R_UNEXPECTED or DNS_R_FORMERR (a
// damaged journal; logged), a read or decoding failure.
[[nodiscard]] omu_result_t dns_journal_first_rr(dns_journal_t *j);
[[nodiscard]] omu_result_t dns_journal_next_rr(dns_journal_t *j);
// The current record (the last read must have succeeded). *name receives
// the iterator's own name; name and rdata stay valid until the next read.
void dns_journal_current_rr(dns_journal_t *j, dns_name_t **name, omu_uint32_t *ttl,
                            dns_rdata_t **rdata);

// Opens `filename` read-only and applies every transaction from db's
// current serial on to a new version of db, committed only when all of it
// applied. resign becomes the difference lists' resign value.
// Results: success, DNS_R_NOJOURNAL (no file), DNS_R_UPTODATE (nothing to
// apply), OMU_R_RANGE / OMU_R_NOTFOUND (db's serial is not a boundary of
// the journal), DNS_R_BADCLASS (a record of another class), a damaged
// journal's or the database's failure.
[[nodiscard]] omu_result_t dns_journal_rollforward2(omu_mem_t *mctx, dns_db_t *db,
                                                    unsigned int options, omu_uint32_t resign,
                                                    const char *filename);
// The same with resign 0; options must not hold DNS_JOURNALOPT_RESIGN.
[[nodiscard]] omu_result_t dns_journal_rollforward(omu_mem_t *mctx, dns_db_t *db,
                                                   unsigned int options, const char *filename);
// Prints every record of the journal as "del ..." / "add ..." lines.
// Results: success, DNS_R_NOJOURNAL, an open, read or print failure.
[[nodiscard]] omu_result_t dns_journal_print(omu_mem_t *mctx, const char *filename, FILE *file);

// ---- Differencing ----

// Writes the changes that turn version dbverb of dbb (old) into version
// dbvera of dba (new) to the journal file as one transaction.
// Results: success (also "no changes": nothing written), DNS_R_BADZONE
// (records changed but the SOA did not: nothing is written, since such a
// transaction could not be served as an incremental transfer), the
// journal's, iterators' and databases' failures.
[[nodiscard]] omu_result_t dns_db_diff(omu_mem_t *mctx, dns_db_t *dba, dns_dbversion_t *dbvera,
                                       dns_db_t *dbb, dns_dbversion_t *dbverb,
                                       const char *journal_filename);

// ---- Compaction ----

// Drops the oldest transactions so that the journal comes near
// target_size bytes, keeping every transaction from `serial` on.
// Results: success (also when nothing had to be done), OMU_R_RANGE
// (`serial` outside the journal), OMU_R_NOTFOUND (neither journal nor
// backup exists), OMU_R_NOSPACE (a derived name is too long),
// OMU_R_FAILURE (the final renames failed), and the failures of opening,
// reading and writing.
[[nodiscard]] omu_result_t dns_journal_compact(omu_mem_t *mctx, const char *filename,
                                               omu_uint32_t serial, omu_uint32_t target_size);
