// The askpass path for real: a loopback smart-HTTP server that demands Basic authentication and
// hands authenticated requests to `git http-backend` (CGI), so git asks our script for both values.

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "agentlib/gitutil/gitutil.h"
#include "agentlib/testing/git_fixture.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"

namespace kivo::gitutil {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using kivo::testing::Git;
using kivo::testing::GitFixture;
using kivo::testing::TempDir;

// Runs git against a loopback HTTP server that answers 401 until the right user and password
// arrive, and checks that they arrive unchanged and leave no trace. The fixture redirects TMPDIR
// and HOME, starts the server and points the work repository's origin at it; tests then call
// Probe, Fetch or runGit and read the server's records. Requests are served by coroutines on one
// I/O thread, while the test thread reads the records under a mutex. This token makes awaited
// operations return their error code as the first tuple element instead of throwing, so the loops
// can end quietly.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// The buffer is sized for the largest result, then cut to the bytes written, since padding makes
// the text shorter: "YTo=" reserves 3 bytes but decodes to the 2 bytes "a:".
std::string decodeBase64(std::string_view in) {
  std::string out(beast::detail::base64::decoded_size(in.size()), '\0');
  auto [written, read] = beast::detail::base64::decode(out.data(), in.data(), in.size());
  out.resize(written);
  return out;
}

// Every command line of every process we can read, joined, for the "never on a command line" check.
std::string allCommandLines() {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    // Process directories under /proc have purely numeric names; entries such as "self" or
    // "meminfo" are passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    all += kivo::testing::ReadFile(entry.path().string() + "/cmdline");
    // The separator keeps the end of one command line and the start of the next from forming a
    // false match.
    all += '\n';
  }
  return all;
}

// Every file's content under dir, joined.
std::string allFileContents(const std::string& dir) {
  std::string all;
  std::error_code ec;
  // With the error_code overloads, a directory that is missing or cannot be opened ends the walk
  // instead of throwing.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file()) all += kivo::testing::ReadFile(it->path().string());
  }
  return all;
}

// The smart-HTTP server. Its single I/O thread runs the CGI program inline: git sends one request
// at a time, so nothing waits on anything but the backend.
class GitHTTPServer {
 public:
  GitHTTPServer(std::string projectRoot, std::string user, std::string password,
                std::string watchedSecret, std::string watchedDir)
      : root_(std::move(projectRoot)),
        user_(std::move(user)),
        password_(std::move(password)),
        secret_(std::move(watchedSecret)),
        watchedDir_(std::move(watchedDir)),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Queued before the thread starts, so run() finds work waiting and does not return at once.
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return once the handler in progress ends, and the join keeps the members
  // alive until then. Destroying a thread that is still joinable would terminate the program.
  ~GitHTTPServer() {
    io_.stop();
    thread_.join();
  }

  // The acceptor is bound to port 0, so the system picks a free port and the real number has to be
  // read back from it.
  int port() const { return acceptor_.local_endpoint().port(); }
  std::string URL(const std::string& repo) const {
    return base::Cat("http://127.0.0.1:", port(), "/", repo);
  }
  // Credentials as they arrived, in order ("user:password").
  std::vector<std::string> Received() const {
    // The copy is made under the lock because the I/O thread may be appending at the same time.
    std::lock_guard lock(mu_);
    return received_;
  }
  // Whether the watched secret showed up on a command line or in a file under the watched dir
  // while git was waiting for an answer.
  bool SecretExposed() const {
    std::lock_guard lock(mu_);
    return exposed_;
  }
  int AuthenticatedRequests() const {
    std::lock_guard lock(mu_);
    return authenticated_;
  }

 private:
  // Each connection gets its own coroutine, so the loop can go back to accepting while a client
  // keeps its connection open.
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kNoThrow);
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    // Lives as long as the connection, because a read may take in bytes past the end of one
    // message that belong to the next.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(socket, buffer, req, kNoThrow);
      // A client closing its connection also arrives here as an error; returning destroys the
      // socket and closes our side.
      if (ec) co_return;
      auto res = handle(req);
      res.keep_alive(req.keep_alive());
      // Sets Content-Length from the finished body, so it has to come after handle() has filled
      // it.
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(socket, res, kNoThrow);
      if (wec || !req.keep_alive()) co_return;
    }
  }

  // Scans for the secret first, so refused requests are covered too. A request without credentials
  // gets a 401 and is not recorded; when git repeats it with a user and password, the pair is
  // recorded, and if it matches, the request is counted and passed to cgi().
  http::response<http::string_body> handle(const http::request<http::string_body>& req) {
    watch();
    std::string auth(req[http::field::authorization]);
    std::string given;
    if (auth.starts_with("Basic ")) given = decodeBase64(auth.substr(6));
    if (!given.empty()) {
      std::lock_guard lock(mu_);
      received_.push_back(given);
    }
    if (given != user_ + ":" + password_) {
      http::response<http::string_body> res(http::status::unauthorized, req.version());
      // This challenge is what tells git to obtain credentials and try again.
      res.set(http::field::www_authenticate, "Basic realm=\"git\"");
      res.body() = "unauthorized\n";
      return res;
    }
    {
      std::lock_guard lock(mu_);
      ++authenticated_;
    }
    return cgi(req);
  }

  // The slow scan runs before the lock is taken, so readers of the records do not wait for it. A
  // hit sticks: later scans that find nothing do not clear it.
  void watch() {
    bool exposed = allCommandLines().find(secret_) != std::string::npos ||
                   allFileContents(watchedDir_).find(secret_) != std::string::npos;
    std::lock_guard lock(mu_);
    exposed_ = exposed_ || exposed;
  }

  // Turns the request into CGI variables plus a body file, runs the backend, and builds the
  // response from its output. A failed run, or output without a blank line after the headers,
  // becomes a 500.
  http::response<http::string_body> cgi(const http::request<http::string_body>& req) {
    std::string target(req.target());
    // For "/origin.git/info/refs?service=git-upload-pack" the path is "/origin.git/info/refs" and
    // the query "service=git-upload-pack". Without a '?' the whole target is the path.
    auto q = target.find('?');
    std::string path = target.substr(0, q);
    std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    // One fixed name is enough: handling a request does not suspend, so two requests cannot use
    // the file at once.
    std::string bodyFile = root_ + "/cgi-body";
    kivo::testing::WriteFile(bodyFile, req.body());
    std::vector<std::string> env = kivo::testing::HermeticGitEnv();
    // GIT_HTTP_EXPORT_ALL is needed because the backend otherwise refuses repositories not marked
    // for export. The content encoding is passed on so that it can unpack a compressed request
    // body.
    for (std::string e : {"GIT_PROJECT_ROOT=" + root_, std::string("GIT_HTTP_EXPORT_ALL=1"),
                          "REQUEST_METHOD=" + std::string(req.method_string()), "PATH_INFO=" + path,
                          "QUERY_STRING=" + query,
                          "CONTENT_TYPE=" + std::string(req[http::field::content_type]),
                          base::Cat("CONTENT_LENGTH=", req.body().size()), "REMOTE_USER=" + user_,
                          std::string("REMOTE_ADDR=127.0.0.1"),
                          "GIT_PROTOCOL=" + std::string(req["Git-Protocol"]),
                          "HTTP_CONTENT_ENCODING=" + std::string(req[http::field::content_encoding])}) {
      env.push_back(e);
    }
    // The argument after the script becomes $0 and bodyFile becomes $1, so the shell does not
    // parse the path as code. Error output is dropped to keep it from mixing with the headers and
    // the body.
    auto out = process::Run({"sh", {"-c", "exec git http-backend < \"$1\" 2>/dev/null", "sh", bodyFile},
                             root_, env});
    http::response<http::string_body> res(http::status::ok, req.version());
    auto end = out.text.find("\r\n\r\n");
    if (!out.ok() || end == std::string::npos) {
      res.result(http::status::internal_server_error);
      return res;
    }
    // Splitting on '\n' leaves a '\r' on the lines, which the trim removes.
    for (const auto& line : base::Split(out.text.substr(0, end), '\n')) {
      std::string_view l = base::TrimSpace(line);
      auto colon = l.find(':');
      if (colon == std::string_view::npos) continue;
      auto name = l.substr(0, colon);
      auto value = base::TrimSpace(l.substr(colon + 1));
      if (name == "Status") {
        // atoi stops at the first non-digit, so "404 Not Found" gives 404. Without a Status line
        // the response stays at 200.
        res.result(static_cast<unsigned>(std::atoi(std::string(value).c_str())));
      } else {
        res.set(name, value);
      }
    }
    // Skips the 4 bytes of the blank-line marker.
    res.body() = out.text.substr(end + 4);
    return res;
  }

  std::string root_, user_, password_, secret_, watchedDir_;
  // Declared before acceptor_, which is built on it and has to be destroyed first.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mu_;  // guards the records below
  std::vector<std::string> received_;
  bool exposed_ = false;
  int authenticated_ = 0;
};

// A user name and password no other process would carry; the password holds every character a
// shell would act on.
const std::string kUser = "kivo-user-3f9a";
// If a shell expanded $HOME or ran `id` on the way, the text would change and the server would
// answer 401.
const std::string kPassword = "p'a\"s$HOME`id`;ls -la \\ $(true) x";

void setEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

// Builds a repository and its server for each test under one temporary directory, with TMPDIR and
// HOME pointing into it, so that files git or the askpass code leave there can be checked.
class Askpass : public ::testing::Test {
 protected:
  // The environment is set before the server's thread starts: nothing reads it concurrently.
  void SetUp() override {
    std::filesystem::create_directories(askpassTmp_);
    std::filesystem::create_directories(home_);
    const char* oldTmp = std::getenv("TMPDIR");
    const char* oldHome = std::getenv("HOME");
    // Copied into strings at once, because a later setenv may invalidate the pointers getenv
    // returned.
    oldTmp_ = oldTmp ? oldTmp : "";
    oldHome_ = oldHome ? oldHome : "";
    setEnv("TMPDIR", askpassTmp_);
    setEnv("HOME", home_);
    // The password is passed twice: as the one to accept and as the secret to look for.
    server_ = std::make_unique<GitHTTPServer>(root_.path(), kUser, kPassword, kPassword, askpassTmp_);
    // Has to follow the server's start, since the port is not known earlier.
    Git(repo_.work(), {"remote", "set-url", "origin", server_->URL("origin.git")});
  }
  void TearDown() override {
    // The server goes first, so its thread has ended before the environment changes again.
    server_.reset();
    setEnv("TMPDIR", oldTmp_);
    setEnv("HOME", oldHome_);
  }

  bool tmpEmpty() const { return std::filesystem::is_empty(askpassTmp_); }

  // Declared first because the repository and both directory paths are derived from it.
  TempDir root_;
  GitFixture repo_{root_.path()};
  std::string askpassTmp_ = root_.Join("tmp");
  std::string home_ = root_.Join("home");
  std::string oldTmp_, oldHome_;
  std::unique_ptr<GitHTTPServer> server_;
};

TEST_F(Askpass, RightCredentialsReachTheServerUnchanged) {
  Creds creds{kUser, kPassword};
  // The second Probe runs only if the assertion fails, to supply the message.
  ASSERT_TRUE(Probe({}, repo_.work(), creds)) << Probe({}, repo_.work(), creds).error().message();
  // Gives Fetch something new to bring over; the comparison of the two revisions below shows that
  // it arrived.
  repo_.PushCommit("main", "new.txt", "x\n");
  auto fetched = Fetch({}, repo_.work(), creds);
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(Git(repo_.work(), {"rev-parse", "origin/main"}),
            Git(repo_.origin(), {"rev-parse", "main"}));

  // At least one request for Probe and one for Fetch. It also ensures the loop below has entries
  // to check, since authenticated requests are recorded too.
  EXPECT_GE(server_->AuthenticatedRequests(), 2);
  for (const auto& got : server_->Received()) EXPECT_EQ(got, kUser + ":" + kPassword);
  EXPECT_FALSE(server_->SecretExposed());
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(Askpass, WrongCredentialsFailWithGitsMessage) {
  auto status = Probe({}, repo_.work(), Creds{kUser, "wrong"});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "git ls-remote --heads origin HEAD: exit status 128: fatal: Authentication failed for '" +
                server_->URL("origin.git/") + "'\n");
  // Exactly one entry shows that git offered the wrong pair once and then gave up; its first
  // request, without credentials, is not recorded.
  EXPECT_EQ(server_->Received(), std::vector<std::string>{kUser + ":wrong"});
  EXPECT_EQ(server_->AuthenticatedRequests(), 0);
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(Askpass, ConfiguredCredentialHelpersNeitherAnswerNorStore) {
  // A helper that knows the right password must not vouch for a wrong one, and a success must not
  // leave the password in the helper's plain-text store.
  kivo::testing::WriteFile(home_ + "/.gitconfig", "[credential]\n\thelper = store\n");
  kivo::testing::WriteFile(home_ + "/.git-credentials",
                           "http://" + kUser + ":right@127.0.0.1%3a" +
                               std::to_string(server_->port()) + "\n");
  EXPECT_FALSE(Probe({}, repo_.work(), Creds{kUser, "wrong"}));
  // Cleared before the successful probe, so a file found afterwards could only have been written
  // by that probe.
  std::filesystem::remove(home_ + "/.git-credentials");
  ASSERT_TRUE(Probe({}, repo_.work(), Creds{kUser, kPassword}));
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.git-credentials"));
}

TEST_F(Askpass, UnpreparableScriptFailsBeforeGitStarts) {
  setEnv("TMPDIR", root_.Join("no-such-dir"));
  auto out = runGit({}, repo_.work(), Creds{kUser, kPassword}, {"ls-remote", "origin"});
  // Put back before the assertions, so a failing one cannot leave the bad path in place.
  setEnv("TMPDIR", askpassTmp_);
  ASSERT_FALSE(out.ok());
  // The untouched XXXXXX shows that the failure came from mkdtemp itself, before a directory name
  // was chosen.
  EXPECT_EQ(out.status.error().message(),
            "git askpass: mkdtemp " + root_.Join("no-such-dir") +
                "/kivo-git-XXXXXX: no such file or directory");
  EXPECT_TRUE(server_->Received().empty());
}

}  // namespace
}  // namespace kivo::gitutil
