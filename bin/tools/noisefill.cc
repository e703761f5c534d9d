// noisefill: writes one or several files of reproducible pseudo-random
// bytes, k x 1024 bytes each, for tools that take a randomness file in
// place of the system random device.
#include <omu/commandline.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *PROGRAM = "noisefill";
// Every run draws from the same sequence, so equal arguments give equal files.
constexpr unsigned int SEED = 0x6e6f6973;

int usage() {
    fprintf(stderr, "usage: %s [-n 2..9] k file\n", PROGRAM);
    return 1;
}

// Writes `bytes` bytes of the generator's output: the low 16 bits of each
// value, lower byte first. Returns 0 or the exit status of a failure.
int writefile(const char *name, unsigned int bytes) {
    FILE *fp = fopen(name, "w");
    if (fp == nullptr) {
        printf("failed to open %s\n", name);
        return 1;
    }
    bool failed = false;
    while (bytes > 0 && !failed) {
        unsigned int r = static_cast<unsigned int>(rand());
        if (putc(r & 0xFF, fp) == EOF) {
            failed = true;
            break;
        }
        if (--bytes == 0) break;
        if (putc((r >> 8) & 0xFF, fp) == EOF) failed = true;
        bytes--;
    }
    // Buffered bytes are only known to be written once the close succeeds
    // (a full disk shows here); such a file must not count as written.
    if (fclose(fp) != 0) failed = true;
    if (failed) {
        printf("error writing to %s\n", name);
        return 1;
    }
    return 0;
}

int run(int argc, char **argv) {
    long count = 1;
    bool numbered = false;
    int ch;

    omu_commandline_errprint = OMU_FALSE;
    while ((ch = omu_commandline_parse(argc, argv, "hn:")) != -1) {
        switch (ch) {
            case 'n': {
                char *end;
                count = strtol(omu_commandline_argument, &end, 10);
                if (*end != '\0' || count < 2 || count > 9) return usage();
                numbered = true;
                break;
            }
            case 'h':
                return usage();
            case '?':
                if (omu_commandline_option != '?')
                    fprintf(stderr, "%s: invalid argument -%c\n", PROGRAM, omu_commandline_option);
                return usage();
            default:
                fprintf(stderr, "%s: unhandled option -%c\n", PROGRAM, omu_commandline_option);
                return 1;
        }
    }

    if (argc - omu_commandline_index != 2) return usage();
    const char *ktext = argv[omu_commandline_index];
    const char *stem = argv[omu_commandline_index + 1];

    char *end;
    unsigned long k = strtoul(ktext, &end, 10);
    if (*end != '\0') return usage();
    unsigned int bytes = static_cast<unsigned int>(k) * 1024U;

    srand(SEED);

    if (!numbered) return writefile(stem, bytes);

    size_t len = strlen(stem) + 2;  // one digit and the terminator
    char *name = static_cast<char *>(malloc(len));
    if (name == nullptr) {
        perror("malloc");
        return 1;
    }
    int status = 0;
    for (long i = 1; i <= count && status == 0; i++) {
        snprintf(name, len, "%s%ld", stem, i);
        status = writefile(name, bytes);
    }
    free(name);
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    return run(argc, argv);
}
