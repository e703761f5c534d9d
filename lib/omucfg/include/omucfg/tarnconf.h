// The top-level grammars of the suite's configuration files: the daemon's
// tarnsrv.conf (and its built-in default text), the control client's
// tarnctl.conf, the control and session key files, and the trust-anchor
// file. Pass one to cfg_parse_file or cfg_parse_buffer.
#pragma once

#include <omucfg/cfg.h>

// The daemon's configuration: options, controls, acl, masters, logging,
// view, skiff, statistics-channels, key, zone, dlz, server, trusted-keys and
// managed-keys statements.
extern const cfg_type_t cfg_type_tarnsrvconf;

// The control client's configuration: key, server and options statements.
extern const cfg_type_t cfg_type_tarnctlconf;

// The control key file: exactly one key statement.
extern const cfg_type_t cfg_type_tarnctlkey;

// A session key file or a key file given to the update client and the
// lookup tools: the same single key statement under its own name.
extern const cfg_type_t cfg_type_sessionkey;

// The trust-anchor file: trusted-keys and managed-keys statements.
extern const cfg_type_t cfg_type_tarnkeys;
