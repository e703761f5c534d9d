// Owners of the files the key generators write.
#pragma once

#include <sys/types.h>

#include <cstdio>

// Looks user up in the password database: 0 and its uid, or -1 with errno
// EINVAL for an unknown user.
int lookup_user(const char *user, uid_t *uidp);
// Makes user the owner of the open file, leaving its group: the owner
// change's result, or -1 (errno EINVAL) for an unknown user.
int set_user(FILE *fd, const char *user);
