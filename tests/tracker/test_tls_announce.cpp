/*
 * Tests announces over TLS against a local OpenSSL server, using certificates generated once for
 * the suite. The fixture makes the client trust the test CA, and each test starts a server with
 * one chosen certificate, announces to it, and inspects both the tracker state and the bytes the
 * server received. This shows that a valid certificate leads to a normal announce, and that a
 * rejected one keeps the request from being sent. The last test combines a TLS server with a plain
 * one to check that a redirect does not leave HTTPS. If the certificates cannot be made, the tests
 * are skipped.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/tracker/tracker_test_util.h"
#include "tracker/tls.h"

using namespace trtest;
namespace fs = std::filesystem;

namespace {

// A test CA and three server certificates, made by the openssl tool in a private folder.
class TlsAnnounce : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time from overwriting each other's
    // keys.
    dir = fs::temp_directory_path() / ("kv-tls-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // Runs a command inside the folder, so the file names in it can be relative, and reports
    // success only for exit status 0. Output is discarded.
    auto run = [](const std::string& cmd) {
      return std::system(("cd '" + dir.string() + "' && " + cmd + " >/dev/null 2>&1").c_str()) == 0;
    };
    // -nodes leaves the private keys unencrypted, so the server can load them without a passphrase
    // prompt.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    ready = run("openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=KvTestCA"
                " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign");
    // Creates a key and a signing request, then has the CA sign it. The host names go in through
    // the extension file, which is closed at the end of its statement and so complete before
    // openssl reads it.
    auto issue = [&](const std::string& name, const std::string& san) {
      std::ofstream(dir / (name + ".ext")) << "subjectAltName=" << san << "\n";
      return run("openssl req " + ec + " -keyout " + name + ".key -out " + name + ".csr -subj /CN=" + name) &&
             run("openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " +
                 name + ".pem -extfile " + name + ".ext");
    };
    // Each bad certificate has one defect: "wronghost" is signed by the trusted CA but names
    // another host, while "selfsigned" names localhost but has no trusted issuer. The && chain
    // stops at the first failed command and leaves `ready` false.
    ready = ready && issue("good", "DNS:localhost,IP:127.0.0.1") && issue("wronghost", "DNS:other.example") &&
            run("openssl req -x509 " + ec + " -keyout selfsigned.key -out selfsigned.pem -days 2 -subj /CN=localhost"
                " -addext subjectAltName=DNS:localhost");
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void SetUp() override {
    if (!ready) GTEST_SKIP() << "openssl tool not usable";
    ResetGlobals();
    ShortTimings();
    Tls_SetExtraCaFileForTests((dir / "ca.pem").string());
  }
  void TearDown() override {
    // The extra CA and the timings are process-wide, so they are put back for tests of other
    // suites in the same program.
    Tls_SetExtraCaFileForTests("");
    ResetGlobals();
    Tracker_Timings() = TrackerTimings();
  }
  static fs::path dir;
  static bool ready;
};
fs::path TlsAnnounce::dir;
bool TlsAnnounce::ready = false;

// Serves one TLS connection with the named certificate and answers with `reply`.
class TlsServer {
 public:
  TlsServer(const fs::path& dir, const std::string& cert, std::string reply) : reply_(std::move(reply)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, (dir / (cert + ".pem")).c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, (dir / (cert + ".key")).c_str(), SSL_FILETYPE_PEM);
    // The listener is opened before the thread starts and fills in port_, so Port() is usable once
    // the constructor returns and an early client waits in the backlog.
    fd_ = LoopbackListener(port_, 4);
    thread_ = std::thread([this] { Run(); });
  }
  ~TlsServer() {
    // The order matters: the thread uses the listener and the context, so it has to be stopped and
    // joined before either is released.
    stop_ = true;
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  uint16_t Port() const { return port_; }
  std::string Received() {
    std::lock_guard<std::mutex> lk(m_);
    return received_;
  }
  std::string SniSeen() {
    std::lock_guard<std::mutex> lk(m_);
    return sni_;
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout brings the loop back to check stop_, which keeps the join in the
      // destructor short when no client connects.
      if (poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Limits each receive to 2 seconds, so a client that connects and stays silent cannot block
      // the thread for good.
      timeval tv{2, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        // Null when the client sent no server name. The string belongs to `ssl`, so it is copied
        // into sni_ before SSL_free.
        const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        std::string got;
        char b[4096];
        int n;
        while (got.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, b, sizeof b)) > 0) got.append(b, n);
        {
          std::lock_guard<std::mutex> lk(m_);
          received_ += got;
          sni_ = sni ? sni : "";
        }
        SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size()));
        SSL_shutdown(ssl);
      } else {
        // The client gave up during the handshake; record anything it might still send.
        char b[256];
        // Normally yields nothing. If request bytes did arrive after a failed handshake, they
        // would appear in Received() and fail the test that expects it empty.
        int n = SSL_read(ssl, b, sizeof b);
        std::lock_guard<std::mutex> lk(m_);
        if (n > 0) received_.append(b, n);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }
  SSL_CTX* ctx_ = nullptr;
  std::string reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards received_ and sni_, which the server thread writes while the test thread may read them.
  std::mutex m_;
  std::string received_;
  std::string sni_;
};

}  // namespace

TEST_F(TlsAnnounce, VerifiedCertificateAnnounces) {
  // The "good" certificate lists both the DNS name and the IP address, so host checking is
  // exercised for each kind.
  for (std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    ResetGlobals();
    TlsServer server(dir, "good", Http200(GoodBody()));
    std::string url = "https://" + host + ":" + std::to_string(server.Port()) + "/announce";
    AddTorrent({url});
    Announce(url);
    TrackerInfo tr = TrackerCopy(url);
    EXPECT_EQ(tr.StatusText, "");
    EXPECT_EQ(tr.AckEvent, EventStarted);
    EXPECT_EQ(PeersOf().size(), 2u);
    std::string got = server.Received();
    EXPECT_EQ(got.rfind("GET /announce?info_hash=%AA", 0), 0u) << got;
    EXPECT_NE(got.find("\r\nHost: " + host + ":" + std::to_string(server.Port()) + "\r\n"), std::string::npos);
    // Server name indication carries host names only, not address literals, so nothing is expected
    // for 127.0.0.1.
    EXPECT_EQ(server.SniSeen(), host == "localhost" ? "localhost" : "");
  }
}

TEST_F(TlsAnnounce, WrongHostOrUntrustedCertificateSendsNothing) {
  for (const char* cert : {"wronghost", "selfsigned"}) {
    SCOPED_TRACE(cert);
    ResetGlobals();
    TlsServer server(dir, cert, Http200(GoodBody()));
    std::string url = "https://localhost:" + std::to_string(server.Port()) + "/announce";
    AddTorrent({url});
    Announce(url);
    TrackerInfo tr = TrackerCopy(url);
    EXPECT_EQ(tr.StatusText, kTrConnectError);
    // Unlike a bad HTTP reply, a failed handshake counts as a failed contact, and the started
    // event stays pending.
    EXPECT_EQ(tr.FailCount, 1);
    EXPECT_EQ(tr.PendingEvent, EventStarted);
    EXPECT_TRUE(PeersOf().empty());
    // An empty record shows that verification finished before the request, with its info hash, was
    // written.
    EXPECT_EQ(server.Received(), "");
  }
}

TEST_F(TlsAnnounce, RedirectFromHttpsNeverGoesToPlainText) {
  // This server would give a valid reply, so a client that followed the redirect would end up with
  // peers and a recorded request.
  ScriptServer plain({ConnScript{{{Http200(GoodBody()), 0}}}});
  TlsServer server(dir, "good",
                   "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(plain.Port()) +
                       "/announce\r\n\r\n");
  std::string url = "https://localhost:" + std::to_string(server.Port()) + "/announce";
  AddTorrent({url});
  Announce(url);
  // The first hop has a valid certificate, so the error comes from refusing the http location and
  // not from the TLS connection.
  EXPECT_EQ(TrackerCopy(url).StatusText, kTrConnectError);
  EXPECT_TRUE(plain.Requests().empty());
  EXPECT_TRUE(PeersOf().empty());
}
