/*
 * Drives the engine client through real sockets and checks both what goes over the wire and what
 * the caller gets back. Most tests pair a client with a fake engine in a temporary directory, make
 * calls, then inspect the requests the fake recorded. Answers the fake does not give come from
 * small threaded servers that send fixed bytes over a Unix socket or TLS, and one test uses a real
 * engine unless that is skipped. The helper servers listen before a client is made, and their
 * destructors must wake and join the accepting thread. Request counts depend on whether a test
 * fixes the API version, because negotiation adds pings of its own.
 */
#include "agentlib/docker/client.h"

#include <stdlib.h>
#include <unistd.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "agentlib/process/process.h"
#include "agentlib/testing/fake_engine.h"
#include "agentlib/testing/test_engine.h"
#include "base/testing/temp_dir.h"

namespace kivo::docker {
namespace {

using kivo::testing::FakeEngine;
using kivo::testing::TempDir;

// Leaving version empty keeps negotiation on, so the first call also puts a ping into
// engine.Requests(). Tests that count requests have to allow for it or pass a version.
std::shared_ptr<Client> clientFor(const FakeEngine& engine, std::string version = "") {
  Config config;
  config.host = engine.Host();
  config.apiVersion = std::move(version);
  auto client = Client::New(config);
  EXPECT_TRUE(client.has_value()) << client.error().message();
  return *client;
}

ContainerConfig imageOnly(std::string image) {
  ContainerConfig config;
  config.image = std::move(image);
  return config;
}

// Turns a success into "", so comparing the result with "" asserts success and comparing it with a
// text asserts that exact failure.
std::string errorOf(const base::Status& s) { return s ? "" : s.error().message(); }

// The name becomes the suffix of the generated test's name, so it must be unique and hold only
// letters, digits and underscores.
struct EnvCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> env;
  Config want;
};

class FromEnv : public ::testing::TestWithParam<EnvCase> {};

TEST_P(FromEnv, ReadsTheStandardSettings) {
  // All four variables are cleared first, so settings of the machine running the tests cannot leak
  // into a case that leaves one unset.
  for (const char* var : {"DOCKER_HOST", "DOCKER_CERT_PATH", "DOCKER_TLS_VERIFY", "DOCKER_API_VERSION"}) {
    ::unsetenv(var);
  }
  for (const auto& [k, v] : GetParam().env) ::setenv(k, v, 1);
  Config got = ConfigFromEnv();
  // The environment belongs to the whole process, so the case's variables are removed before
  // anything else can read them.
  for (const auto& [k, v] : GetParam().env) ::unsetenv(k);
  EXPECT_EQ(got.host, GetParam().want.host);
  EXPECT_EQ(got.certPath, GetParam().want.certPath);
  EXPECT_EQ(got.tlsVerify, GetParam().want.tlsVerify);
  EXPECT_EQ(got.apiVersion, GetParam().want.apiVersion);
}

// A host set to "" must give the same default as an unset one. DOCKER_TLS_VERIFY is "0" in the TLS
// case and still turns verification on, because only emptiness counts, not the value. "v1.44" must
// lose its "v".
INSTANTIATE_TEST_SUITE_P(
    Cases, FromEnv,
    ::testing::Values(
        EnvCase{"unset", {}, Config{"unix:///var/run/docker.sock", "", false, ""}},
        EnvCase{"empty_host", {{"DOCKER_HOST", ""}}, Config{"unix:///var/run/docker.sock", "", false, ""}},
        EnvCase{"tcp_tls", {{"DOCKER_HOST", "tcp://10.0.0.2:2376"}, {"DOCKER_CERT_PATH", "/certs"},
                            {"DOCKER_TLS_VERIFY", "0"}},
                Config{"tcp://10.0.0.2:2376", "/certs", true, ""}},
        EnvCase{"version_with_v", {{"DOCKER_API_VERSION", "v1.44"}},
                Config{"unix:///var/run/docker.sock", "", false, "1.44"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NewClient, RefusesBadHostsAndMissingCertificates) {
  auto bad = Client::New(Config{"xyz", "", false, ""});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "unable to parse docker host `xyz`");

  // The new directory holds no ca.pem, so New must fail on the file itself. Nothing has to listen
  // on the port, since creating a client does not connect.
  TempDir certs;
  auto noCA = Client::New(Config{"tcp://127.0.0.1:2376", certs.path(), true, ""});
  ASSERT_FALSE(noCA.has_value());
  EXPECT_EQ(noCA.error().message(), "could not read CA certificate \"" + certs.Join("ca.pem") +
                                        "\": open " + certs.Join("ca.pem") + ": no such file or directory");
}

// The engine's 1.43 is below the client's own 1.51, so 1.43 has to appear in the paths. Both
// operations fail for want of a container, which does not matter here: they are recorded all the
// same.
TEST(Negotiation, PingsOnceAndUsesTheLowerVersion) {
  TempDir dir;
  FakeEngine engine(dir.path());
  engine.SetAPIVersion("1.43");
  auto client = clientFor(engine);
  ASSERT_EQ(errorOf(client->ContainerRemove({}, "a", {})), "Error response from daemon: No such container: a");
  ASSERT_FALSE(client->ContainerStart({}, "b"));
  auto requests = engine.Requests();
  // One HEAD ping plus two operations. A fourth request would mean that the second call negotiated
  // again or that a GET followed a HEAD that had succeeded.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[0].path, "/_ping");
  EXPECT_EQ(requests[1].path, "/v1.43/containers/a");
  EXPECT_EQ(requests[2].path, "/v1.43/containers/b/start");
}

TEST(Negotiation, KeepsItsOwnVersionBelowANewerEngineAndFallsBackToGet) {
  TempDir dir;
  FakeEngine engine(dir.path());
  // 1.60 is above the client's 1.51, so the result must stay at 1.51 rather than follow the
  // engine.
  engine.SetAPIVersion("1.60");
  // Refusing the ping with 405 makes the HEAD fail, which is what brings out the second request, a
  // GET.
  engine.FailOperation("ping", 405, "method not allowed");
  auto client = clientFor(engine);
  auto version = client->APIVersion({});
  ASSERT_TRUE(version.has_value()) << version.error().message();
  EXPECT_EQ(*version, "1.51");
  auto requests = engine.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[1].method, "GET");
}

TEST(Negotiation, AFixedVersionSkipsThePing) {
  TempDir dir;
  FakeEngine engine(dir.path());
  auto client = clientFor(engine, "1.44");
  // The call fails because no container x exists, but its request is still recorded, and it must
  // be the only one.
  ASSERT_FALSE(client->ContainerStart({}, "x"));
  auto requests = engine.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1.44/containers/x/start");
}

TEST(Operations, SendTheOptionsAndBodiesGiven) {
  TempDir dir;
  FakeEngine engine(dir.path());
  auto client = clientFor(engine);
  // The members are given by position: image, command, environment, working directory, exposed
  // ports, labels. Reordering the struct's fields would change what this line means.
  ContainerConfig config{"alpine:3.20", {"/src/app-x"}, {"A=1", "B=<&>"}, "/src", {Port{8080, "tcp"}}, {}};
  HostConfig host;
  host.binds = {"/srv/checkout:/src"};
  host.restartPolicy = "unless-stopped";
  host.portBindings[Port{8080, "tcp"}] = {PortBinding{"0.0.0.0", "8081"}};
  auto created = client->ContainerCreate({}, config, host, "kivo-x");
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_EQ(created->id.size(), 64u);
  ASSERT_TRUE(client->ContainerStart({}, created->id));
  EXPECT_TRUE(engine.Container("kivo-x")->running);
  // Starting a running container is a success (304).
  ASSERT_TRUE(client->ContainerStart({}, created->id));
  ASSERT_TRUE(client->ContainerRemove({}, "kivo-x", RemoveOptions{.force = true}));
  EXPECT_FALSE(engine.Container("kivo-x").has_value());

  // The fake keeps its records after the container is gone, so the requests can be checked at the
  // end. at(0) throws when nothing was recorded, which fails the test instead of reading past an
  // empty list.
  auto create = engine.RequestsOf("create").at(0);
  EXPECT_EQ(create.query, "name=kivo-x");
  EXPECT_EQ(create.body,
            "{\"Image\":\"alpine:3.20\",\"Cmd\":[\"/src/app-x\"],\"Env\":[\"A=1\",\"B=\\u003c\\u0026\\u003e\"],"
            "\"WorkingDir\":\"/src\",\"ExposedPorts\":{\"8080/tcp\":{}},\"HostConfig\":{\"Binds\":"
            "[\"/srv/checkout:/src\"],\"RestartPolicy\":{\"Name\":\"unless-stopped\","
            "\"MaximumRetryCount\":0},\"PortBindings\":{\"8080/tcp\":[{\"HostIp\":\"0.0.0.0\","
            "\"HostPort\":\"8081\"}]}}}");
  // Options left false are not sent as "=0"; they are missing from the query altogether.
  EXPECT_EQ(engine.RequestsOf("remove").at(0).query, "force=1");
  EXPECT_EQ(engine.RequestsOf("start").at(0).body, "");
}

TEST(Operations, LabelsAndTmpfsReachTheEngineAndFindTheContainerAgain) {
  TempDir dir;
  FakeEngine engine(dir.path());
  auto client = clientFor(engine);
  ContainerConfig config = imageOnly("alpine:3.20");
  config.labels = {{kDeploymentLabel, "d1"}};
  HostConfig host;
  // An empty option text must still be written as "", because the path alone asks for the mount.
  host.tmpfs = {{"/src/.git", ""}, {"/src/.kivo", "size=1m"}};
  ASSERT_TRUE(client->ContainerCreate({}, config, host, "kivo-a"));
  EXPECT_EQ(engine.RequestsOf("create").at(0).body,
            "{\"Image\":\"alpine:3.20\",\"Labels\":{\"kivo.deployment\":\"d1\"},\"HostConfig\":"
            "{\"Tmpfs\":{\"/src/.git\":\"\",\"/src/.kivo\":\"size=1m\"}}}");
  // A stopped container of another deployment, and one without the label.
  engine.AddContainer("kivo-b", "alpine:3.20", {{kDeploymentLabel, "d2"}}, false);
  engine.AddContainer("other", "alpine:3.20", {}, true);

  // The first member is all=true. It is needed because kivo-b is not running and a plain listing
  // would leave it out.
  auto listed = client->ContainerList({}, ListOptions{true, {{"label", {"kivo.deployment=d2"}}}});
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).names, std::vector<std::string>{"/kivo-b"});
  EXPECT_EQ(listed->at(0).labels.at(kDeploymentLabel), "d2");
  EXPECT_EQ(listed->at(0).state, "created");
  // Decoded, the filter reads {"label":["kivo.deployment=d2"]}. The quotes, braces and the "="
  // inside the value have to be percent-encoded to survive as one query parameter.
  EXPECT_EQ(engine.RequestsOf("list").at(0).query,
            "all=1&filters=%7B%22label%22%3A%5B%22kivo.deployment%3Dd2%22%5D%7D");

  // Stopped ones are found too; the unlabelled container and the other deployment's stay.
  auto removed = RemoveContainersWithLabel(*client, {}, "kivo.deployment=d2");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(engine.RequestsOf("remove").at(0).query, "force=1");
  removed = RemoveContainersWithLabel(*client, {}, "kivo.deployment=gone");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 0u);
  EXPECT_TRUE(engine.Container("kivo-a") && engine.Container("other"));
  EXPECT_FALSE(engine.Container("kivo-b"));

  // When the listing fails nothing may be removed, even though kivo-a carries the label asked for.
  // The error gains a "container list: " prefix that tells which step broke.
  engine.FailOperation("list", 500, "list broke");
  removed = RemoveContainersWithLabel(*client, {}, "kivo.deployment=d1");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "container list: Error response from daemon: list broke");
  EXPECT_TRUE(engine.Container("kivo-a"));
}

// The same requests against the real test engine: the tmpfs hides the checkout's .git from the
// container and keeps its writes there away from the host, and the label finds the container.
TEST(RealEngine, TmpfsHidesTheMountedMetadataAndTheLabelFindsTheContainer) {
  if (kivo::testing::SkipEngine()) GTEST_SKIP() << kivo::testing::kSkipEngineNote;
  auto engine = kivo::testing::TestEngine::FromFixture();
  ASSERT_TRUE(engine) << engine.error().message();
  TempDir checkout;
  ::mkdir(checkout.Join(".git").c_str(), 0755);
  kivo::testing::WriteFile(checkout.Join(".git/config"), "[core]\n");
  auto client = Client::New(Config{engine->Host(), "", false, ""});
  ASSERT_TRUE(client) << client.error().message();

  const std::string name = "kivo-client-test";
  // Gone again however the test ends.
  struct Removal {
    // A reference is enough here: the guard is declared after engine, so it is destroyed first,
    // while the engine still exists.
    const kivo::testing::TestEngine& engine;
    std::string name;
    // The result is dropped on purpose. When the test passes, the container has already been
    // removed by label, and the command has nothing left to do.
    ~Removal() { (void)engine.Docker({"rm", "-f", name}); }
  } removal{*engine, name};
  ContainerConfig config = imageOnly("alpine:3.20");
  // On an empty tmpfs "ls -A" prints nothing, so the output is just "done". If the checkout's .git
  // showed through, "config" would be printed before it. The write to hooks then tests the other
  // direction, from the container to the host.
  config.cmd = {"sh", "-c", "ls -A /src/.git; echo planted > /src/.git/hooks; echo done"};
  config.labels = {{kDeploymentLabel, "client-test"}};
  HostConfig host;
  host.binds = {checkout.path() + ":/src"};
  host.tmpfs = {{"/src/.git", ""}};
  auto created = (*client)->ContainerCreate({}, config, host, name);
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_TRUE((*client)->ContainerStart({}, created->id));
  // Waiting for the exit makes the log complete before it is fetched, and makes the "exited" state
  // checked further down certain.
  auto waited = engine->Docker({"wait", name});
  auto logs = engine->Docker({"logs", name});
  EXPECT_EQ(logs.stdoutText, "done\n") << waited.stdoutText << logs.stderrText;
  EXPECT_FALSE(std::filesystem::exists(checkout.Join(".git/hooks")));
  EXPECT_EQ(kivo::testing::ReadFile(checkout.Join(".git/config")), "[core]\n");

  auto listed =
      (*client)->ContainerList({}, ListOptions{true, {{"label", {"kivo.deployment=client-test"}}}});
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).id, created->id);
  EXPECT_EQ(listed->at(0).names, std::vector<std::string>{"/" + name});
  EXPECT_EQ(listed->at(0).state, "exited");
  auto removed = RemoveContainersWithLabel(**client, {}, "kivo.deployment=client-test");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(engine->ContainerId(name), "");
}

TEST(Operations, WordEngineErrorsAsTheCommonClient) {
  TempDir dir;
  FakeEngine engine(dir.path());
  auto client = clientFor(engine);
  auto missing = client->ContainerCreate({}, imageOnly("nope:1"), {}, "kivo-y");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Error response from daemon: No such image: nope:1");
  EXPECT_TRUE(missing.error().Is(ErrNotFound));

  // This create must succeed, since it takes the name that the next one collides with.
  ASSERT_TRUE(client->ContainerCreate({}, imageOnly("alpine:3.20"), {}, "kivo-y"));
  auto taken = client->ContainerCreate({}, imageOnly("alpine:3.20"), {}, "kivo-y");
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(taken.error().message().starts_with(
      "Error response from daemon: Conflict. The container name \"/kivo-y\" is already in use"));
  // Only a 404 maps to ErrNotFound; a name conflict must stay distinguishable from a missing
  // image.
  EXPECT_FALSE(taken.error().Is(ErrNotFound));

  // The engine's text ends in a newline here, and the expected message shows that it is trimmed.
  engine.FailOperation("start", 500, "driver failed programming external connectivity: port is already allocated\n");
  EXPECT_EQ(errorOf(client->ContainerStart({}, "kivo-y")),
            "Error response from daemon: driver failed programming external connectivity: port is "
            "already allocated");

  // A missing container is reported by the opening call itself, so no stream is ever handed out
  // for it.
  auto logs = client->ContainerLogs({}, "nothere", {});
  ASSERT_FALSE(logs.has_value());
  EXPECT_EQ(logs.error().message(), "Error response from daemon: No such container: nothere");
}

TEST(Operations, ReportAnUnreachableEngine) {
  TempDir dir;
  // Nothing ever creates this socket. New still succeeds because it does not connect, and the
  // failure appears with the first call.
  Config config{"unix://" + dir.Join("none.sock"), "", false, ""};
  auto client = Client::New(config);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(errorOf((*client)->ContainerStart({}, "x")),
            "Cannot connect to the Docker daemon at unix://" + dir.Join("none.sock") +
                ". Is the docker daemon running?");
}

// Answers every request on a Unix socket with one canned response and closes the connection, for
// answers the fake engine does not give (bodies ended by the close, odd error bodies).
class CannedServer {
 public:
  // The acceptor is bound and listening before the thread starts, so a client may connect as soon
  // as the constructor returns.
  CannedServer(const std::string& path, std::string response)
      : response_(std::move(response)), acceptor_(io_, boost::asio::local::stream_protocol::endpoint(path)) {
    thread_ = std::thread([this] {
      for (;;) {
        // Declared inside the loop, so the end of each round closes the connection. That close is
        // what ends a body sent without a length.
        boost::asio::local::stream_protocol::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        // The flag is looked at after accept returns, because the destructor's own connection
        // arrives as an ordinary, successful accept.
        if (ec || stopping_) return;
        std::string request;
        // Reads up to the blank line that ends the headers; the request's content plays no part in
        // the answer.
        boost::asio::read_until(socket, boost::asio::dynamic_buffer(request), "\r\n\r\n", ec);
        boost::asio::write(socket, boost::asio::buffer(response_), ec);
      }
    });
  }
  ~CannedServer() {
    // Must be set before the connection below. Otherwise the thread could take that connection for
    // a request, answer it and block in accept again, and join would never return.
    stopping_ = true;
    // Wakes the accept with one last connection.
    boost::asio::local::stream_protocol::socket poke(io_);
    boost::system::error_code ec;
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }

 private:
  std::string response_;
  boost::asio::io_context io_;
  boost::asio::local::stream_protocol::acceptor acceptor_;
  // Written by the destructing thread and read by the accepting one, hence atomic.
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

// An empty error means that the call is expected to succeed.
struct CannedCase {
  const char* name;
  const char* response;
  const char* error;
};

class CannedAnswers : public ::testing::TestWithParam<CannedCase> {};

TEST_P(CannedAnswers, AreWordedLikeTheCommonClient) {
  TempDir dir;
  CannedServer server(dir.Join("e.sock"), GetParam().response);
  // The fixed version matters: with negotiation on, the canned response would answer the ping
  // instead of the start request.
  auto client = Client::New(Config{"unix://" + dir.Join("e.sock"), "", false, "1.44"});
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(errorOf((*client)->ContainerStart({}, "x")), GetParam().error);
}

// The cases cover an error body trimmed to "boom", JSON without a message, which falls back to the
// status line, and an empty body, which yields a text naming the route. 304 counts as success. The
// last answer stops in the middle of a header name, so its 204 must not be taken as success.
INSTANTIATE_TEST_SUITE_P(
    Cases, CannedAnswers,
    ::testing::Values(
        CannedCase{"text_body_ended_by_close",
                   "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n  boom \n",
                   "Error response from daemon: boom"},
        CannedCase{"json_without_message",
                   "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\nContent-Length: 3\r\n\r\n{}\n",
                   "Error response from daemon: API returned a 500 (Internal Server Error) but provided no error-message"},
        CannedCase{"empty_body",
                   "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
                   "request returned 404 Not Found for API route and version "
                   "http://api.moby.localhost/v1.44/containers/x/start, check if the server supports the "
                   "requested API version"},
        CannedCase{"not_modified", "HTTP/1.1 304 Not Modified\r\n\r\n", ""},
        CannedCase{"cut_short", "HTTP/1.1 204 No Content\r\nContent", "error during connect: POST "
                   "\"http://api.moby.localhost/v1.44/containers/x/start\": unexpected EOF"}),
    [](const auto& info) { return std::string(info.param.name); });

// An error ends the loop just as the end of the body does, and what was read so far is returned.
// Callers therefore notice a broken stream only by comparing the content.
std::string readAll(LogStream& stream) {
  std::string out;
  char buf[7];  // small reads: the body arrives over many of them
  for (;;) {
    auto got = stream.Read(buf, sizeof buf);
    if (!got || *got == 0) return out;
    out.append(buf, *got);
  }
}

// The response has neither a length nor chunks, so only the close marks its end. The result is
// compared with the raw frames: the stream passes frame headers through and does not separate
// stdout from stderr.
TEST(Logs, ReadsABodyEndedByTheClose) {
  TempDir dir;
  std::string frames = FakeEngine::Frame(1, "hello\n") + FakeEngine::Frame(2, "world\n");
  CannedServer server(dir.Join("e.sock"),
                      "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.multiplexed-stream\r\n"
                      "Connection: close\r\n\r\n" + frames);
  auto client = Client::New(Config{"unix://" + dir.Join("e.sock"), "", false, "1.44"});
  auto stream = (*client)->ContainerLogs({}, "x", {});
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  EXPECT_EQ(readAll(**stream), frames);
}

TEST(Logs, FollowsChunkedOutputUntilTheContainerIsRemoved) {
  TempDir dir;
  FakeEngine engine(dir.path());
  engine.SetWriteSplit(3);
  auto client = clientFor(engine);
  ASSERT_TRUE(client->ContainerCreate({}, imageOnly("alpine:3.20"), {}, "kivo-z"));
  engine.AppendLog("kivo-z", 1, "before\n");
  auto stream = client->ContainerLogs({}, "kivo-z", {});
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  // The stream options left at their defaults turn into these parameters. timestamps is false and
  // so is absent, while tail is sent even though it is empty.
  EXPECT_EQ(engine.RequestsOf("logs").at(0).query, "follow=1&stderr=1&stdout=1&tail=");
  std::string got;
  std::thread reader([&] { got = readAll(**stream); });
  // Appending only once the stream is open makes "after" arrive through following, whereas
  // "before" was already in the log.
  ASSERT_TRUE(kivo::testing::WaitFor([&] { return engine.OpenLogStreams() == 1; }));
  engine.AppendLog("kivo-z", 2, "after\n");
  // Removing the container ends the body. Without it the reader would go on waiting for output and
  // join would block.
  ASSERT_TRUE(client->ContainerRemove({}, "kivo-z", RemoveOptions{.force = true}));
  reader.join();
  EXPECT_EQ(got, FakeEngine::Frame(1, "before\n") + FakeEngine::Frame(2, "after\n"));
}

TEST(Logs, AStopEndsAPendingRead) {
  TempDir dir;
  FakeEngine engine(dir.path());
  auto client = clientFor(engine);
  ASSERT_TRUE(client->ContainerCreate({}, imageOnly("alpine:3.20"), {}, "kivo-w"));
  std::stop_source stop;
  auto stream = client->ContainerLogs(stop.get_token(), "kivo-w", {});
  ASSERT_TRUE(stream.has_value());
  // The 0 is only a placeholder that the reader overwrites. It is read after join, so the two
  // threads never touch it at the same time.
  base::Result<std::size_t> result = 0;
  std::thread reader([&] {
    char buf[64];
    result = (*stream)->Read(buf, sizeof buf);
  });
  // No log was written for this container, so once the stream is open the read has nothing to
  // return and only the stop can end it.
  ASSERT_TRUE(kivo::testing::WaitFor([&] { return engine.OpenLogStreams() == 1; }));
  stop.request_stop();
  reader.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(ErrCanceled));
  EXPECT_EQ(result.error().message(), "context canceled");
  // A stopped token fails at once, before dialling.
  EXPECT_TRUE(client->ContainerStart(stop.get_token(), "kivo-w").error().Is(ErrCanceled));
}

// Reads are served from bytes the client already holds: a stop must still end the stream at the
// next read, not after what is buffered.
TEST(Logs, AStopEndsTheStreamWithBytesStillBuffered) {
  TempDir dir;
  FakeEngine engine(dir.path());
  auto client = clientFor(engine);
  ASSERT_TRUE(client->ContainerCreate({}, imageOnly("alpine:3.20"), {}, "kivo-b"));
  // The text is 3001 bytes before framing and the first read takes at most 16, so nearly all of it
  // is still undelivered when the stop comes.
  engine.AppendLog("kivo-b", 1, std::string(3000, 'x') + "\n");
  std::stop_source stop;
  auto stream = client->ContainerLogs(stop.get_token(), "kivo-b", {});
  ASSERT_TRUE(stream.has_value());
  char buf[16];
  ASSERT_TRUE((*stream)->Read(buf, sizeof buf).has_value());
  stop.request_stop();
  auto next = (*stream)->Read(buf, sizeof buf);
  ASSERT_FALSE(next.has_value());
  EXPECT_TRUE(next.error().Is(ErrCanceled));
}

TEST(Client, IsSafeForConcurrentDeployments) {
  TempDir dir;
  FakeEngine engine(dir.path());
  auto client = clientFor(engine);
  std::vector<std::jthread> workers;
  std::atomic<int> ok = 0;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop goes on changing it while the workers run. Each
    // worker has a name of its own, so they share the client but never compete for a container.
    workers.emplace_back([&, i] {
      std::string name = "kivo-c" + std::to_string(i);
      for (int round = 0; round < 5; ++round) {
        // Frees the name taken in the previous round; without it the next create would fail with a
        // conflict. In the first round there is nothing to remove, and the error is ignored.
        client->ContainerRemove({}, name, RemoveOptions{.force = true});
        auto created = client->ContainerCreate({}, imageOnly("alpine:3.20"), {}, name);
        if (created && client->ContainerStart({}, created->id)) ++ok;
      }
    });
  }
  // Destroying the jthreads joins them, so ok is final when it is compared: 8 workers times 5
  // rounds makes 40.
  workers.clear();
  EXPECT_EQ(ok, 40);
}

// A self-signed certificate for 127.0.0.1 with its key, written as ca.pem, cert.pem and key.pem
// into dir (the engine's and the client's, as in a test set-up where one CA signs both).
bool makeCertificates(const std::string& dir) {
  // "-nodes" leaves the key unencrypted, so it loads without a passphrase. The subjectAltName
  // names the IP address that the tests dial.
  auto out = process::Run({"openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                       dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "2",
                                       "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                           dir, {}});
  if (!out.ok()) return false;
  // A self-signed certificate is its own issuer, so a copy of it serves as the CA file.
  return process::Run({"cp", {dir + "/cert.pem", dir + "/ca.pem"}, "", {}}).ok();
}

// A TLS engine stand-in on 127.0.0.1 that demands a client certificate from its CA and answers
// every request with 204.
class TLSServer {
 public:
  explicit TLSServer(const std::string& certDir) : ctx_(boost::asio::ssl::context::tls_server) {
    ctx_.use_certificate_chain_file(certDir + "/cert.pem");
    ctx_.use_private_key_file(certDir + "/key.pem", boost::asio::ssl::context::pem);
    ctx_.load_verify_file(certDir + "/ca.pem");
    // verify_peer alone would let a client without a certificate through; the second flag makes
    // the handshake fail for it.
    ctx_.set_verify_mode(boost::asio::ssl::verify_peer | boost::asio::ssl::verify_fail_if_no_peer_cert);
    thread_ = std::thread([this] {
      for (;;) {
        boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(io_, ctx_);
        boost::system::error_code ec;
        acceptor_.accept(stream.next_layer(), ec);
        if (ec || stopping_) return;
        stream.handshake(boost::asio::ssl::stream_base::server, ec);
        // A client that refuses this certificate breaks the handshake. The loop goes on so that
        // the next client can still be served.
        if (ec) continue;
        std::string request;
        boost::asio::read_until(stream, boost::asio::dynamic_buffer(request), "\r\n\r\n", ec);
        {
          // The request line is stored before the answer is written, so a test that has its
          // response is sure to find the line in Lines().
          std::lock_guard lock(mu_);
          lines_.push_back(request.substr(0, request.find('\r')));
        }
        boost::asio::write(stream, boost::asio::buffer(std::string_view(
                                       "HTTP/1.1 204 No Content\r\nApi-Version: 1.44\r\n\r\n")), ec);
        stream.shutdown(ec);
      }
    });
  }
  ~TLSServer() {
    // As with the canned server, the flag comes before the wake-up connection, and the thread then
    // returns without attempting a handshake on it.
    stopping_ = true;
    boost::asio::ip::tcp::socket poke(io_);
    boost::system::error_code ec;
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ssl::context ctx_;
  // Port 0 lets the system pick a free port, which port() reports. io_ has to be declared above,
  // since the acceptor is built from it.
  boost::asio::ip::tcp::acceptor acceptor_{io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::atomic<bool> stopping_ = false;
  mutable std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
  std::thread thread_;
};

// Two runs of makeCertificates give two unrelated CAs. The server uses the first, and the clients
// differ in which CA they trust and whether they verify.
TEST(TLS, VerifiesTheEngineOnlyWhenAsked) {
  TempDir engineCerts, strangerCerts;
  if (!process::LookPath("openssl")) GTEST_SKIP() << "no openssl on PATH to make certificates";
  ASSERT_TRUE(makeCertificates(engineCerts.path()));
  ASSERT_TRUE(makeCertificates(strangerCerts.path()));
  // The client's own certificate and key stay the engine CA's; only the CA it trusts changes.
  process::Run({"cp", {engineCerts.Join("cert.pem"), engineCerts.Join("key.pem"), strangerCerts.path()}, "", {}});
  TLSServer server(engineCerts.path());
  std::string host = "tcp://127.0.0.1:" + std::to_string(server.port());

  auto trusted = Client::New(Config{host, engineCerts.path(), true, "1.44"});
  ASSERT_TRUE(trusted.has_value()) << trusted.error().message();
  EXPECT_EQ(errorOf((*trusted)->ContainerStart({}, "x")), "");
  EXPECT_EQ(server.Lines(), std::vector<std::string>{"POST /v1.44/containers/x/start HTTP/1.1"});

  // This client presents a certificate the server accepts, so the failure can come only from its
  // own check of the server against the wrong CA.
  auto verifying = Client::New(Config{host, strangerCerts.path(), true, "1.44"});
  ASSERT_TRUE(verifying.has_value());
  EXPECT_TRUE(errorOf((*verifying)->ContainerStart({}, "x")).starts_with("error during connect: "));

  // The same files with verification off must connect, which confirms that the check alone made
  // the previous call fail.
  auto lax = Client::New(Config{host, strangerCerts.path(), false, "1.44"});
  ASSERT_TRUE(lax.has_value());
  EXPECT_EQ(errorOf((*lax)->ContainerStart({}, "x")), "");
}

TEST(PortParse, AcceptsPortAndProtocol) {
  EXPECT_EQ(Port::Parse("80/tcp"), (Port{80, "tcp"}));
  EXPECT_EQ(Port::Parse("53/udp"), (Port{53, "udp"}));
  EXPECT_EQ(Port::Parse("8080"), (Port{8080, "tcp"}));
  // In order: nothing at all, no number, a name for a number, an empty protocol, a number above
  // 65535, a protocol in capitals, and a letter among the digits.
  for (const char* bad : {"", "/tcp", "http/tcp", "80/", "70000/tcp", "80/TCP", "8o/tcp"}) {
    EXPECT_FALSE(Port::Parse(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kivo::docker
