// Root hints: the database of the root's name servers and their
// addresses, from a hints file or built in, and the comparison of the
// hints with what priming found at the root.
#pragma once

#include <dns/types.h>
#include <omu/mem.h>
#include <omu/result.h>

// A zone database at the root of class rdclass, loaded from filename, or
// without one from the built-in hints (class IN only). *target null on
// entry. Data beyond the root NS set and its servers' addresses is only
// warned about. Results: success, OMU_R_NOTFOUND (no file, not IN), the
// database's or the file load's failure (syntax errors are logged with
// file and line).
[[nodiscard]] omu_result_t dns_rootns_create(omu_mem_t *mctx, dns_rdataclass_t rdclass,
                                             const char *filename, dns_db_t **target);

// Logs ("general", "dns/hints") every difference between the root NS set
// and server addresses of hints and of db (the view's cache).
void dns_root_checkhints(dns_view_t *view, dns_db_t *hints, dns_db_t *db);
