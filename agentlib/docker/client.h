#pragma once

// A client of the Docker Engine HTTP API, speaking HTTP/1.1 (Beast) over a Unix socket, plain TCP
// or TLS. Only the four container operations the agents use are offered: remove, create, start and
// following the logs. Each request opens a connection of its own, so one Client is safe for
// concurrent use by several deployments; the one shared piece, the negotiated API version, is
// guarded by a mutex and negotiated once (HEAD /_ping, then GET /_ping) before the first request
// unless DOCKER_API_VERSION fixes it.
//
// Calls block the calling thread (a deployment's own thread, never an I/O thread). A stop request
// on the token closes the connection at once and the call fails with "context canceled"
// (Is(ErrCanceled)).
//
// Errors read as the engine's common client words them: "Error response from daemon: No such
// image: alpine:3.20", "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is
// the docker daemon running?", "error during connect: ...".

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kivo::docker {

inline const base::Error ErrCanceled = base::Error::Sentinel("context canceled");
// The engine answered 404 (no such container, no such image); the engine's text is the message.
inline const base::Error ErrNotFound = base::Error::Sentinel("not found");

// Negative, zero or positive as API version a ("1.9") is below, equal to or above b ("1.51").
int CompareVersions(std::string_view a, std::string_view b);

// Where and how to reach the engine.
struct Config {
  std::string host = "unix:///var/run/docker.sock";  // unix://path or tcp://host:port[/prefix]
  std::string certPath;    // TLS (https) when not empty: ca.pem, cert.pem, key.pem in it
  bool tlsVerify = false;  // verify the engine's certificate (DOCKER_TLS_VERIFY not empty)
  std::string apiVersion;  // fixed version ("1.44"); empty negotiates
};

// The standard settings: DOCKER_HOST (unset or empty: unix:///var/run/docker.sock),
// DOCKER_CERT_PATH, DOCKER_TLS_VERIFY, DOCKER_API_VERSION (a leading "v" dropped).
Config ConfigFromEnv();

// A container port: number and protocol, written "8080/tcp".
struct Port {
  int number = 0;
  std::string proto = "tcp";

  std::string String() const;
  // "80/tcp", "53/udp", or a bare number (tcp); nullopt when the text does not parse.
  static std::optional<Port> Parse(std::string_view text);
  auto operator<=>(const Port&) const = default;
};

struct PortBinding {
  std::string hostIp;
  std::string hostPort;  // decimal text, as the engine takes it
  bool operator==(const PortBinding&) const = default;
};

// The container configuration members the agents set; each is written only when set.
struct ContainerConfig {
  std::string image;
  std::vector<std::string> cmd;  // empty: the image's command
  std::vector<std::string> env;  // "NAME=value"
  std::string workingDir;
  std::set<Port> exposedPorts;
  std::map<std::string, std::string> labels;
};

struct HostConfig {
  std::vector<std::string> binds;  // "host-path:container-path"
  std::string restartPolicy;       // "unless-stopped"; empty leaves the engine's default
  std::map<Port, std::vector<PortBinding>> portBindings;
  bool autoRemove = false;
  // Container path to tmpfs mount options ("" takes the engine's defaults).
  std::map<std::string, std::string> tmpfs;
};

// The create request's JSON body: the configuration members at top level plus "HostConfig".
std::string CreateBody(const ContainerConfig& config, const HostConfig& host);

struct CreateResponse {
  std::string id;
  std::vector<std::string> warnings;
};

struct RemoveOptions {
  bool force = false;          // force=1: kill a running container first
  bool removeVolumes = false;  // v=1
  bool removeLinks = false;    // link=1
};

// The label each agent container carries with its deployment id, so a stop can find the
// container of a deployment the agent no longer remembers.
inline constexpr const char* kDeploymentLabel = "kivo.deployment";

// One entry of a container listing.
struct ContainerSummary {
  std::string id;
  std::vector<std::string> names;  // as the engine writes them, with a leading "/"
  std::map<std::string, std::string> labels;
  std::string state;  // "running", "exited", "created", ...
};

struct ListOptions {
  bool all = false;  // all=1: stopped containers too
  // The engine's filters, e.g. {"label", {"kivo.deployment=<id>"}}; every filter must match.
  std::map<std::string, std::vector<std::string>> filters;
};

struct LogsOptions {
  bool stdoutStream = true;
  bool stderrStream = true;
  bool follow = true;
  bool timestamps = false;
};

// An open log stream: the response body, read in pieces. Reading blocks; a stop request on the
// token the stream was opened with ends a pending read with ErrCanceled. Destroying the stream
// closes its connection.
class LogStream {
 public:
  virtual ~LogStream() = default;
  // Up to size bytes of the body; 0 at its end (the container stopped or was removed).
  virtual base::Result<std::size_t> Read(char* buf, std::size_t size) = 0;
};

class Client {
 public:
  // A client for config; fails only on a host that does not parse ("unable to parse docker host
  // `xyz`") or TLS files that cannot be loaded. Nothing is dialled yet.
  static base::Result<std::shared_ptr<Client>> New(Config config);
  static base::Result<std::shared_ptr<Client>> FromEnv() { return New(ConfigFromEnv()); }

  virtual ~Client() = default;

  // DELETE /containers/{name}; 204 is success.
  virtual base::Status ContainerRemove(std::stop_token stop, const std::string& name,
                                       const RemoveOptions& options) = 0;
  // POST /containers/create?name={name}
  virtual base::Result<CreateResponse> ContainerCreate(std::stop_token stop,
                                                       const ContainerConfig& config,
                                                       const HostConfig& host,
                                                       const std::string& name) = 0;
  // POST /containers/{id}/start; 204 and 304 are success.
  virtual base::Status ContainerStart(std::stop_token stop, const std::string& id) = 0;
  // GET /containers/{name}/logs; fails when the engine does not answer 200.
  virtual base::Result<std::unique_ptr<LogStream>> ContainerLogs(std::stop_token stop,
                                                                 const std::string& name,
                                                                 const LogsOptions& options) = 0;

  // GET /containers/json?all=1&filters=<JSON>
  virtual base::Result<std::vector<ContainerSummary>> ContainerList(std::stop_token stop,
                                                                    const ListOptions& options) = 0;

  // The version prefix in use ("1.51"), negotiating first when needed.
  virtual base::Result<std::string> APIVersion(std::stop_token stop) = 0;
};

// Force-removes every container, running or not, that carries label ("key=value"). Returns how
// many were removed; none is not an error, and one that vanished before its removal counts as
// removed.
base::Result<std::size_t> RemoveContainersWithLabel(Client& client, std::stop_token stop,
                                                    const std::string& label);

}  // namespace kivo::docker
