// What the TSIG module shows its own tests: a clock that can be pinned, so
// that time windows and key expiry are checked at exact instants, and a
// hook into the one window where a lookup has let go of the ring's lock.
#pragma once

#include <dns/tsig.h>
#include <omu/time.h>

// Pins the time the TSIG module reads (seconds since 1970); 0 returns it
// to the system clock.
void dns__tsig_setnow(omu_stdtime_t now);

// Called by a lookup that found its key expired, after it released the
// read lock and before it takes the write lock to remove the key (null:
// nothing is called). Lets a test make another thread's change exactly there.
void dns__tsig_setexpirehook(void (*hook)(void *arg), void *arg);

// The time the TSIG module reads (the pinned time when pinned); key
// negotiation uses it so that both see one clock.
omu_stdtime_t dns__tsig_now(void);

// Counts the generated keys in the ring whose creator is `creator` and that
// are neither deleted nor expired.
unsigned int dns__tsigkeyring_countgenerated(dns_tsig_keyring_t *ring, const dns_name_t *creator);
