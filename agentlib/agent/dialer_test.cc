/*
 * Runs Dialer and the Connections it returns against a test control plane, a CONNECT proxy and
 * bare acceptors, and checks both the handshake they send and the exact error texts. Each
 * operation is a coroutine that the fixture runs to its end on one io_context before the test goes
 * on, so the tests read as sequential code. The control plane makes progress while that context
 * stands still, which is why the tests poll its state with WaitFor before they rely on it.
 */
#include "agentlib/agent/dialer.h"

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "agentlib/agent/testing/certs.h"
#include "agentlib/agent/testing/connect_proxy.h"
#include "agentlib/agent/testing/control_plane.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"

namespace kivo::agent {
namespace {

namespace asio = boost::asio;
using kivo::testing::TempDir;
using kivo::testing::WaitFor;
using testing::ControlPlane;

// Runs the dialer's coroutines on a context of the test's own; connections stay usable between
// calls because the context outlives them.
class DialerTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> op) {
    std::optional<T> out;
    // Stopped once op is done: an open connection's ping timer keeps the context busy for good.
    asio::co_spawn(ioc_, std::move(op), [&](std::exception_ptr e, T value) {
      // Thrown inside a handler, the exception leaves through ioc_.run() and so reaches the test
      // body, where gtest reports it.
      if (e) std::rethrow_exception(e);
      out.emplace(std::move(value));
      ioc_.stop();
    });
    // The previous call left the context stopped. Without restart, run() would return at once and
    // out would still be empty when it is dereferenced.
    ioc_.restart();
    ioc_.run();
    return std::move(*out);
  }

  // Makes a new Dialer for each call and destroys it on return, so the connection handed back must
  // work without its dialer. A failure of New and one of Dial come back the same way.
  base::Result<std::shared_ptr<Connection>> dial(const std::string& address, DialOptions options = {}) {
    auto dialer = Dialer::New(std::move(options));
    if (!dialer) return std::unexpected(dialer.error());
    return run((*dialer)->Dial(address));
  }

  // An unexpected success becomes the text "connected", so a comparison with the wanted error
  // fails with a readable message.
  std::string dialError(const std::string& address, DialOptions options = {}) {
    auto conn = dial(address, std::move(options));
    return conn ? "connected" : conn.error().message();
  }

  asio::io_context ioc_;
};

DialOptions withToken(std::string token) {
  DialOptions o;
  o.token = std::move(token);
  return o;
}
DialOptions withCA(std::string caFile) {
  DialOptions o;
  o.caFile = std::move(caFile);
  return o;
}

TEST_F(DialerTest, SendsTargetAndBearerTokenOnlyWhenSet) {
  ControlPlane cp;
  auto bearer = dial(cp.URL("/ws/agent?node=micro"), withToken("s3cret"));
  ASSERT_TRUE(bearer.has_value()) << bearer.error().message();
  auto without = dial(cp.URL("/ws/agent?node=micro"));
  ASSERT_TRUE(without.has_value()) << without.error().message();

  auto handshakes = cp.Handshakes();
  ASSERT_EQ(handshakes.size(), 2u);
  EXPECT_EQ(handshakes[0].target, "/ws/agent?node=micro");
  EXPECT_EQ(handshakes[0].host, "127.0.0.1:" + std::to_string(cp.Port()));
  EXPECT_EQ(handshakes[0].authorization, "Bearer s3cret");
  // Checks that the header is absent, which an empty authorization text alone would not show.
  EXPECT_FALSE(handshakes[1].hasAuthorization);
}

TEST_F(DialerTest, ReadsAndWritesMessagesAndReportsCloses) {
  ControlPlane cp;
  auto conn = dial(cp.URL());
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  ASSERT_TRUE(WaitFor([&] { return cp.Connected(); }));

  cp.Send(R"({"op":"list_repos"})");
  auto got = run((*conn)->Read());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, R"({"op":"list_repos"})");
  ASSERT_TRUE(run((*conn)->Write("reply")).has_value());
  ASSERT_TRUE(WaitFor([&] { return cp.Received().size() == 1; }));
  EXPECT_EQ(cp.Received()[0].text, "reply");

  cp.Drop(/*closeFrame=*/true);
  auto closed = run((*conn)->Read());
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "websocket: close 1000 (normal)");

  auto second = dial(cp.URL());
  ASSERT_TRUE(second.has_value());
  // The count of 2 keeps the first connection from being taken for the second one.
  ASSERT_TRUE(WaitFor([&] { return cp.Connections() == 2 && cp.Connected(); }));
  cp.Drop(/*closeFrame=*/false);
  auto dropped = run((*second)->Read());
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().message(), "websocket: close 1006 (abnormal closure): unexpected EOF");
}

TEST_F(DialerTest, ReportsFailuresAsTheAgentLogsThem) {
  ControlPlane cp;
  cp.RefuseWith(401, "unauthorized\n");
  // The answer's status and body do not show in the error: whatever is not a 101 reads the same.
  EXPECT_EQ(dialError(cp.URL()), "websocket: bad handshake");

  int closedPort;
  {
    asio::ip::tcp::acceptor a(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
    // Port 0 let the system choose a free port. The acceptor closes at the end of this block, so
    // nothing listens there and a connect is refused.
    closedPort = a.local_endpoint().port();
  }
  std::string where = "127.0.0.1:" + std::to_string(closedPort);
  EXPECT_EQ(dialError("ws://" + where + "/ws/agent"), "dial tcp " + where + ": connect: connection refused");
  // Nothing listens on this port, so an attempt to connect would read "connection refused". The
  // other text shows that the URL was turned down before that, for its scheme here and for its
  // user part below.
  EXPECT_EQ(dialError("http://" + where + "/ws/agent"), "malformed ws or wss URL");
  EXPECT_EQ(dialError("ws://u:p@" + where + "/ws/agent"), "malformed ws or wss URL");
}

TEST_F(DialerTest, HandshakeLimitCoversAServerThatNeverAnswers) {
  asio::ip::tcp::acceptor silent(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket peer(ioc_);
  // The accept completes while run() drives the same context. peer then holds the connection open
  // without sending a byte, so the dialer is left waiting for the upgrade's answer.
  silent.async_accept(peer, [](boost::system::error_code) {});
  DialOptions quick;
  quick.handshakeTimeout = std::chrono::milliseconds(200);
  std::string error =
      dialError("ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/ws/agent", quick);
  // "read" rather than "dial" shows that the time ran out after the connection was made. The ports
  // differ from run to run, so just the beginning and the timeout are compared.
  EXPECT_TRUE(base::StartsWith(error, "read tcp 127.0.0.1:")) << error;
  EXPECT_NE(error.find(": i/o timeout"), std::string::npos) << error;
}

TEST_F(DialerTest, VerifiesTheServerCertificate) {
  TempDir dir;
  auto certs = testing::MakeTestCerts(dir.path(), {"IP:127.0.0.1"});
  ControlPlane cp(certs.certFile, certs.keyFile);
  ASSERT_TRUE(base::StartsWith(cp.URL(), "wss://"));

  auto trusted = dial(cp.URL("/ws/agent?node=gateway"), withCA(certs.caFile));
  ASSERT_TRUE(trusted.has_value()) << trusted.error().message();
  ASSERT_TRUE(WaitFor([&] { return cp.Connected(); }));
  cp.Send("over tls");
  auto got = run((*trusted)->Read());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "over tls");

  // The same server without the CA file: the test CA is not among the system's trust anchors.
  EXPECT_EQ(dialError(cp.URL()), "tls: certificate verify failed: unable to get local issuer certificate");
  // The certificate names 127.0.0.1 only.
  EXPECT_EQ(dialError("wss://localhost:" + std::to_string(cp.Port()) + "/ws/agent", withCA(certs.caFile)),
            "tls: certificate verify failed: hostname mismatch");
  // Neither refused TLS handshake counted as a connection; the 1 is the trusted one.
  ASSERT_EQ(cp.Connections(), 1);

  // A missing CA file is reported by New, before there is an address to dial.
  auto missing = Dialer::New(withCA(dir.Join("none.pem")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + dir.Join("none.pem") + ": no such file or directory");
}

TEST_F(DialerTest, TunnelsThroughAConnectProxy) {
  TempDir dir;
  ControlPlane cp;
  testing::ConnectProxy proxy(cp.Port());
  DialOptions options;
  options.proxy.httpProxy = "http://user:pw@127.0.0.1:" + std::to_string(proxy.Port());
  // Names under .test are reserved and do not resolve in public DNS, so a connection shows that
  // the name went to the proxy unresolved.
  std::string hostPort = "corrin.test:" + std::to_string(cp.Port());

  auto conn = dial("ws://" + hostPort + "/ws/agent?node=micro", options);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  ASSERT_EQ(proxy.Requests().size(), 1u);
  std::string head = proxy.Requests()[0];
  EXPECT_TRUE(base::StartsWith(head, "CONNECT " + hostPort + " HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("Host: " + hostPort + "\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Proxy-Authorization: Basic dXNlcjpwdw=="), std::string::npos) << head;
  // Inside the tunnel the upgrade request names the target, not the proxy.
  EXPECT_EQ(cp.Handshakes().at(0).host, hostPort);

  // Loopback addresses never go through the proxy.
  ASSERT_TRUE(dial(cp.URL(), options).has_value());
  EXPECT_EQ(proxy.Requests().size(), 1u);

  proxy.RefuseWith("HTTP/1.1 403 Forbidden");
  EXPECT_EQ(dialError("ws://" + hostPort + "/ws/agent", options), "Forbidden");
}

TEST_F(DialerTest, TunnelsTLSThroughTheHTTPSProxy) {
  TempDir dir;
  auto certs = testing::MakeTestCerts(dir.path(), {"DNS:corrin.test"});
  ControlPlane cp(certs.certFile, certs.keyFile);
  testing::ConnectProxy proxy(cp.Port());
  DialOptions options = withCA(certs.caFile);
  options.proxy.httpsProxy = "127.0.0.1:" + std::to_string(proxy.Port());

  auto conn = dial("wss://corrin.test:" + std::to_string(cp.Port()) + "/ws/agent", options);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_EQ(proxy.Requests().size(), 1u);
  EXPECT_TRUE(WaitFor([&] { return cp.Connections() == 1; }));
}

}  // namespace
}  // namespace kivo::agent
