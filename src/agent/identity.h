#pragma once
// The program's identity and the built-in values fixed before any option is read.

#include <string_view>

#include "config/config.h"

namespace qv::agent {

inline constexpr std::string_view kName = "qv-es-query";
inline constexpr std::string_view kVersion = "1.8.283";
inline constexpr std::string_view kSynopsis =
    "a monitoring agent that watches the TCP traffic of an Elasticsearch server passively and reports "
    "its query telemetry";
inline constexpr std::string_view kConfigFile = "/etc/quorvane/qv-es-query.conf,/etc/quorvane/global.conf";
inline constexpr std::string_view kEnvPrefix = "QV";
// The agent's name inside metric names, and the database kind of its query families.
inline constexpr std::string_view kAgentMetricName = "qv_es_query";
inline constexpr std::string_view kDatabaseKind = "es";
// Every connection sniffer of this program reports incomplete payloads.
inline constexpr bool kReportIncompletePayload = true;

// One line describing this build: date, compiler and source commit, set when the build is configured.
std::string_view BuildVersion();

// Fills the identity fields of `cfg` (name, version, synopsis, build, default files, environment prefix,
// no parameter store prefix). Call before Config::Init.
void SetIdentity(config::Config& cfg);

}  // namespace qv::agent
