# The two commands of the README, plus bench and tsan.
#   make run    set up, build, start the programs on a loopback default
#   make check  set up, build under ASan+UBSan, run every test, then the
#               threaded tests again under ThreadSanitizer, and build the
#               optimised tree and the clang tree with their tests
JOBS   ?= $(shell nproc)
PYTHON ?= /usr/bin/python3
GEN    := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

ASAN_DIR    := build/asan
RELEASE_DIR := build/release
TSAN_DIR    := build/tsan
OPT_DIR     := build/opt
# The tests whose code runs on several threads. The control command fuzz
# replay runs dumpdb, which holds all the address database's bucket locks at
# once, more than ThreadSanitizer's deadlock detector can track: that target
# turns the detector off for itself (races are still checked).
TSAN_TESTS  := thread|task|timer|app|ratelimiter|socket|mem|log|entropy|http|rbt|keytable|tsig|dns_name|rdata_types3|cache|sdb|acl|request|dispatch|tcpmsg|random|zone|ccmsg|zt_|dns_view|dns_adb_test|dns_adb_find|dns_adb_race|dns_resolver|fuzz_update_request|fuzz_xfr_request|fuzz_resolver_reply|dns_validator|fuzz_validator|dns_lookup|dns_rootns|tarnsrvcore_server|tarnsrvcore_stats|tarnsrvcore_server_commands|tarnsrvcore_skiffd|tarnsrvcore_os|tarnsrvcore_query|tarnsrvcore_client|tarnsrvcore_interfacemgr|fuzz_ns_request|omu_stats|dns_dbwalk|fuzz_control_command|dns_rsa_threads|omu_time_test|omu_ondestroy|omu_quota|omu_hash|dns_masterdump_dump|tarnsrvcore_answermemo

# Tests the patterns above take in by name only that run on one thread: the
# zone signing fuzz replay has no task or thread, and under the thread
# checker on a busy machine it came within a minute of its timeout.
TSAN_SKIP   := fuzz_zone_sign

# The daemon and its control client themselves under the thread checker:
# start-up, answers, bursts of recursion, control commands and the stop;
# then the built-in zones, zone and key-zone configuration, the detached
# start and user switch, NOTIFY in, the control client's commands, the
# statistics channel, transfers out and their quota, the cache dump, the
# lightweight resolver's recursion and resolv.conf, forwarded updates, the
# HTTP server, and repeated queries answered from the sockets' answer memos
# across changes (about two minutes more in all).
# The dump that some control commands run holds every address-database
# bucket lock at once, so the deadlock detector is off for these runs.
TSAN_SYSTEM := test_daemon_startup.py test_skiffd_service.py test_query_answers.py test_resolver_burst.py test_control.py \
               test_daemon_builtin.py test_daemon_zoneconf.py test_daemon_keyzone.py test_daemon_process.py \
               test_notify_in.py test_tarnctl.py test_statschannel.py test_xfrout.py test_xfrout_quota.py \
               test_cache_dump.py test_skiffd_recursion.py test_skiffd_resolvconf.py \
               test_update_forward_daemons.py test_httpd.py test_repeated_answers.py

export ASAN_OPTIONS  ?= detect_leaks=1:abort_on_error=0:halt_on_error=1
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS  ?= halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp

.PHONY: all deps build release check run bench tsan opt fuzz clean

all: release

deps:
	@sh scripts/install-deps

build: deps
	cmake -S . -B $(ASAN_DIR) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DTARN_SANITIZE=ON >/dev/null
	cmake --build $(ASAN_DIR) -j $(JOBS)

release: deps
	cmake -S . -B $(RELEASE_DIR) $(GEN) -DCMAKE_BUILD_TYPE=Release -DTARN_TESTS=OFF >/dev/null
	cmake --build $(RELEASE_DIR) -j $(JOBS)

check: build
	cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS)
	TARN_BINARY_DIR=$(CURDIR)/$(ASAN_DIR) sh scripts/run-system-tests $(PYTHON)
	@$(MAKE) --no-print-directory tsan
	@$(MAKE) --no-print-directory opt
	@$(MAKE) --no-print-directory check-clang

run: release
	sh scripts/run-example $(RELEASE_DIR)

bench: deps
	cmake -S . -B build/bench $(GEN) -DCMAKE_BUILD_TYPE=Release -DTARN_TESTS=OFF -DTARN_BENCH=ON >/dev/null
	cmake --build build/bench -j $(JOBS)
	sh scripts/run-benchmarks build/bench

tsan: deps
	cmake -S . -B $(TSAN_DIR) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DTARN_TSAN=ON >/dev/null
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && ctest --output-on-failure -j $(JOBS) -R "$(TSAN_TESTS)" -E "$(TSAN_SKIP)"
	cd tests/system && TARN_BINARY_DIR=$(CURDIR)/$(TSAN_DIR) TSAN_OPTIONS="$(TSAN_OPTIONS):detect_deadlocks=0" \
	  $(PYTHON) -m pytest -q -p no:cacheprovider $(TSAN_SYSTEM)

# The fuzz targets under libFuzzer with ASan and UBSan, optimised, each run
# for FUZZ_SECONDS (default 300), FUZZ_JOBS at a time; FUZZ_MERGE=1 merges
# what they found into the committed corpora (see fuzz/README.md).
FUZZ_DIR := build/fuzz
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTARN_SANITIZE=ON -DTARN_FUZZ=ON -DTARN_TESTS=OFF >/dev/null
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	bash scripts/run-fuzz $(FUZZ_DIR) $(FUZZ_TARGETS)

# The default optimised build with its tests: warnings that only show at -O2
# must fail here, not on a user's machine.
opt: deps
	cmake -S . -B $(OPT_DIR) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(OPT_DIR) -j $(JOBS)

# The tree built with clang and its tests: its warnings are errors too.
.PHONY: check-clang
check-clang: deps
	CC=clang CXX=clang++ cmake -S . -B build/clang $(GEN) >/dev/null
	cmake --build build/clang -j $(JOBS)

clean:
	rm -rf build
