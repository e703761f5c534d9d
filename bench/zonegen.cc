// Writes the generated benchmark zone (zonegen.h) to a file, for the
// scripts that compare whole programs: zonegen <file> [records].
#include "zonegen.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: zonegen file [records]\n");
        return 1;
    }
    long target = argc > 2 ? strtol(argv[2], nullptr, 10) : 1000000;
    printf("%ld\n", zonegen::write_zone(argv[1], target));
    return 0;
}
