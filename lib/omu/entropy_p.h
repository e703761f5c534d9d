// The insides of the entropy object and its sources, and the operations the
// pool code (entropy.cc) and the operating-system sources (unix/entropy.cc)
// share. Tests include it to reach the accounting directly.
#pragma once

#include <omu/entropy.h>
#include <omu/keyboard.h>
#include <omu/list.h>
#include <omu/mutex.h>
#include <omu/util.h>

#define ENTROPY_MAGIC OMU_MAGIC('E', 'n', 't', 'e')
#define SOURCE_MAGIC OMU_MAGIC('E', 'n', 't', 's')
#define VALID_ENTROPY(e) OMU_MAGIC_VALID(e, ENTROPY_MAGIC)
#define VALID_SOURCE(s) OMU_MAGIC_VALID(s, SOURCE_MAGIC)

#define RND_POOLWORDS 128u  // pool words of 32 bits
#define RND_POOLBYTES (RND_POOLWORDS * 4u)
#define RND_POOLBITS (RND_POOLWORDS * 32u)
#define RND_ENTROPY_THRESHOLD 80u  // bits before the pool counts as seeded
#define RND_EVENTQSIZE 32u         // samples per queue
#define RND_READ_MAX 128u          // bytes read from a source at once

// Source kinds (`type`).
#define ENTROPY_SOURCETYPE_SAMPLE 1u
#define ENTROPY_SOURCETYPE_FILE 2u
#define ENTROPY_SOURCETYPE_CALLBACK 3u
#define ENTROPY_SOURCETYPE_USOCKET 4u

// How long a daemon that took a request may take to start its reply: the
// count byte is polled every millisecond this many times before the poll
// gives up for this fill (the request stays in flight and its reply is
// picked up by the next one). Without a bound, a daemon that accepts a
// request and never answers would hold the caller, and the entropy lock
// with it, for ever.
#define ENTROPY_USOCKET_REPLY_RETRIES 1000u

typedef struct {
    uint32_t last_time;    // the previous sample
    uint32_t last_delta;   // its first difference
    uint32_t last_delta2;  // its second difference
    uint32_t nsamples;     // samples queued, 0 to 32
    uint32_t *samples;     // 32 samples (usually time stamps)
    uint32_t *extra;       // 32 companion values (such as the key pressed)
} sample_queue_t;

typedef struct {
    sample_queue_t samplequeue;  // filled by the caller
} omu_entropysamplesource_t;

typedef struct {
    int handle;  // the open descriptor, -1 once the source has failed
} omu_entropyfilesource_t;

typedef struct {
    omu_boolean_t start_called;    // start ran and stop is owed
    omu_entropystart_t startfunc;  // may be null
    omu_entropyget_t getfunc;      // required
    omu_entropystop_t stopfunc;    // may be null
    void *arg;                     // passed back to the three functions
    sample_queue_t samplequeue;
} omu_cbsource_t;

typedef enum {
    omu_usocketsource_disconnected = 0,  // closed after a failure
    omu_usocketsource_connecting = 1,    // the connect is in progress
    omu_usocketsource_connected = 2,     // idle: the next request may be sent
    omu_usocketsource_ndesired = 3,      // the command byte went, the count not yet
    omu_usocketsource_wrote = 4,         // request sent, reply count awaited
    omu_usocketsource_reading = 5,       // `sz_to_recv` reply bytes outstanding
} omu_usocketsource_status_t;

typedef struct {
    int handle;                         // the socket, -1 once failed
    omu_usocketsource_status_t status;  // the exchange's state
    unsigned int sz_to_recv;            // reply bytes still to be read
} omu_entropyusocketsource_t;

struct omu_entropysource {
    uint32_t magic;      // SOURCE_MAGIC
    unsigned int type;   // ENTROPY_SOURCETYPE_*
    omu_entropy_t *ent;  // the owner (not a counted reference)
    uint32_t total;      // 0; not maintained
    OMU_LINK(omu_entropysource_t) link;
    char name[32];                // zero-filled; not used
    omu_boolean_t bad;            // failed (descriptor closed): skipped from now on
    omu_boolean_t warn_keyboard;  // keyboard start prints the warning
    omu_keyboard_t kbd;           // keyboard source's terminal
    union {
        omu_entropysamplesource_t sample;
        omu_entropyfilesource_t file;
        omu_cbsource_t callback;
        omu_entropyusocketsource_t usocket;
    } sources;
};

typedef struct omu_entropypool {
    uint32_t cursor;   // index of the word the next mixed word lands in
    uint32_t entropy;  // estimated bits of real entropy, 0 to 4096
    uint32_t pseudo;   // bits handed out without backing, 0 to 32768
    uint32_t rotate;   // left rotation of incoming words, 0 to 31
    uint32_t pool[RND_POOLWORDS];
} omu_entropypool_t;

struct omu_entropy {
    uint32_t magic;        // ENTROPY_MAGIC; zeroed when freed
    omu_mem_t *mctx;       // allocated from and referenced
    omu_mutex_t lock;      // guards every field below
    unsigned int refcnt;   // users' references (sources hold none)
    uint32_t initialized;  // bits gathered since creation, counted below 80
    uint32_t initcount;    // reseeds so far
    omu_entropypool_t pool;
    unsigned int nsources;
    omu_entropysource_t *nextsource;        // where the next rotating poll starts
    OMU_LIST(omu_entropysource_t) sources;  // in order of creation
};

// Pool operations (entropy.cc); the caller holds the lock.
void omu__entropypool_adddata(omu_entropy_t *ent, const void *p, unsigned int len,
                              uint32_t entropy);
void omu__entropy_addsourcelocked(omu_entropy_t *ent, omu_entropysource_t *source);
// fillpool: polls the sources for `desired` bits (0: a top-up).
void omu__entropy_fillpool(omu_entropy_t *ent, unsigned int desired, omu_boolean_t blocking);
// Turns a queue into pool input; returns the estimated bits.
unsigned int omu__entropy_crunchsamples(omu_entropy_t *ent, sample_queue_t *sq);
omu_result_t omu__entropy_addsample(sample_queue_t *sq, uint32_t sample, uint32_t extra);
void omu__entropy_reseed(omu_entropy_t *ent);

// Operating-system sources (unix/entropy.cc); the caller holds the lock.
// Each returns the bits gathered.
unsigned int omu__entropy_getfromfilesource(omu_entropysource_t *source, uint32_t desired);
unsigned int omu__entropy_getfromusocketsource(omu_entropysource_t *source, uint32_t desired);
// Waits without a time limit for a descriptor of a source to be ready: the
// number ready, or -1 with nothing to watch or when the wait fails.
int omu__entropy_waitforsources(omu_entropy_t *ent);
// Closes a file or socket source's descriptor unless it is bad.
void omu__entropy_closesource(omu_entropysource_t *source);

// The keyboard source's callbacks (unix/entropy.cc).
omu_result_t omu__entropy_kbdstart(omu_entropysource_t *source, void *arg, omu_boolean_t blocking);
omu_result_t omu__entropy_kbdget(omu_entropysource_t *source, void *arg, omu_boolean_t blocking);
void omu__entropy_kbdstop(omu_entropysource_t *source, void *arg);
