// Process-wide settings of the daemon. The command line sets them at start,
// the configuration load updates some, and everything else only reads them.
#pragma once

#include <dns/types.h>
#include <omu/types.h>
#include <omu/time.h>
#include <dns/dispatch.h>
#include <omu/entropy.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/socket.h>
#include <omu/task.h>
#include <omu/timer.h>
#include <omucfg/cfg.h>

#include <tarnsrv/types.h>

extern omu_mem_t *ns_g_mctx;              // "main"
extern unsigned int ns_g_cpus;            // worker threads; 0 = CPUs found
extern unsigned int ns_g_cpus_detected;   // CPUs found at start-up
extern omu_taskmgr_t *ns_g_taskmgr;
extern omu_timermgr_t *ns_g_timermgr;
extern omu_socketmgr_t *ns_g_socketmgr;
extern dns_dispatchmgr_t *ns_g_dispatchmgr;  // made by the server's start event
extern omu_entropy_t *ns_g_entropy;
extern omu_entropy_t *ns_g_fallbackentropy;  // "/dev/random", opened before chroot
extern cfg_parser_t *ns_g_parser;         // holds the built-in default configuration
extern cfg_obj_t *ns_g_config;            // the parsed built-in configuration
extern const cfg_obj_t *ns_g_defaults;    // its "options" map
extern const char *ns_g_version;
extern const char *ns_g_configargs;
extern omu_uint16_t ns_g_port;            // -p; 0 = the "port" option
extern omu_uint16_t skiffd_g_listenport;  // -P; 0 = the lightweight resolver's default
extern ns_server_t *ns_g_server;
extern bool ns_g_skiffdonly;
extern omu_log_t *ns_g_lctx;
extern omu_logcategory_t *ns_g_categories;
extern omu_logmodule_t *ns_g_modules;
extern unsigned int ns_g_debuglevel;
extern const char *ns_g_conffile;
extern const char *ns_g_keyfile;
extern const char *skiffd_g_conffile;
extern const char *skiffd_g_resolvconffile;
extern bool ns_g_conffileset;
extern bool skiffd_g_useresolvconf;
extern omu_uint16_t ns_g_udpsize;
extern omu_uint64_t ns_g_initstacksize;
extern omu_uint64_t ns_g_initdatasize;
extern omu_uint64_t ns_g_initcoresize;
extern omu_uint64_t ns_g_initopenfiles;
extern const char *ns_g_chrootdir;
extern bool ns_g_foreground;
extern bool ns_g_logstderr;
extern const char *ns_g_defaultsessionkeyfile;
extern const char *ns_g_defaultpidfile;
extern const char *skiffd_g_defaultpidfile;
extern const char *ns_g_username;
extern const char *ns_g_engine;
extern unsigned int ns_g_listen;          // TCP listen queue
extern bool ns_g_memstatistics;
extern bool ns_g_clienttest;              // -T clienttest
extern bool ns_g_nosoa;                   // -T nosoa
extern omu_time_t ns_g_boottime;
extern bool ns_smf_got_instance;
extern bool ns_smf_chroot;
extern bool ns_smf_want_disable;
