// Storage and start-up defaults of the process-wide settings.
#include <omu/time.h>

#include <tarnsrv/globals.h>

omu_mem_t *ns_g_mctx = nullptr;
unsigned int ns_g_cpus = 0;
unsigned int ns_g_cpus_detected = 1;
omu_taskmgr_t *ns_g_taskmgr = nullptr;
omu_timermgr_t *ns_g_timermgr = nullptr;
omu_socketmgr_t *ns_g_socketmgr = nullptr;
dns_dispatchmgr_t *ns_g_dispatchmgr = nullptr;
omu_entropy_t *ns_g_entropy = nullptr;
omu_entropy_t *ns_g_fallbackentropy = nullptr;
cfg_parser_t *ns_g_parser = nullptr;
cfg_obj_t *ns_g_config = nullptr;
const cfg_obj_t *ns_g_defaults = nullptr;
const char *ns_g_version = "1.0.0";
const char *ns_g_configargs = "default build";
omu_uint16_t ns_g_port = 0;
omu_uint16_t skiffd_g_listenport = 0;
ns_server_t *ns_g_server = nullptr;
bool ns_g_skiffdonly = false;
omu_log_t *ns_g_lctx = nullptr;
omu_logcategory_t *ns_g_categories = nullptr;
omu_logmodule_t *ns_g_modules = nullptr;
unsigned int ns_g_debuglevel = 0;
const char *ns_g_conffile = "/usr/local/etc/tarnsrv.conf";
const char *ns_g_keyfile = "/usr/local/etc/tarnctl.key";
const char *skiffd_g_conffile = "/usr/local/etc/skiffd.conf";
const char *skiffd_g_resolvconffile = "/etc/resolv.conf";
bool ns_g_conffileset = false;
bool skiffd_g_useresolvconf = false;
omu_uint16_t ns_g_udpsize = 4096;
omu_uint64_t ns_g_initstacksize = 0;
omu_uint64_t ns_g_initdatasize = 0;
omu_uint64_t ns_g_initcoresize = 0;
omu_uint64_t ns_g_initopenfiles = 0;
const char *ns_g_chrootdir = nullptr;
bool ns_g_foreground = false;
bool ns_g_logstderr = false;
const char *ns_g_defaultsessionkeyfile = "/var/run/tarnsrv/session.key";
const char *ns_g_defaultpidfile = "/var/run/tarnsrv/tarnsrv.pid";
const char *skiffd_g_defaultpidfile = "/var/run/skiffd/skiffd.pid";
const char *ns_g_username = nullptr;
const char *ns_g_engine = nullptr;
unsigned int ns_g_listen = 3;
bool ns_g_memstatistics = false;
bool ns_g_clienttest = false;
bool ns_g_nosoa = false;
omu_time_t ns_g_boottime{};
bool ns_smf_got_instance = false;
bool ns_smf_chroot = false;
bool ns_smf_want_disable = false;
