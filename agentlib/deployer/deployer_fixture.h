/*
 * Both factories take the same path: they fill a Spec with the fixed values of their program, pack
 * the other arguments into a DeployRequest through testRequest, and hand both to the Deployer
 * constructor. The client is only passed on, so a test that just reads fields back can give a null
 * one. Expected create bodies in the tests spell out these Spec values, so a change here has to be
 * made there too.
 */
#pragma once

// Deployers for the pipeline's tests, of the two shapes the agents use (a Go service and the PHP
// gateway), made from the request's fields. The agents' own constructors live with the agents.

#include <map>
#include <memory>
#include <string>

#include "agentlib/deployer/deployer.h"

namespace kivo::deployer {

inline protocol::DeployRequest testRequest(std::string id, std::string repository, std::string branch,
                                           int hostPort, std::map<std::string, std::string> env,
                                           std::string username, std::string password) {
  protocol::DeployRequest req;
  req.deploymentId = std::move(id);
  req.repository = std::move(repository);
  req.branch = std::move(branch);
  req.hostPort = hostPort;
  req.env = std::move(env);
  req.username = std::move(username);
  req.password = std::move(password);
  return req;
}

inline std::unique_ptr<Deployer> NewGo(std::shared_ptr<docker::Client> cli, std::string id,
                                       std::string repository, std::string repoPath, std::string branch,
                                       int hostPort, std::map<std::string, std::string> env,
                                       std::string username, std::string password) {
  Spec spec;
  spec.imageTag = "alpine:3.20";
  spec.bindMount = "/src";
  spec.workdir = "/src";
  // Built while repository still holds its text, since the return statement moves it into the
  // request. Repository "svc" gives "/src/app-svc", the binary of the build stage as seen through
  // the bind mount.
  spec.cmd = {"/src/app-" + repository};
  spec.exposedPorts = portSet({"8080/tcp"});
  return std::make_unique<Deployer>(
      Kind::kGo, std::move(cli),
      testRequest(std::move(id), std::move(repository), std::move(branch), hostPort, std::move(env),
                  std::move(username), std::move(password)),
      std::move(repoPath), std::move(spec));
}

inline std::unique_ptr<Deployer> NewPHP(std::shared_ptr<docker::Client> cli, std::string id,
                                        std::string repository, std::string repoPath, std::string branch,
                                        int hostPort, std::map<std::string, std::string> env,
                                        std::string username, std::string password,
                                        AfterStartHook afterStart) {
  Spec spec;
  spec.imageTag = "php:8.3-apache";
  spec.bindMount = "/var/www/html/halden-reef";
  spec.workdir = "/var/www/html/halden-reef";
  spec.cmd = {"apache2-foreground"};
  spec.exposedPorts = portSet({"80/tcp"});
  // Repeats the path of bindMount and workdir, so the three have to change together.
  spec.extraEnv = {"APACHE_DOCUMENT_ROOT=/var/www/html/halden-reef"};
  // Puts "git reset" ahead of "git fetch", so a PHP run without a hook has six stages where a Go
  // run has five.
  spec.preGitReset = true;
  spec.afterStart = std::move(afterStart);
  return std::make_unique<Deployer>(
      Kind::kPHP, std::move(cli),
      testRequest(std::move(id), std::move(repository), std::move(branch), hostPort, std::move(env),
                  std::move(username), std::move(password)),
      std::move(repoPath), std::move(spec));
}

}  // namespace kivo::deployer
