// Files and directories under unique names: templates in the directory of
// a target file, renaming without overwriting, exclusive creation under a
// fresh name, and directories named after the process id.
#include <fcntl.h>
#include <omu/assertions.h>
#include <omu/dir.h>
#include <omu/file.h>
#include <omu/log.h>
#include <omu/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "unix/errno2result.h"

namespace {

constexpr char alphnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr unsigned int kAlphnumLen = sizeof(alphnum) - 1;

// Replaces the trailing run of "X" with random characters; returns the
// start of the run (the terminating NUL when there is none).
char *randomize_suffix(char *templet) {
    char *end = templet + strlen(templet);
    char *x = end;
    for (char *cp = end; cp > templet && cp[-1] == 'X';) {
        --cp;
        uint32_t which;
        omu_random_get(&which);
        *cp = alphnum[which % kAlphnumLen];
        x = cp;
    }
    return x;
}

// Advances the suffix like an odometer whose least significant position is
// its leftmost character. The suffix starts at a random name, so stopping
// when the carry runs off the end would give up on every name "below" the
// start while some of them may be free: instead the odometer goes round to
// all "A" and stops only when it is back at the name it started from
// (`start`), so that every combination has been tried. Without a copy of
// the start (a suffix too long to keep) it stops at the end.
bool next_name(char *x, const char *start) {
    bool wrapped = true;
    for (char *cp = x; *cp != '\0'; cp++) {
        const char *t = strchr(alphnum, *cp);
        if (t == nullptr || t[1] == '\0') {
            *cp = alphnum[0];  // wraps; the carry moves right
            continue;
        }
        *cp = t[1];
        wrapped = false;
        break;
    }
    if (start == nullptr) return !wrapped;
    return strcmp(x, start) != 0;
}

// A copy of the first suffix tried, when it fits.
class StartName {
   public:
    explicit StartName(const char *x) {
        size_t len = strlen(x);
        if (len < sizeof(buf_)) {
            memcpy(buf_, x, len + 1);
            ok_ = true;
        }
    }
    const char *get() const { return ok_ ? buf_ : nullptr; }

   private:
    char buf_[256];
    bool ok_ = false;
};

}  // namespace

omu_result_t omu_file_template(const char *path, const char *templet, char *buf, size_t buflen) {
    REQUIRE(path != nullptr);
    REQUIRE(templet != nullptr);
    REQUIRE(buf != nullptr);

    const char *s = strrchr(templet, '/');
    if (s != nullptr) templet = s + 1;

    size_t tlen = strlen(templet);
    s = strrchr(path, '/');
    size_t dlen = s != nullptr ? (size_t)(s - path) + 1 : 0;
    if (dlen + tlen + 1 > buflen) return OMU_R_NOSPACE;
    memcpy(buf, path, dlen);
    memcpy(buf + dlen, templet, tlen + 1);
    return OMU_R_SUCCESS;
}

omu_result_t omu_file_mktemplate(const char *path, char *buf, size_t buflen) {
    return omu_file_template(path, "tmp-XXXXXXXXXX", buf, buflen);
}

omu_result_t omu_file_renameunique(const char *file, char *templet) {
    REQUIRE(file != nullptr);
    REQUIRE(templet != nullptr);

    if (*templet == '\0') return OMU_R_FAILURE;
    char *x = randomize_suffix(templet);
    StartName start(x);

    // A second hard link fails on an existing name, so nothing is ever
    // replaced; the old name goes only once the new one is in place.
    while (link(file, templet) != 0) {
        if (errno != EEXIST) return omu__errno2result(errno);
        if (!next_name(x, start.get())) return OMU_R_FAILURE;
    }
    if (unlink(file) != 0 && errno != ENOENT) return omu__errno2result(errno);
    return OMU_R_SUCCESS;
}

omu_result_t omu_file_openunique(char *templet, FILE **fp) {
    REQUIRE(templet != nullptr);
    REQUIRE(fp != nullptr && *fp == nullptr);

    if (*templet == '\0') return OMU_R_FAILURE;
    char *x = randomize_suffix(templet);
    StartName start(x);

    const mode_t mode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
    int fd;
    while ((fd = open(templet, O_RDWR | O_CREAT | O_EXCL, mode)) < 0) {
        if (errno != EEXIST) return omu__errno2result(errno);
        if (!next_name(x, start.get())) return OMU_R_FAILURE;
    }

    FILE *f = fdopen(fd, "w+");
    if (f == nullptr) {
        omu_result_t result = omu__errno2result(errno);
        if (omu_file_remove(templet) != OMU_R_SUCCESS)
            omu_log_write(omu_lctx, OMU_LOGCATEGORY_GENERAL, OMU_LOGMODULE_FILE, OMU_LOG_ERROR,
                          "remove '%s': failed", templet);
        (void)close(fd);
        return result;
    }
    *fp = f;
    return OMU_R_SUCCESS;
}

omu_result_t omu_dir_createunique(char *templet) {
    REQUIRE(templet != nullptr);

    unsigned long pid = (unsigned long)getpid();
    char *end = templet + strlen(templet);
    char *x = end;
    for (char *cp = end; cp > templet && cp[-1] == 'X';) {
        --cp;
        *cp = (char)('0' + pid % 10);
        pid /= 10;
        x = cp;
    }

    for (;;) {
        if (mkdir(templet, S_IRWXU) == 0) return OMU_R_SUCCESS;
        if (errno != EEXIST) return omu__errno2result(errno);

        // Odometer from the leftmost position: a digit becomes "a", a
        // letter the next letter, "z" wraps to "a" and carries right.
        char *cp = x;
        for (;;) {
            if (*cp == '\0') return omu__errno2result(EEXIST);
            if (*cp >= '0' && *cp <= '9') {
                *cp = 'a';
            } else if (*cp != 'z') {
                ++*cp;
            } else {
                *cp++ = 'a';
                continue;
            }
            break;
        }
    }
}
