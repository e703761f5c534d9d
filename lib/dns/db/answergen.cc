// The answers' generation count (dns/answergen.h).
#include <dns/answergen.h>

dns_answergen_counter dns_answergen_g;
