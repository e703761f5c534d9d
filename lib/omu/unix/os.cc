// Facts about the machine: the number of online processors.
#include <omu/os.h>
#include <unistd.h>

unsigned int omu_os_ncpus(void) {
    long ncpus = sysconf(_SC_NPROCESSORS_ONLN);
    if (ncpus <= 0) return 1;
    return (unsigned int)ncpus;
}
