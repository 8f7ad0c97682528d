// The configuration in force, as the diagnostics show it to an IT desk:
// every value with where it came from (built in, which file of
// /etc/corvex, which OLV_* variable, settings.json), the organisation's
// policy, the files read and what of them was not used, and the two switches
// as the locks leave them rather than as stored.
//
// Pure: the caller reads the files and the settings; the variables are read
// here, by the same rules as the endpoint record's (environment.h).
#pragma once

#include <filesystem>
#include <string>

#include "client/shell/settings.h"
#include "config/organisation_config.h"

namespace corvex {

struct ConfigurationReport {
  std::string settings;      // the switches in force, each with its source
  std::string organisation;  // the files read, the [policy] keys, the problems
  std::string endpoints;     // the endpoint record, each value with its source
};

ConfigurationReport describe_configuration(const config::OrganisationConfig& organisation,
                                           const StoredSettings& stored,
                                           const std::filesystem::path& settings_file);

}  // namespace corvex
