// What the server is configured with: plain values, made by app/ from the agent's
// configuration and fixed for the life of the process.
#pragma once

#include <string>
#include <vector>

namespace quillmar::server {

struct ServerConfig {
  std::string version;                       // what Status reports
  std::vector<std::string> allowed_origins;  // see origin.h
};

}  // namespace quillmar::server
