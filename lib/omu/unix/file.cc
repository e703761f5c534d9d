// File operations with result codes: times, removal and renaming, path
// tests and splitting, truncation and the create that refuses anything but
// a regular file.
#include <fcntl.h>
#include <omu/assertions.h>
#include <omu/file.h>
#include <omu/mem.h>
#include <omu/time.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "unix/errno2result.h"

namespace {

omu_result_t file_stats(const char *file, struct stat *stats) {
    REQUIRE(file != nullptr);
    REQUIRE(stats != nullptr);
    if (stat(file, stats) != 0) return omu__errno2result(errno);
    return OMU_R_SUCCESS;
}

// The current directory into `dirname`, ending in "/".
omu_result_t dir_current(char *dirname, size_t length) {
    REQUIRE(dirname != nullptr);
    REQUIRE(length > 0U);

    if (getcwd(dirname, length) == nullptr) {
        if (errno == ERANGE) return OMU_R_NOSPACE;
        return omu__errno2result(errno);
    }
    size_t len = strlen(dirname);
    // No room left for the "/" (or anything after it).
    if (len + 1 >= length) return OMU_R_NOSPACE;
    if (len != 1 || dirname[0] != '/') {
        dirname[len] = '/';
        dirname[len + 1] = '\0';
    }
    return OMU_R_SUCCESS;
}

}  // namespace

omu_result_t omu_file_getmodtime(const char *file, omu_time_t *time) {
    REQUIRE(file != nullptr);
    REQUIRE(time != nullptr);

    struct stat stats;
    omu_result_t result = file_stats(file, &stats);
    if (result == OMU_R_SUCCESS) omu_time_set(time, (unsigned int)stats.st_mtime, 0);
    return result;
}

omu_result_t omu_file_settime(const char *file, const omu_time_t *time) {
    REQUIRE(file != nullptr);
    REQUIRE(time != nullptr);

    time_t seconds;
    if (omu_time_secondsastimet(time, &seconds) != OMU_R_SUCCESS) return OMU_R_RANGE;

    struct timeval times[2];
    times[0].tv_sec = times[1].tv_sec = seconds;
    times[0].tv_usec = times[1].tv_usec = (suseconds_t)(omu_time_nanoseconds(time) / 1000);
    if (utimes(file, times) < 0) return omu__errno2result(errno);
    return OMU_R_SUCCESS;
}

omu_result_t omu_file_remove(const char *filename) {
    REQUIRE(filename != nullptr);
    if (unlink(filename) == 0) return OMU_R_SUCCESS;
    return omu__errno2result(errno);
}

omu_result_t omu_file_rename(const char *oldname, const char *newname) {
    REQUIRE(oldname != nullptr);
    REQUIRE(newname != nullptr);
    if (rename(oldname, newname) == 0) return OMU_R_SUCCESS;
    return omu__errno2result(errno);
}

omu_boolean_t omu_file_exists(const char *pathname) {
    REQUIRE(pathname != nullptr);
    struct stat stats;
    return stat(pathname, &stats) == 0 ? OMU_TRUE : OMU_FALSE;
}

omu_boolean_t omu_file_isabsolute(const char *filename) {
    REQUIRE(filename != nullptr);
    return filename[0] == '/' ? OMU_TRUE : OMU_FALSE;
}

omu_boolean_t omu_file_iscurrentdir(const char *filename) {
    REQUIRE(filename != nullptr);
    return (filename[0] == '.' && filename[1] == '\0') ? OMU_TRUE : OMU_FALSE;
}

omu_boolean_t omu_file_ischdiridempotent(const char *filename) {
    REQUIRE(filename != nullptr);
    return (omu_file_isabsolute(filename) || omu_file_iscurrentdir(filename)) ? OMU_TRUE
                                                                              : OMU_FALSE;
}

const char *omu_file_basename(const char *filename) {
    REQUIRE(filename != nullptr);
    const char *s = strrchr(filename, '/');
    return s == nullptr ? filename : s + 1;
}

omu_result_t omu_file_progname(const char *filename, char *buf, size_t buflen) {
    REQUIRE(filename != nullptr);
    REQUIRE(buf != nullptr);

    const char *base = omu_file_basename(filename);
    size_t len = strlen(base) + 1;
    if (len > buflen) return OMU_R_NOSPACE;
    memmove(buf, base, len);
    return OMU_R_SUCCESS;
}

omu_result_t omu_file_absolutepath(const char *filename, char *path, size_t pathlen) {
    REQUIRE(filename != nullptr);
    REQUIRE(path != nullptr);
    REQUIRE(pathlen > 0U);

    omu_result_t result = dir_current(path, pathlen);
    if (result != OMU_R_SUCCESS) return result;
    size_t have = strlen(path);
    size_t need = strlen(filename) + 1;
    if (have + need > pathlen) return OMU_R_NOSPACE;
    memcpy(path + have, filename, need);
    return OMU_R_SUCCESS;
}

omu_result_t omu_file_truncate(const char *filename, omu_offset_t size) {
    REQUIRE(filename != nullptr);
    if (truncate(filename, (off_t)size) < 0) return omu__errno2result(errno);
    return OMU_R_SUCCESS;
}

// Examining the path and then opening it by name would follow a symbolic
// link planted between the two calls (or already there) and let the caller
// create or empty a file it never meant to touch. So the name is opened
// without following links -- exclusively when it is missing -- and the
// opened descriptor is checked to be a regular file before it is emptied.
// The results are those of the examine-then-open form: a symbolic link or
// any other non-regular file is "invalid file".
omu_result_t omu_file_safecreate(const char *filename, FILE **fp) {
    REQUIRE(filename != nullptr);
    REQUIRE(fp != nullptr && *fp == nullptr);

    int fd = open(filename, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        if (errno != EEXIST) return omu__errno2result(errno);

        // It exists: refuse anything that is not a regular file before
        // opening it, so that no device or pipe is ever opened.
        struct stat lstats;
        if (lstat(filename, &lstats) != 0) return omu__errno2result(errno);
        if (!S_ISREG(lstats.st_mode)) return OMU_R_INVALIDFILE;

        // Non-blocking so that a pipe swapped in after the check cannot
        // hang the open; the descriptor is checked again below.
        fd = open(filename, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            if (errno == ELOOP) return OMU_R_INVALIDFILE;  // now a link
            return omu__errno2result(errno);
        }
        struct stat fstats;
        if (fstat(fd, &fstats) != 0) {
            int err = errno;
            (void)close(fd);
            return omu__errno2result(err);
        }
        if (!S_ISREG(fstats.st_mode)) {
            (void)close(fd);
            return OMU_R_INVALIDFILE;
        }
        int flags = fcntl(fd, F_GETFL);
        if (ftruncate(fd, 0) != 0 || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            int err = errno;
            (void)close(fd);
            return omu__errno2result(err);
        }
    }

    FILE *f = fdopen(fd, "w");
    if (f == nullptr) {
        int err = errno;
        (void)close(fd);
        return omu__errno2result(err);
    }
    *fp = f;
    return OMU_R_SUCCESS;
}

omu_result_t omu_file_splitpath(omu_mem_t *mctx, char *path, char **dirname, char **basename) {
    REQUIRE(mctx != nullptr);
    REQUIRE(path != nullptr);
    REQUIRE(dirname != nullptr && basename != nullptr);

    char *slash = strrchr(path, '/');
    char *dir;
    if (slash == path) {
        dir = omu_mem_strdup(mctx, "/");
    } else if (slash != nullptr) {
        size_t len = (size_t)(slash - path);
        dir = (char *)omu_mem_allocate(mctx, len + 1);
        if (dir != nullptr) {
            memcpy(dir, path, len);
            dir[len] = '\0';
        }
    } else {
        dir = omu_mem_strdup(mctx, ".");
    }
    if (dir == nullptr) return OMU_R_NOMEMORY;

    char *base = slash == nullptr ? path : slash + 1;
    if (*base == '\0') {
        omu_mem_free(mctx, dir);
        return OMU_R_INVALIDFILE;
    }
    *dirname = dir;
    *basename = base;
    return OMU_R_SUCCESS;
}
