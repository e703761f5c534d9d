// The operating-system layer: syslog, detaching with a start-up pipe, the
// null device, change of root, the run-as user and the switch to it (which
// keeps the right to bind ports below 1024), safe creation of files for
// writing, the pid file, the host name and the time zone.
#pragma once

#include <omu/buffer.h>
#include <omu/result.h>
#include <omu/types.h>

#include <cstdio>
#include <sys/types.h>

// Opens syslog as the last component of `progname` (LOG_PID|LOG_NDELAY,
// facility daemon) and ignores SIGXFSZ.
void ns_os_init(const char *progname);

// Forks; the parent waits on the start-up pipe and exits 0 when the child
// reports success (ns_os_started), 1 otherwise. Returns in the child only,
// in a new session with 0, 1 and 2 on the null device when it is open.
void ns_os_daemonize(void);

// Tells the waiting parent that start-up succeeded; nothing when the
// process did not detach or already did so.
void ns_os_started(void);

void ns_os_opendevnull(void);
void ns_os_closedevnull(void);

// Changes root to `root` (null: nothing) and the directory to "/".
void ns_os_chroot(const char *root);

// Looks the run-as user up by name, or by id for a name of digits only
// (null: nothing); as root, sets the supplementary groups. Fatal when the
// user is unknown.
void ns_os_inituserinfo(const char *username);

// Switches every thread of the process to the run-as user once, keeping
// only CAP_NET_BIND_SERVICE in the permitted and effective sets so that
// later listeners still bind ports below 1024. Fatal on failure.
void ns_os_changeuser(void);

// Nothing to do on this platform.
void ns_os_adjustnofile(void);
void ns_os_minprivs(void);

// Creates `filename` anew for writing (missing directories are made, mode
// 0755, given to the run-as user): an existing path is removed first and
// the file is created exclusively, so no link planted there is followed.
// With `switch_user`, as the run-as user first. Null after warnings.
FILE *ns_os_openfile(const char *filename, mode_t mode, bool switch_user);

// Writes "%ld\n" with our process id to `filename` (null: no pid file; an
// old one is removed). The text goes to a temporary file beside it that is
// then renamed over the name, so readers never see a half-written file.
// Failures are fatal when `first_time`, warnings otherwise; a failure to
// open only warns.
void ns_os_writepidfile(const char *filename, bool first_time);

// Removes the pid file written by ns_os_writepidfile (a fatal start-up
// failure calls it, so no pid file outlives a daemon that never ran).
void ns_os_removepidfile(void);

// Closes syslog and removes the pid file.
void ns_os_shutdown(void);

// The host name into buf. Results: success, "failure".
[[nodiscard]] omu_result_t ns_os_gethostname(char *buf, size_t len);

// For "stop -p" and "halt -p": appends "pid: %ld" to `text` when it fits
// entirely. `command` is split in place.
void ns_os_shutdownmsg(char *command, omu_buffer_t *text);

// Sets the time zone from the environment (before any change of root).
void ns_os_tzset(void);

// True once ns_os_changeuser has run.
bool ns_os_userswitched(void);
