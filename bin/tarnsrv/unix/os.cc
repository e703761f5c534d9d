// The daemon's operating-system layer on Linux: syslog, detaching with a
// start-up pipe, the null device, change of root, the run-as user and the
// switch to it on every thread, safe file creation, the pid file, the host
// name and the time zone. There is no service manager here.
#include <fcntl.h>
#include <grp.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <pwd.h>
#include <signal.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/psx_syscall.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <syslog.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/main.h>
#include <tarnsrv/os.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

char *pidfile = nullptr;
int devnullfd = -1;
struct passwd *runas_pw = nullptr;
bool done_setuid = false;
int dfd[2] = {-1, -1};

const char *errtext(int err, char *buf, size_t len) {
    // The GNU strerror_r may return a static text instead of filling buf.
    const char *s = strerror_r(err, buf, len);
    return s;
}

// Removes the remembered pid file, if any, and forgets it.
void cleanup_pidfile() {
    if (pidfile == nullptr) return;
    if (unlink(pidfile) < 0 && errno != ENOENT)
        ns_main_earlywarning("unlink '%s': failed", pidfile);
    free(pidfile);
    pidfile = nullptr;
}

// Creates `filename` for writing without following a link planted there.
int safe_open(const char *filename, mode_t mode, bool append) {
    struct stat sb;
    if (lstat(filename, &sb) == -1) {
        if (errno != ENOENT) return -1;
    } else if (!S_ISREG(sb.st_mode) && !S_ISLNK(sb.st_mode)) {
        // A directory or device at the name is nothing we may replace.
        errno = EOPNOTSUPP;
        return -1;
    }
    if (append)
        return open(filename, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, mode);
    // Remove whatever is there (a link included, which is not followed)
    // and create the file exclusively, so that anything planted in
    // between makes the open fail.
    if (unlink(filename) < 0 && errno != ENOENT) return -1;
    return open(filename, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

// Creates the missing directories above `file`.
bool mkdirpath(char *file, void (*report)(const char *, ...)) {
    char *slash = strrchr(file, '/');
    if (slash == nullptr || slash == file) return true;
    *slash = '\0';
    bool ok = true;
    struct stat sb;
    char strbuf[128];
    if (stat(file, &sb) == -1) {
        if (errno != ENOENT) {
            report("couldn't stat '%s': %s", file, errtext(errno, strbuf, sizeof(strbuf)));
            ok = false;
        } else if (!mkdirpath(file, report)) {
            ok = false;
        } else {
            const char *last = strrchr(file, '/');
            last = last == nullptr ? file : last + 1;
            if (*last != '\0' && strcmp(last, ".") != 0 && strcmp(last, "..") != 0) {
                if (mkdir(file, 0755) == -1) {
                    report("couldn't mkdir '%s': %s", file, errtext(errno, strbuf, sizeof(strbuf)));
                    ok = false;
                } else if (runas_pw != nullptr &&
                           chown(file, runas_pw->pw_uid, runas_pw->pw_gid) == -1) {
                    report("couldn't chown '%s': %s", file, errtext(errno, strbuf, sizeof(strbuf)));
                }
            }
        }
    }
    *slash = '/';
    return ok;
}

void warn_fn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void warn_fn(const char *fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    ns_main_earlywarning("%s", text);
}

void fatal_fn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void fatal_fn(const char *fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    ns_main_earlyfatal("%s", text);
}

// Sets the effective ids, each only when different. Going to the user the
// group changes first (it needs root); coming back the user does, for the
// same reason.
void seteffective(uid_t uid, gid_t gid, bool uid_first) {
    char strbuf[128];
    auto setgid = [&] {
        if (getegid() != gid && setegid(gid) == -1)
            ns_main_earlywarning("unable to set effective gid to %ld: %s", static_cast<long>(gid),
                                 errtext(errno, strbuf, sizeof(strbuf)));
    };
    auto setuid = [&] {
        if (geteuid() != uid && seteuid(uid) == -1)
            ns_main_earlywarning("unable to set effective uid to %ld: %s", static_cast<long>(uid),
                                 errtext(errno, strbuf, sizeof(strbuf)));
    };
    if (uid_first) {
        setuid();
        setgid();
    } else {
        setgid();
        setuid();
    }
}

// A descriptor open for writing on a new file called `filename`, made as
// the run-as user first when `switch_user`; -1 after warnings.
int create_as_user(const char *filename, mode_t mode, bool switch_user,
                   int (*create)(const char *, mode_t)) {
    int fd;
    if (switch_user && runas_pw != nullptr) {
        uid_t olduid = geteuid();
        gid_t oldgid = getegid();
        seteffective(runas_pw->pw_uid, runas_pw->pw_gid, false);
        fd = create(filename, mode);
        seteffective(olduid, oldgid, true);
        if (fd == -1) {
            fd = create(filename, mode);
            if (fd != -1)
                ns_main_earlywarning("Required root permissions to open '%s'.", filename);
            else
                ns_main_earlywarning("Could not open '%s'.", filename);
            ns_main_earlywarning(
                "Please check file and directory permissions or reconfigure the filename.");
        }
    } else {
        fd = create(filename, mode);
    }
    return fd;
}

int create_replacing(const char *filename, mode_t mode) {
    return safe_open(filename, mode, false);
}

// The name of the temporary file beside the pid file; rename() over the
// real name publishes it whole.
char tmpname[4096];
int create_temporary(const char *filename, mode_t mode) {
    if (snprintf(tmpname, sizeof(tmpname), "%s.XXXXXX", filename) >= int(sizeof(tmpname))) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = mkostemp(tmpname, O_CLOEXEC);  // O_EXCL: never an existing file or link
    if (fd == -1) return -1;
    if (fchmod(fd, mode) == -1) {
        int saved = errno;
        close(fd);
        unlink(tmpname);
        errno = saved;
        return -1;
    }
    return fd;
}

// Drops every capability but the right to bind ports below 1024 and
// switches to the run-as user, on every thread of the process. Threads
// are created through pthread_create, which libpsx wraps, so psx knows
// them all; the id changes themselves go through glibc, which applies
// them to every thread as well. A thread unknown to psx would lose every
// capability at the user switch, never keep more than this.
void switch_keeping_bind() {
    char strbuf[128];
    if (psx_syscall6(SYS_prctl, PR_SET_KEEPCAPS, 1, 0, 0, 0, 0) == -1)
        fatal_fn("prctl(PR_SET_KEEPCAPS): %s", errtext(errno, strbuf, sizeof(strbuf)));
    if (setgid(runas_pw->pw_gid) == -1)
        fatal_fn("setgid(): %s", errtext(errno, strbuf, sizeof(strbuf)));
    if (setuid(runas_pw->pw_uid) == -1)
        fatal_fn("setuid(): %s", errtext(errno, strbuf, sizeof(strbuf)));

    // capset acts on the calling thread only; psx runs it on every thread
    // (pid 0: each thread sets its own sets).
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    data[CAP_TO_INDEX(CAP_NET_BIND_SERVICE)].permitted = CAP_TO_MASK(CAP_NET_BIND_SERVICE);
    data[CAP_TO_INDEX(CAP_NET_BIND_SERVICE)].effective = CAP_TO_MASK(CAP_NET_BIND_SERVICE);
    if (psx_syscall3(SYS_capset, reinterpret_cast<long>(&header), reinterpret_cast<long>(data),
                     0) == -1)
        fatal_fn("capset(): %s", errtext(errno, strbuf, sizeof(strbuf)));
    if (psx_syscall6(SYS_prctl, PR_SET_KEEPCAPS, 0, 0, 0, 0, 0) == -1)
        fatal_fn("prctl(PR_SET_KEEPCAPS): %s", errtext(errno, strbuf, sizeof(strbuf)));
}

}  // namespace

omu_result_t ns_smf_get_instance(char **ins_name, int debug, omu_mem_t *mctx) {
    REQUIRE(ins_name != nullptr && *ins_name == nullptr);
    (void)debug;
    (void)mctx;
    // No service manager on this platform: there is never an instance.
    return OMU_R_FAILURE;
}

void ns_os_init(const char *progname) {
    const char *slash = strrchr(progname, '/');
    const char *ident = slash != nullptr ? slash + 1 : progname;
    openlog(ident, LOG_PID | LOG_NDELAY, LOG_DAEMON);
    signal(SIGXFSZ, SIG_IGN);
}

void ns_os_daemonize(void) {
    char strbuf[128];
    if (pipe(dfd) == -1) fatal_fn("pipe(): %s", errtext(errno, strbuf, sizeof(strbuf)));
    pid_t pid = fork();
    if (pid == -1) fatal_fn("fork(): %s", errtext(errno, strbuf, sizeof(strbuf)));
    if (pid != 0) {
        // The parent waits for the child's word that start-up succeeded.
        close(dfd[1]);
        char buf;
        ssize_t n;
        do {
            n = read(dfd[0], &buf, 1);
        } while (n == -1 && errno == EINTR);
        _exit(n == 1 ? 0 : 1);
    }
    close(dfd[0]);
    if (setsid() == -1) fatal_fn("setsid(): %s", errtext(errno, strbuf, sizeof(strbuf)));
    if (devnullfd != -1) {
        for (int fd = 0; fd <= 2; fd++) {
            if (devnullfd == fd) continue;
            (void)close(fd);
            (void)dup2(devnullfd, fd);
        }
    }
}

void ns_os_started(void) {
    if (dfd[0] == -1 || dfd[1] == -1) return;
    char buf = 0;
    if (write(dfd[1], &buf, 1) != 1)
        ns_main_earlyfatal("unable to signal parent that we otherwise started successfully.");
    close(dfd[1]);
    dfd[0] = dfd[1] = -1;
}

void ns_os_opendevnull(void) { devnullfd = open("/dev/null", O_RDWR); }

void ns_os_closedevnull(void) {
    if (devnullfd != STDIN_FILENO && devnullfd != STDOUT_FILENO && devnullfd != STDERR_FILENO) {
        if (devnullfd != -1) close(devnullfd);
        devnullfd = -1;
    }
}

void ns_os_chroot(const char *root) {
    char strbuf[128];
    ns_smf_chroot = false;
    if (root == nullptr) return;
    if (chroot(root) < 0) fatal_fn("chroot(): %s", errtext(errno, strbuf, sizeof(strbuf)));
    if (chdir("/") < 0) fatal_fn("chdir(/): %s", errtext(errno, strbuf, sizeof(strbuf)));
    ns_smf_chroot = true;
}

void ns_os_inituserinfo(const char *username) {
    char strbuf[128];
    if (username == nullptr) return;
    bool numeric = username[0] != '\0';
    for (const char *p = username; *p != '\0'; p++)
        if (!isdigit(static_cast<unsigned char>(*p))) numeric = false;
    struct passwd *pw;
    if (numeric)
        pw = getpwuid(static_cast<uid_t>(strtoul(username, nullptr, 10)));
    else
        pw = getpwnam(username);
    // getpwent's record is overwritten by the next lookup: keep a copy of
    // what the switch needs.
    if (pw != nullptr) {
        static struct passwd copy;
        static char name[256];
        copy = *pw;
        snprintf(name, sizeof(name), "%s", pw->pw_name);
        copy.pw_name = name;
        runas_pw = &copy;
    }
    endpwent();
    if (runas_pw == nullptr) fatal_fn("user '%s' unknown", username);
    if (getuid() == 0 && initgroups(runas_pw->pw_name, runas_pw->pw_gid) < 0)
        fatal_fn("initgroups(): %s", errtext(errno, strbuf, sizeof(strbuf)));
}

void ns_os_changeuser(void) {
    if (runas_pw == nullptr || done_setuid) return;
    done_setuid = true;
    switch_keeping_bind();
}

bool ns_os_userswitched(void) { return done_setuid; }

void ns_os_adjustnofile(void) {}

void ns_os_minprivs(void) {}

FILE *ns_os_openfile(const char *filename, mode_t mode, bool switch_user) {
    char strbuf[128];
    char *f = strdup(filename);
    if (f == nullptr) {
        ns_main_earlywarning("couldn't strdup() '%s': %s", filename,
                             errtext(errno, strbuf, sizeof(strbuf)));
        return nullptr;
    }
    bool made = mkdirpath(f, warn_fn);
    free(f);
    if (!made) return nullptr;

    int fd = create_as_user(filename, mode, switch_user, create_replacing);
    if (fd == -1) {
        ns_main_earlywarning("could not open file '%s': %s", filename,
                             errtext(errno, strbuf, sizeof(strbuf)));
        return nullptr;
    }
    FILE *fp = fdopen(fd, "w");
    if (fp == nullptr) {
        ns_main_earlywarning("could not fdopen() file '%s': %s", filename,
                             errtext(errno, strbuf, sizeof(strbuf)));
        close(fd);
    }
    return fp;
}

void ns_os_writepidfile(const char *filename, bool first_time) {
    char strbuf[128];
    void (*report)(const char *, ...) = first_time ? fatal_fn : warn_fn;

    cleanup_pidfile();
    if (filename == nullptr) return;
    pidfile = strdup(filename);
    if (pidfile == nullptr) {
        report("couldn't strdup() '%s': %s", filename, errtext(errno, strbuf, sizeof(strbuf)));
        return;
    }

    // The text is written to a temporary file beside the pid file and
    // renamed over it, so that a reader never sees a half-written file
    // and nothing planted at either name is followed.
    char *dirs = strdup(filename);
    bool made = dirs != nullptr && mkdirpath(dirs, warn_fn);
    free(dirs);
    struct stat sb;
    int fd = -1;
    if (made && lstat(filename, &sb) == 0 && !S_ISREG(sb.st_mode) && !S_ISLNK(sb.st_mode)) {
        errno = EOPNOTSUPP;  // a directory or device is nothing we may replace
    } else if (made) {
        fd = create_as_user(filename, 0644, first_time, create_temporary);
    }
    if (fd == -1) {
        if (made)
            ns_main_earlywarning("could not open file '%s': %s", filename,
                                 errtext(errno, strbuf, sizeof(strbuf)));
        free(pidfile);
        pidfile = nullptr;
        return;
    }
    FILE *fp = fdopen(fd, "w");
    if (fp == nullptr) {
        ns_main_earlywarning("could not fdopen() file '%s': %s", filename,
                             errtext(errno, strbuf, sizeof(strbuf)));
        close(fd);
        unlink(tmpname);
        free(pidfile);
        pidfile = nullptr;
        return;
    }
    const char *failed = nullptr;
    if (fprintf(fp, "%ld\n", static_cast<long>(getpid())) < 0)
        failed = "fprintf() to pid file '%s' failed";
    else if (fflush(fp) == EOF)
        failed = "fflush() to pid file '%s' failed";
    (void)fclose(fp);
    if (failed == nullptr && rename(tmpname, filename) == -1)
        failed = "rename() to pid file '%s' failed";
    if (failed != nullptr) {
        unlink(tmpname);
        free(pidfile);
        pidfile = nullptr;
        report(failed, filename);
    }
}

void ns_os_removepidfile(void) { cleanup_pidfile(); }

void ns_os_shutdown(void) {
    closelog();
    cleanup_pidfile();
}

omu_result_t ns_os_gethostname(char *buf, size_t len) {
    return gethostname(buf, len) == 0 ? OMU_R_SUCCESS : OMU_R_FAILURE;
}

void ns_os_shutdownmsg(char *command, omu_buffer_t *text) {
    char *last = nullptr;
    char *word = strtok_r(command, " \t", &last);
    if (word == nullptr) return;
    char *arg = strtok_r(nullptr, " \t", &last);
    if (arg == nullptr || strcmp(arg, "-p") != 0) return;
    // Added only when it fits entirely; a cut text would be a wrong pid.
    const unsigned int avail = omu_buffer_availablelength(text);
    char line[64];
    int n = snprintf(line, sizeof(line), "pid: %ld", static_cast<long>(getpid()));
    if (n > 0 && static_cast<unsigned int>(n) < avail)
        omu_buffer_putmem(text, reinterpret_cast<unsigned char *>(line),
                          static_cast<unsigned int>(n));
}

void ns_os_tzset(void) { tzset(); }
