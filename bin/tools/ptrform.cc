// ptrform: prints the reverse-lookup (PTR) owner name of each IPv6 or IPv4
// address given on the command line.
#include <sys/socket.h>

#include <cstdio>

#include <omu/net.h>

int main(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        unsigned char buf[16];
        if (omu_net_pton(AF_INET6, argv[i], buf) == 1) {
            for (int j = 15; j >= 0; j--) printf("%X.%X.", buf[j] & 0xf, (buf[j] >> 4) & 0xf);
            printf("IP6.ARPA\n");
        } else if (omu_net_pton(AF_INET, argv[i], buf) == 1) {
            printf("%u.%u.%u.%u.IN-ADDR.ARPA\n", buf[3], buf[2], buf[1], buf[0]);
        } else {
            return 1;
        }
    }
    fflush(stdout);
    return ferror(stdout) ? 1 : 0;
}
