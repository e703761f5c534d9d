// The result-text registry: each library registers the texts of its class
// of result codes; lookups translate through the class's catalogue.
#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/list.h>
#include <omu/msgcat.h>
#include <omu/mutex.h>
#include <omu/result.h>
#include <omu/thread.h>

#include <cstdlib>

namespace {

// Each record maps the code range base to last onto an array of default texts and a message set in
// a catalogue. Registration appends records to one list, and a lookup walks it in that order, so
// if two records cover a code the earlier one wins. Both public functions first run the one-time
// setup, which creates the lock and the list and registers the library's own texts. Records are
// never removed, and the text arrays are kept by pointer, so they must outlive every lookup.
struct resulttable {
    unsigned int base;
    unsigned int last;
    const char **text;
    omu_msgcat_t *msgcat;
    int set;
    OMU_LINK(resulttable) link;
};

// Position is meaning: the index is the result code less the class base, so a new text must go at
// the place of its code. Offset 22, for example, gives "shutting down".
const char *base_text[OMU_R_NRESULTS] = {
    "success",                          // 0
    "out of memory",                    // 1
    "timed out",                        // 2
    "no available threads",             // 3
    "address not available",            // 4
    "address in use",                   // 5
    "permission denied",                // 6
    "no pending connections",           // 7
    "network unreachable",              // 8
    "host unreachable",                 // 9
    "network down",                     // 10
    "host down",                        // 11
    "connection refused",               // 12
    "not enough free resources",        // 13
    "end of file",                      // 14
    "socket already bound",             // 15
    "reload",                           // 16
    "lock busy",                        // 17
    "already exists",                   // 18
    "ran out of space",                 // 19
    "operation canceled",               // 20
    "socket is not bound",              // 21
    "shutting down",                    // 22
    "not found",                        // 23
    "unexpected end of input",          // 24
    "failure",                          // 25
    "I/O error",                        // 26
    "not implemented",                  // 27
    "unbalanced parentheses",           // 28
    "no more",                          // 29
    "invalid file",                     // 30
    "bad base64 encoding",              // 31
    "unexpected token",                 // 32
    "quota reached",                    // 33
    "unexpected error",                 // 34
    "already running",                  // 35
    "ignore",                           // 36
    "address mask not contiguous",      // 37
    "file not found",                   // 38
    "file already exists",              // 39
    "socket is not connected",          // 40
    "out of range",                     // 41
    "out of entropy",                   // 42
    "invalid use of multicast address", // 43
    "not a file",                       // 44
    "not a directory",                  // 45
    "queue is full",                    // 46
    "address family mismatch",          // 47
    "address family not supported",     // 48
    "bad hex encoding",                 // 49
    "too many open files",              // 50
    "not blocking",                     // 51
    "unbalanced quotes",                // 52
    "operation in progress",            // 53
    "connection reset",                 // 54
    "soft quota reached",               // 55
    "not a valid number",               // 56
    "disabled",                         // 57
    "max size",                         // 58
    "invalid address format",           // 59
    "bad base32 encoding",              // 60
};

// Guards the list. It is usable only after initialize_action has run.
omu_mutex_t lock;
OMU_LIST(resulttable) tables;
omu_once_t once = OMU_ONCE_INIT;

omu_result_t register_table(unsigned int base, unsigned int nresults, const char **text,
                            omu_msgcat_t *msgcat, int set) {
    // Bases sit on class boundaries and a table holds at most one class, so tables with different
    // bases cannot overlap.
    REQUIRE(base % OMU_RESULTCLASS_SIZE == 0);
    REQUIRE(nresults <= OMU_RESULTCLASS_SIZE);
    REQUIRE(text != nullptr);

    // Records live for the whole process and never reach a memory context.
    auto *table = static_cast<resulttable *>(malloc(sizeof(resulttable)));
    if (table == nullptr) return OMU_R_NOMEMORY;
    table->base = base;
    // The bound is inclusive: base 0 with 61 texts gives last 60. With 0 texts and base 0 it wraps
    // to the largest unsigned value, which is why the lookup also compares last + 1 with base.
    table->last = base + nresults - 1;
    table->text = text;
    table->msgcat = msgcat;
    table->set = set;
    OMU_LINK_INIT(table, link);

    // The record is complete before it is linked, so a lookup never meets a half-filled one.
    LOCK(&lock);
    OMU_LIST_APPEND(tables, table, link);
    UNLOCK(&lock);
    return OMU_R_SUCCESS;
}

void initialize_action() {
    RUNTIME_CHECK(omu_mutex_init(&lock) == OMU_R_SUCCESS);
    OMU_LIST_INIT(tables);
    // Calls register_table directly, because omu_result_register would run initialize again from
    // inside the once action.
    omu_result_t result =
        register_table(OMU_RESULTCLASS_OMU, OMU_R_NRESULTS, base_text, omu_msgcat, OMU_MSGSET_RESULT);
    // Failure is reported but not fatal: the list stays usable, and lookups of these codes end in
    // the fallback text.
    if (result != OMU_R_SUCCESS)
        UNEXPECTED_ERROR("register_table() %s: %u",
                         omu_msgcat_get(omu_msgcat, OMU_MSGSET_GENERAL, OMU_MSG_FAILED, "failed"),
                         result);
}

void initialize() {
    // Comes before the once, since the action passes omu_msgcat on to the new record.
    omu_lib_initmsgcat();
    RUNTIME_CHECK(omu_once_do(&once, initialize_action) == OMU_R_SUCCESS);
}

}  // namespace

const char *omu_result_totext(omu_result_t result) {
    initialize();

    const char *text = nullptr;
    LOCK(&lock);
    for (resulttable *t = OMU_LIST_HEAD(tables); t != nullptr; t = OMU_LIST_NEXT(t, link)) {
        // A record of 0 texts has last = base - 1 and holds nothing.
        if (t->base <= result && t->last >= result && t->last + 1 != t->base) {
            // Catalogue messages are numbered from 1 while the array starts at 0. Code base + 2
            // looks up message 3, with text[2] as the default.
            int index = int(result - t->base);
            text = omu_msgcat_get(t->msgcat, t->set, index + 1, t->text[index]);
            break;
        }
    }
    // Reached when no record covers the code, so the caller gets a printable text for an unknown
    // code too.
    if (text == nullptr)
        text = omu_msgcat_get(omu_msgcat, OMU_MSGSET_RESULTUNAVAIL, OMU_MSG_RESULTUNAVAIL,
                              "(result code text not available)");
    UNLOCK(&lock);
    return text;
}

omu_result_t omu_result_register(unsigned int base, unsigned int nresults, const char **text,
                                 omu_msgcat_t *msgcat, int set) {
    // Guarantees that the lock and list exist and that the library's own table has had its turn
    // before the caller's is appended.
    initialize();
    return register_table(base, nresults, text, msgcat, set);
}
