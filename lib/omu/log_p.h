// The insides of logging contexts, configurations, channels, routing
// entries and remembered messages, shared by the log code and its tests.
#pragma once

#include <omu/list.h>
#include <omu/log.h>
#include <omu/mutex.h>
#include <omu/time.h>
#include <omu/util.h>

#include <atomic>

#define LCTX_MAGIC OMU_MAGIC('L', 'c', 't', 'x')
#define LCFG_MAGIC OMU_MAGIC('L', 'c', 'f', 'g')
#define VALID_CONTEXT(lctx) OMU_MAGIC_VALID(lctx, LCTX_MAGIC)
#define VALID_CONFIG(lcfg) OMU_MAGIC_VALID(lcfg, LCFG_MAGIC)

// One routing entry of a category.
typedef struct omu_logchannellist omu_logchannellist_t;
struct omu_logchannellist {
    const omu_logmodule_t *module;        // null: every module
    omu_logchannel_t *channel;            // where the messages go
    OMU_LINK(omu_logchannellist_t) link;  // in the category's list
};

// A remembered message; record and text are one allocation.
typedef struct omu_logmessage omu_logmessage_t;
struct omu_logmessage {
    char *text;                       // just past the record
    omu_time_t time;                  // when it was written
    OMU_LINK(omu_logmessage_t) link;  // in the context's list
};

struct omu_logchannel {
    char *name;                        // the channel's own copy
    unsigned int type;                 // OMU_LOG_TO*
    int level;                         // highest level passed; 0 dynamic
    unsigned int flags;                // OMU_LOG_PRINT* and others
    omu_logdestination_t destination;  // by type
    OMU_LINK(omu_logchannel_t) link;   // in the configuration's list
};

typedef OMU_LIST(omu_logchannellist_t) omu_logchannellistlist_t;

struct omu_logconfig {
    uint32_t magic;                          // LCFG_MAGIC
    omu_log_t *lctx;                         // the context it belongs to
    OMU_LIST(omu_logchannel_t) channels;     // newest first
    omu_logchannellistlist_t *channellists;  // by category id
    unsigned int channellist_count;          // entries of channellists
    unsigned int duplicate_interval;         // seconds
    int highest_level;                       // of any routed channel
    char *tag;                               // own copy, or null
    omu_boolean_t dynamic;                   // a dynamic channel is routed
};

// The arrays one context has registered, kept in the context's own memory.
// Nothing is written into the arrays but the ids of their records, and a
// record keeps the id it got the first time any context registered its
// array, so one process may hold several contexts over the same arrays.
typedef struct omu_logtables {
    void **arrays;          // registered arrays in registration order
    unsigned int count;     // arrays held
    unsigned int capacity;  // room in `arrays`
} omu_logtables_t;

struct omu_log {
    uint32_t magic;                            // LCTX_MAGIC
    omu_mem_t *mctx;                           // not attached
    omu_logtables_t categories;                // category arrays registered here
    unsigned int category_count;               // one past the highest category id held
    omu_logtables_t modules;                   // module arrays registered here
    unsigned int module_count;                 // one past the highest module id held
    std::atomic<int> debug_level;              // read without the lock
    omu_mutex_t lock;                          // the write path's lock
    std::atomic<omu_logconfig_t *> logconfig;  // in use; read unlocked
    char buffer[OMU_LOG_BUFFERSIZE];           // the text being written
    OMU_LIST(omu_logmessage_t) messages;       // remembered, oldest first
};
