// The agent's built-in configuration, read once from the build settings (build_settings.h,
// which nothing outside config/ includes) and handed down by app/ as plain values: the
// shell's start, the server's origins and version, the updater's options.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/config.h"
#include "updates/updater.h"

namespace quillmar::config {

inline constexpr char kProductName[] = "Quillmar Agent";

// The local development server's origins, the default of QUILLMAR_DEV_ORIGINS. A build
// admits development origins only when made with them (scripts/run, the tests and the
// demo): in a release they would let any program serving such a port of the machine talk
// to the agent.
inline constexpr std::string_view kDevOrigins[] = {"http://localhost:3000",
                                                   "http://127.0.0.1:3000"};

// https://<web host>, https://staging.<web host>, then the development origins if asked for.
std::vector<std::string> origins_for(std::string_view web_host, bool dev_origins);
// The same with the development origins given as a list separated by spaces (the build
// setting's form): "http://localhost:5173 http://127.0.0.1:5173", or empty for none.
std::vector<std::string> origins_for_list(std::string_view web_host,
                                          std::string_view dev_origin_list);

struct AgentConfig {
  std::string version;     // this build's; Status reports it, the updater compares with it
  std::string identifier;  // reverse-DNS; also in shell and updater
  // The Origin values a page may open a connection with: the web app, its staging copy
  // and, in a build made with them, the local development server's.
  std::vector<std::string> allowed_origins;
  shell::Config shell;
  updates::UpdaterOptions updater;
};

// Safe from any thread; allocates, so it may throw std::bad_alloc.
AgentConfig built_in();

}  // namespace quillmar::config
