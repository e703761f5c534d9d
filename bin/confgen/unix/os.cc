// File owners of the key generators on POSIX systems.
#include "os.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>

int lookup_user(const char *user, uid_t *uidp) {
    struct passwd *pw = getpwnam(user);
    if (pw == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *uidp = pw->pw_uid;
    return 0;
}

int set_user(FILE *fd, const char *user) {
    uid_t uid;
    if (lookup_user(user, &uid) != 0) return -1;
    return fchown(fileno(fd), uid, static_cast<gid_t>(-1));
}
