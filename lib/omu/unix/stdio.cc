// Buffered streams of the C library with result codes.
#include <omu/stdio.h>
#include <unistd.h>

#include <cerrno>

#include "unix/errno2result.h"

omu_result_t omu_stdio_open(const char *filename, const char *mode, FILE **fp) {
    FILE *f = fopen(filename, mode);
    if (f == nullptr) return omu__errno2result(errno);
    *fp = f;
    return OMU_R_SUCCESS;
}

omu_result_t omu_stdio_close(FILE *f) {
    if (fclose(f) != 0) return omu__errno2result(errno);
    return OMU_R_SUCCESS;
}

omu_result_t omu_stdio_seek(FILE *f, long offset, int whence) {
    if (fseek(f, offset, whence) != 0) return omu__errno2result(errno);
    return OMU_R_SUCCESS;
}

omu_result_t omu_stdio_read(void *ptr, size_t size, size_t nmemb, FILE *f, size_t *nret) {
    omu_result_t result = OMU_R_SUCCESS;
    clearerr(f);
    size_t r = fread(ptr, size, nmemb, f);
    if (r != nmemb) {
        if (feof(f))
            result = OMU_R_EOF;
        else
            result = omu__errno2result(errno);
    }
    if (nret != nullptr) *nret = r;
    return result;
}

omu_result_t omu_stdio_write(const void *ptr, size_t size, size_t nmemb, FILE *f, size_t *nret) {
    omu_result_t result = OMU_R_SUCCESS;
    clearerr(f);
    size_t r = fwrite(ptr, size, nmemb, f);
    if (r != nmemb) result = omu__errno2result(errno);
    if (nret != nullptr) *nret = r;
    return result;
}

omu_result_t omu_stdio_flush(FILE *f) {
    if (fflush(f) != 0) return omu__errno2result(errno);
    return OMU_R_SUCCESS;
}

omu_result_t omu_stdio_sync(FILE *f) {
    if (fsync(fileno(f)) != 0) return omu__errno2result(errno);
    return OMU_R_SUCCESS;
}
