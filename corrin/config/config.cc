#include "corrin/config/config.h"

#include "base/env.h"

namespace kivo::config {
namespace {

// The targets of the flags are the fields of cfg, so cfg must stay where it is while flags parses.
void defineFlags(base::FlagSet& flags, Config& cfg) {
  cfg.Addr = base::envOr("KIVO_ADDR", ":8080");
  cfg.DataDir = base::envOr("KIVO_DATA", "./data");
  cfg.AgentToken = base::envOr("KIVO_AGENT_TOKEN", "");
  flags.String("addr", &cfg.Addr, "control plane listen addr");
  flags.String("data", &cfg.DataDir, "data directory for sqlite and logs");
}

}  // namespace

Loaded Parse(const std::string& program, const std::vector<std::string>& args) {
  Loaded loaded;
  base::FlagSet flags(program);
  defineFlags(flags, loaded.config);
  loaded.parse = flags.Parse(args);
  return loaded;
}

Config Load(int argc, char** argv) {
  Config cfg;
  base::FlagSet flags(argc > 0 ? argv[0] : "corrin");
  defineFlags(flags, cfg);
  flags.ParseOrExit(argc, argv);
  return cfg;
}

}  // namespace kivo::config
