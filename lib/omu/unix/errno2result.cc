// One table from error numbers to results, used at every failing call.
#include "unix/errno2result.h"

#include <cerrno>

#include <omu/error.h>
#include <omu/strerror.h>

omu_result_t omu__errno2result(int posixerrno) {
    switch (posixerrno) {
        case EPERM:
        case EACCES: return OMU_R_NOPERM;
        case ENOENT: return OMU_R_FILENOTFOUND;
        case EIO: return OMU_R_IOERROR;
        case EBADF:
        case ENOTDIR:
        case EINVAL:
        case ENAMETOOLONG:
        case ELOOP: return OMU_R_INVALIDFILE;
        case ENOMEM: return OMU_R_NOMEMORY;
        case EEXIST: return OMU_R_FILEEXISTS;
        case ENFILE:
        case EMFILE: return OMU_R_TOOMANYOPENFILES;
        case EPIPE:
        case ECONNABORTED:
        case ECONNRESET: return OMU_R_CONNECTIONRESET;
        case EAFNOSUPPORT: return OMU_R_FAMILYNOSUPPORT;
        case EADDRINUSE: return OMU_R_ADDRINUSE;
        case EADDRNOTAVAIL: return OMU_R_ADDRNOTAVAIL;
        case ENETDOWN: return OMU_R_NETDOWN;
        case ENETUNREACH: return OMU_R_NETUNREACH;
        case ENOBUFS: return OMU_R_NORESOURCES;
        case ENOTCONN: return OMU_R_NOTCONNECTED;
        case ETIMEDOUT: return OMU_R_TIMEDOUT;
        case ECONNREFUSED: return OMU_R_CONNREFUSED;
        case EHOSTDOWN: return OMU_R_HOSTDOWN;
        case EHOSTUNREACH: return OMU_R_HOSTUNREACH;
        default: {
            char strbuf[OMU_STRERRORSIZE];
            omu__strerror(posixerrno, strbuf, sizeof(strbuf));
            UNEXPECTED_ERROR("unable to convert errno to omu_result: %d: %s", posixerrno, strbuf);
            return OMU_R_UNEXPECTED;
        }
    }
}
