// The daemon's and the other files' grammars are split over three files
// by topic (statements and options, views and zones, logging, controls and
// servers); these are the clause sets and types one of them lends another.
#pragma once

#include <omucfg/grammar.h>
#include <omucfg/tarnconf.h>

// Statements and options (tarnconf.cc).
extern const cfg_clausedef_t tarnsrvconf_or_view_clauses[];
extern const cfg_clausedef_t dynamically_loadable_zones_clauses[];
extern const cfg_type_t cfg_type_bracketed_namesockaddrkeylist;
extern const cfg_type_t cfg_type_bracketed_sockaddrnameportlist;
extern const cfg_type_t cfg_type_port;

// Views and zones (tarnconf_zone.cc).
extern const cfg_clausedef_t view_clauses[];
extern const cfg_clausedef_t zone_clauses[];
extern const cfg_type_t cfg_type_view;
extern const cfg_type_t cfg_type_zone;
extern const cfg_type_t cfg_type_transferformat;
extern const cfg_type_t cfg_type_portiplist;

// Logging, controls, statistics channels, servers and the lightweight
// resolver (tarnconf_log.cc).
extern const cfg_type_t cfg_type_logging;
extern const cfg_type_t cfg_type_controls;
extern const cfg_type_t cfg_type_statschannels;
extern const cfg_type_t cfg_type_server;
extern const cfg_type_t cfg_type_skiff;
