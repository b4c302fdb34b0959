#include "agentlib/deployer/deployer.h"

#include <sys/stat.h>

#include "agentlib/deployer/log_demux.h"
#include "agentlib/process/process.h"
#include "base/logger.h"
#include "base/strings.h"

namespace kivo::deployer {
namespace {

constexpr std::size_t kLogReadSize = 4096;
// Log events handed to the queue at once at most; one queue's worth.
constexpr std::size_t kLogBatch = kEventQueueCapacity;

protocol::Event event(const std::string& id, const char* kind) {
  protocol::Event e;
  e.deploymentId = id;
  e.kind = kind;
  e.at = protocol::NowMillis();
  return e;
}

struct Stage {
  const char* name;
  std::function<base::Status()> work;
};

}  // namespace

std::string containerName(const std::string& repository) { return "kivo-" + repository; }

std::set<docker::Port> portSet(const std::vector<std::string>& ports) {
  std::set<docker::Port> out;
  for (const auto& text : ports) {
    if (auto port = docker::Port::Parse(text)) out.insert(*port);
  }
  return out;
}

Deployer::Deployer(Kind kind, std::shared_ptr<docker::Client> cli, const protocol::DeployRequest& req,
                   std::string repoPath, Spec spec)
    : kind_(kind),
      cli_(std::move(cli)),
      id_(req.deploymentId),
      repository_(req.repository),
      repoPath_(std::move(repoPath)),
      branch_(req.branch),
      hostPort_(req.hostPort),
      env_(req.env),
      creds_(gitutil::Creds{req.username, req.password}),
      spec_(std::move(spec)) {}

std::string Deployer::containerID() const {
  std::lock_guard lock(mu_);
  return containerID_;
}

void QueueSink::Put(protocol::Event event) { queue_.PushBlocking(std::move(event)); }

// StreamLogs is the queue's only producer while it runs, so the room it sees can only grow until
// its own pushes use it: that many events go in without waking the consumer, which is woken once
// at the end, or before a push that has to wait for room (the consumer must run to make it).
void QueueSink::PutLogs(std::stop_token, std::vector<protocol::Event>& lines) {
  bool wake = false;
  std::size_t room = 0;
  for (auto& e : lines) {
    if (room == 0) room = queue_.Capacity() - std::min(queue_.Size(), queue_.Capacity());
    if (room > 0) {
      bool owed = false;
      queue_.TryPushQuiet(std::move(e), owed);  // fails only once closed, as a blocking push would
      wake = wake || owed;
      --room;
      continue;
    }
    queue_.WakeConsumer();
    wake = false;
    queue_.PushBlocking(std::move(e));
  }
  if (wake) queue_.WakeConsumer();
  lines.clear();
}

void Deployer::SetCancelReason(std::string reason) {
  std::lock_guard lock(mu_);
  reason_ = std::move(reason);
}

std::string Deployer::cancelReason() const {
  std::lock_guard lock(mu_);
  return reason_;
}

std::string Deployer::Run(std::stop_token stop, EventSink& events) {
  std::vector<Stage> stages;
  if (spec_.preGitReset) {
    stages.push_back({kStageGitReset, [&] { return gitutil::ResetHard(stop, repoPath_).status; }});
  }
  stages.push_back({kStageGitFetch, [&] { return gitutil::Fetch(stop, repoPath_, creds_); }});
  stages.push_back({kStageGitCheckout, [&]() -> base::Status {
                      // Checked before the checkout too: a forced checkout would overwrite the
                      // agent's own files with the branch's before the check after it could refuse.
                      for (const auto& rev : {"refs/heads/" + branch_, "refs/remotes/origin/" + branch_}) {
                        if (auto tracked = trackedAgentFiles(stop, rev); tracked && *tracked) {
                          return refusal(kStageGitCheckout);
                        }
                      }
                      if (auto out = gitutil::Checkout(stop, repoPath_, branch_, creds_); !out) return out;
                      return refuseTrackedAgentDir(stop, kStageGitCheckout);
                    }});
  stages.push_back({kStageGitPull, [&]() -> base::Status {
                      if (auto out = gitutil::Pull(stop, repoPath_, creds_); !out) return out;
                      return refuseTrackedAgentDir(stop, kStageGitPull);
                    }});
  if (kind_ == Kind::kGo) {
    stages.push_back({kStageGoBuild, [&] { return buildGo(stop); }});
  } else {
    stages.push_back({kStageComposerInstall, [&] { return composerInstall(stop); }});
  }
  stages.push_back({kStageStartContainer, [&] { return startContainer(stop); }});
  if (spec_.afterStart) {
    stages.push_back({kStageRestoreRoutes, [&] { return spec_.afterStart(stop, *this); }});
  }

  const std::string logName = "deploy " + id_ + " " + repository_ + "@" + branch_ + ": ";
  base::Log(logName + "started");
  auto fail = [&](const char* stage, std::string text) {
    base::Log(logName + "FAILED at " + stage + ": " + text);  // the logger escapes line breaks
    auto done = event(id_, protocol::kKindProgress);
    done.state = protocol::kStateFailed;
    done.stage = stage;
    done.line = std::move(text);
    events.Put(std::move(done));
    auto failed = event(id_, protocol::kKindStatus);
    failed.state = protocol::kStateFailed;
    events.Put(std::move(failed));
    return std::string(protocol::kStateFailed);
  };
  for (const auto& stage : stages) {
    // A stage that ignored a cancellation is followed by no other.
    if (stop.stop_requested()) {
      std::string reason = cancelReason();
      return fail(stage.name, reason.empty() ? docker::ErrCanceled.message() : reason);
    }
    auto starting = event(id_, protocol::kKindProgress);
    starting.stage = stage.name;
    starting.line = std::string("starting ") + stage.name;
    events.Put(std::move(starting));
    auto status = stage.work();
    if (status) {
      auto done = event(id_, protocol::kKindProgress);
      done.stage = stage.name;
      done.line = "ok";
      events.Put(std::move(done));
      continue;
    }
    std::string reason = stop.stop_requested() ? cancelReason() : std::string();
    return fail(stage.name, reason.empty() ? status.error().message() : reason);
  }
  base::Log(logName + protocol::kStateRunning);
  auto running = event(id_, protocol::kKindStatus);
  running.state = protocol::kStateRunning;
  events.Put(std::move(running));
  return protocol::kStateRunning;
}

base::Result<bool> Deployer::trackedAgentFiles(std::stop_token stop, const std::string& rev) {
  std::vector<std::string> args = rev.empty()
                                      ? std::vector<std::string>{"ls-files", "--", kAgentDir}
                                      : std::vector<std::string>{"ls-tree", "-r", "--name-only", rev, "--", kAgentDir};
  auto out = gitutil::runGit(stop, repoPath_, gitutil::Creds{}, args);
  if (!out.ok()) return base::Fail(out.status.error());
  return !base::TrimSpace(out.text).empty();
}

base::Status Deployer::refusal(const char* stage) const {
  return base::Fail(base::Cat(stage, ": branch ", base::Quote(branch_), " tracks ", kAgentDir,
                              ", which holds the agent's own files"));
}

base::Status Deployer::refuseTrackedAgentDir(std::stop_token stop, const char* stage) {
  auto tracked = trackedAgentFiles(stop, "");
  if (!tracked) return base::Fail(tracked.error());
  if (*tracked) return refusal(stage);
  return {};
}

base::Status Deployer::buildGo(std::stop_token stop) {
  std::string output = repoPath_ + "/app-" + repository_;
  auto out = process::Run({"go", {"build", "-o", output, "./..."}, repoPath_, {}}, std::move(stop));
  if (out.ok()) return {};
  const auto& err = out.status.error();
  return base::Fail(base::Error::WithCause("go build: " + err.message() + ": " + out.text, err));
}

base::Status Deployer::composerInstall(std::stop_token) {
  if (!process::LookPath("composer")) return {};
  struct stat st {};
  if (::stat((repoPath_ + "/composer.json").c_str(), &st) != 0) return {};
  // Runs to its end whatever the stop (the next stage notices it), and its output and exit status
  // never decide the deployment: the gateway runs with whatever vendor/ the checkout holds.
  // No scripts and no plugins: the container can write the checkout, vendor/ included, and
  // composer would otherwise run what it finds there on the host as the agent's user.
  process::Run({"composer",
                {"install", "--no-dev", "--no-interaction", "--no-progress", "--no-scripts", "--no-plugins"},
                repoPath_,
                {}});
  return {};
}

base::Status Deployer::startContainer(std::stop_token stop) {
  std::string name = containerName(repository_);
  // A container of an earlier deployment, running or not, gives way; a missing one is no failure.
  (void)cli_->ContainerRemove(stop, name, docker::RemoveOptions{.force = true});

  docker::ContainerConfig config;
  config.image = spec_.imageTag;
  config.cmd = spec_.cmd;
  for (const auto& [k, v] : env_) config.env.push_back(k + "=" + v);
  config.env.insert(config.env.end(), spec_.extraEnv.begin(), spec_.extraEnv.end());
  config.workingDir = spec_.workdir;
  config.exposedPorts = spec_.exposedPorts;
  // The label finds this deployment's container again, also after an agent restart.
  config.labels = {{docker::kDeploymentLabel, id_}};

  docker::HostConfig host;
  host.binds = {repoPath_ + ":" + spec_.bindMount};
  host.restartPolicy = "unless-stopped";
  // The container must neither read the repository's metadata and the agent's files nor plant
  // anything there (a hook, a remote URL) for the agent to run or follow on the host: it sees
  // empty tmpfs mounts over both, and what it writes there vanishes with it.
  host.tmpfs = {{spec_.bindMount + "/.git", ""}, {spec_.bindMount + "/" + kAgentDir, ""}};
  if (hostPort_ > 0) {
    for (const auto& port : spec_.exposedPorts) {
      host.portBindings[port] = {docker::PortBinding{"0.0.0.0", std::to_string(hostPort_)}};
    }
  }

  auto created = cli_->ContainerCreate(stop, config, host, name);
  if (!created) return base::Fail(base::Error::Wrap("container create", created.error()));
  {
    std::lock_guard lock(mu_);
    containerID_ = created->id;
  }
  if (auto started = cli_->ContainerStart(stop, created->id); !started) {
    return base::Fail(base::Error::Wrap("container start", started.error()));
  }
  return {};
}

base::Status RemoveDeploymentContainer(docker::Client& cli, std::stop_token stop,
                                       const std::string& id, std::chrono::milliseconds limit) {
  process::TimeLimit bounded(std::move(stop), limit);
  auto removed = docker::RemoveContainersWithLabel(
      cli, bounded.token(), std::string(docker::kDeploymentLabel) + "=" + id);
  if (removed) return {};
  if (bounded.Expired()) {
    return base::Fail(
        base::Cat("container remove: no answer from the engine within ", limit.count(), " ms"));
  }
  return base::Fail(removed.error());
}

base::Status Deployer::Stop(std::stop_token stop, std::chrono::milliseconds limit) {
  auto removed = RemoveDeploymentContainer(*cli_, std::move(stop), id_, limit);
  {
    std::lock_guard lock(mu_);
    containerID_.clear();
  }
  return removed;
}

void Deployer::StreamLogs(std::stop_token stop, EventSink& events) {
  auto stream = cli_->ContainerLogs(stop, containerName(repository_), docker::LogsOptions{});
  if (!stream) return;
  // The lines of one read are collected and handed over together before the next read (or sooner
  // when kLogBatch lines piled up), so the consumer is woken once per batch, not once per line, and
  // no line waits behind a read that may block.
  std::vector<protocol::Event> batch;
  batch.reserve(kLogBatch);
  LogDemux demux([&](std::string line) {
    auto e = event(id_, protocol::kKindLog);
    e.line = std::move(line);
    batch.push_back(std::move(e));
    if (batch.size() >= kLogBatch) events.PutLogs(stop, batch);
  });
  char buf[kLogReadSize];
  for (;;) {
    // The engine ends the stream when the container stops or is removed, so the end (or a
    // cancelled read) is the normal end of a deployment's output, not a failure.
    auto got = (*stream)->Read(buf, sizeof buf);
    if (!got || *got == 0) break;
    demux.Feed(std::string_view(buf, *got));
    if (!batch.empty()) events.PutLogs(stop, batch);
  }
}

}  // namespace kivo::deployer
