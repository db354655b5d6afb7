// Account sign-in against the lobby test server (https on 127.0.0.1 with a
// CA made at test time), the stored credential, the session in the lobby's
// hello, and the browser opener (a stub xdg-open on PATH that records its
// arguments and environment). The account state lives for the process, so
// each case runs in a child process of its own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "host/atomic_file.h"
#include "netplay/rnet_auth.h"
#include "netplay/rnet_lobby.h"
#include "netplay/rnet_open_url.h"
#include "support/child.h"
#include "support/lobby_server.h"
#include "support/test_certs.h"
#include "support/work_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

// Calls done at least once before looking at the clock, then again about each 5 ms until it
// returns true or ms milliseconds have passed. The predicate may do work of its own: the lobby
// waits call rnet_lobby_pump() in it, so the client keeps moving while the test waits.
bool WaitFor(const std::function<bool()> &done, int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A file that cannot be opened gives an empty string, the same as an empty file, so tests that
// care whether a file exists ask access() or stat() instead.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A folder on PATH holding an xdg-open that writes its arguments, then
// "--env--" and its environment, to <folder>/opened.txt.
std::string InstallOpenerStub(const std::string &folder) {
  const std::string bin = folder + "/bin";
  mkdir(bin.c_str(), 0755);
  // The single redirection covers the whole brace group, so a new run replaces the record of the
  // one before. The shell creates opened.txt when the stub runs, which lets tests take a missing
  // file as proof that no opener was started. The folder path stands in single quotes and so must
  // not hold one.
  const std::string script = "#!/bin/sh\n{ for a in \"$@\"; do echo \"arg $a\"; done; echo --env--; env; } > '" +
                             folder + "/opened.txt'\nexit 0\n";
  WriteTextFile(bin + "/xdg-open", script);
  chmod((bin + "/xdg-open").c_str(), 0755);
  // PATH is replaced, not extended. The stub's folder comes first so it is found before a real
  // xdg-open, and /usr/bin:/bin must stay because the script itself calls env.
  setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
  return folder + "/opened.txt";
}

// A loopback port nobody listens on.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, so bind() picks a free one and getsockname() reads
  // back which. The socket is closed without listen(), so a connection to that port is refused.
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  bind(fd, (sockaddr *)&addr, sizeof(addr));
  getsockname(fd, (sockaddr *)&addr, &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A TLS lobby test server whose CA the client trusts through SSL_CERT_FILE.
LobbyServer::Options TrustedTls(const std::string &folder) {
  TestCert ca = MakeTestCa("account test CA");
  WriteTextFile(folder + "/ca.pem", ca.cert_pem);
  setenv("SSL_CERT_FILE", (folder + "/ca.pem").c_str(), 1);
  LobbyServer::Options o;
  o.tls = true;
  o.cert = MakeTestServerCert(ca, "127.0.0.1");
  return o;
}

TEST(RNetAccount, ProofIsHmacOfTheNonceKeyedWithTheSecretsDigest) {
  // Holds 64 hex digits and the terminating zero.
  // StoredCredentialSignsInWithAProofAndTheHelloCarriesTheSession uses the same secret and nonce
  // and expects these digits in its session request, so the two expected values must change
  // together.
  char proof[65];
  rnet_account_proof("s3cret", "nonce-123", proof);
  EXPECT_STREQ(proof, "c147e8206c629cb45964b5ab5ca55ca711c6eadf2cec47accba5af911f23a491");
}

TEST(RNetAccount, BrowserSignInOverHttpsStoresAPrivateCredential) {
  ExpectPassesInChild([] {
    WorkFolder folder({"SSL_CERT_FILE", "SSL_CERT_DIR", "APPIMAGE", "APPDIR", "RECOMP_HOST_LD_LIBRARY_PATH"});
    ASSERT_TRUE(folder.ok());
    const std::string opened = InstallOpenerStub(folder.path());
    LobbyServer server(TrustedTls(folder.path()));
    const std::string page = "https://127.0.0.1:" + std::to_string(server.port()) + "/auth/page?c=c-1";
    // The answers are set before the sign-in begins, because the work carries on after
    // rnet_account_login_begin() returns. The start answer supplies the page for the browser and
    // the code that the poll must send back.
    server.SetAuth("/auth/discord/start", 200, "{\"url\":\"" + page + "\",\"code\":\"c-1\"}");
    server.SetAuth("/auth/discord/poll", 200,
                   "{\"session\":\"sess-ABC\",\"handle\":\"Ana\",\"discord_username\":\"ana#1\","
                   "\"netplay_secret\":\"sek-XYZ\",\"player_id\":\"pid-5\"}");
    const std::string secret_file = folder.path() + "/netplay_secret";
    rnet_account_set_secret_path(secret_file.c_str());
    rnet_account_init(server.Url("/lobby").c_str());
    // Capturing starts before the sign-in and ends after it, so whatever the client logs during
    // the exchange is searched for the secret and the session below.
    testing::internal::CaptureStderr();
    ASSERT_EQ(rnet_account_login_begin(), 0);
    // Nothing is pumped in this wait: once begun, the browser sign-in has to reach its end by
    // itself.
    ASSERT_TRUE(WaitFor([] { return rnet_account_state() != kRNetAccountWorking; }, 10000));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rnet_account_state(), kRNetAccountSignedIn) << rnet_account_error();
    EXPECT_STREQ(rnet_account_session(), "sess-ABC");
    EXPECT_STREQ(rnet_account_handle(), "Ana");
    EXPECT_STREQ(rnet_account_username(), "ana#1");
    // The stored form is the player id, a space, the secret and a line feed. The tests that start
    // from a stored credential write this same form by hand.
    EXPECT_EQ(ReadFile(secret_file), "pid-5 sek-XYZ\n");
    struct stat st;
    ASSERT_EQ(stat(secret_file.c_str(), &st), 0);
    // The mask keeps the nine permission bits and drops the file type that st_mode also carries.
    // Owner read and write is the exact mode wanted.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The browser got the page; nothing printed the secrets.
    EXPECT_NE(ReadFile(opened).find("arg " + page + "\n"), std::string::npos);
    EXPECT_EQ(err.find("sek-XYZ"), std::string::npos) << err;
    EXPECT_EQ(err.find("sess-ABC"), std::string::npos) << err;
    // Calls are recorded in order as pairs of path and body. Two entries mean one start and one
    // poll: the first poll answer that carries a session ends the sign-in. The poll body returns
    // the code c-1 from the start answer.
    auto calls = server.AuthCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].first, "/auth/discord/poll");
    EXPECT_EQ(calls[1].second, "{\"code\":\"c-1\"}");
  });
}

TEST(RNetAccount, StoredCredentialSignsInWithAProofAndTheHelloCarriesTheSession) {
  ExpectPassesInChild([] {
    WorkFolder folder({"SSL_CERT_FILE", "SSL_CERT_DIR"});
    ASSERT_TRUE(folder.ok());
    LobbyServer server(TrustedTls(folder.path()));
    server.SetAuth("/auth/challenge", 200, "{\"nonce\":\"nonce-123\"}");
    server.SetAuth("/auth/session", 200, "{\"session\":\"sess-Q\",\"handle\":\"Ana\",\"discord_username\":\"a\"}");
    // The credential must be on disk before the account code starts. No rnet_account_login_begin()
    // follows, so the init and a single pump have to sign in from this file alone.
    ASSERT_TRUE(WriteTextFile(folder.path() + "/netplay_secret", "pid-5 s3cret\n"));
    rnet_account_init(server.Url("/lobby").c_str());  // default path: the working folder
    rnet_account_pump();
    ASSERT_TRUE(WaitFor([] { return rnet_account_state() != kRNetAccountWorking; }, 10000));
    ASSERT_EQ(rnet_account_state(), kRNetAccountSignedIn) << rnet_account_error();
    // The sign-in takes two steps. The challenge request carries just the player id, and the
    // session request returns the nonce with the proof made from it. Both bodies are compared
    // whole, which also shows that the secret itself is not sent.
    auto calls = server.AuthCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].second, "{\"player_id\":\"pid-5\"}");
    EXPECT_EQ(calls[1].second,
              "{\"player_id\":\"pid-5\",\"nonce\":\"nonce-123\",\"proof\":"
              "\"c147e8206c629cb45964b5ab5ca55ca711c6eadf2cec47accba5af911f23a491\"}");
    // The session goes into the hello over TLS, and not over plain ws://
    // to a host the client cannot tell is this machine.
    rnet_lobby_set_display_name("Ana");
    ASSERT_EQ(rnet_lobby_connect(server.Url("/lobby").c_str()), 0);
    ASSERT_TRUE(WaitFor([] { rnet_lobby_pump(); return rnet_lobby_ready() == 1; }, 5000));
    // Returns the first hello among the frames received. If there is none, the empty string makes
    // the comparison below fail with a readable difference.
    auto hello_of = [](LobbyServer &s) {
      for (const std::string &f : s.WaitFrames(3, 3000)) {
        if (f.find("\"op\":\"hello\"") != std::string::npos) return f;
      }
      return std::string();
    };
    // The comparison is on the text, so the order of the keys counts too. game_name is empty
    // because this test sets none.
    EXPECT_EQ(hello_of(server),
              "{\"op\":\"hello\",\"display_name\":\"Ana\",\"game_name\":\"\",\"session\":\"sess-Q\"}");
    rnet_lobby_disconnect();
    LobbyServer plain{LobbyServer::Options{}};
    // Both URLs reach the same plain server, since 127.1 is a short form of 127.0.0.1. What
    // differs is the text the client has to judge by: the full loopback address lets the session
    // through, the short form leaves it out.
    struct Case {
      std::string url;
      bool session;
    } cases[] = {
        {plain.Url("/lobby"), true},                                      // loopback address
        {"ws://127.1:" + std::to_string(plain.port()) + "/lobby", false},  // not recognisably loopback
    };
    // The plain server keeps the frames of both connections, so this counts the hellos already
    // checked. In the second round seen is 1, and the wait lasts until a second hello exists and
    // takes hellos[1]; without it the first connection's hello would be checked twice.
    size_t seen = 0;
    for (const Case &c : cases) {
      ASSERT_EQ(rnet_lobby_connect(c.url.c_str()), 0) << c.url;
      ASSERT_TRUE(WaitFor([] { rnet_lobby_pump(); return rnet_lobby_ready() == 1; }, 5000)) << c.url;
      std::string hello;
      WaitFor([&] {
        rnet_lobby_pump();
        std::vector<std::string> hellos;
        for (const std::string &f : plain.Frames()) {
          if (f.find("\"op\":\"hello\"") != std::string::npos) hellos.push_back(f);
        }
        if (hellos.size() <= seen) return false;
        hello = hellos[seen];
        return true;
      }, 3000);
      ++seen;
      EXPECT_EQ(hello.find("\"session\":\"sess-Q\"") != std::string::npos, c.session) << c.url << ": " << hello;
      rnet_lobby_disconnect();
    }
  });
}

TEST(RNetAccount, RejectedCredentialIsDeletedAndUnreachableServerKeepsIt) {
  // The status decides what happens to the stored credential. A 403 or 404 means the server does
  // not accept it, so the file goes and the state is plain signed out with no error. A 500 or no
  // answer says nothing about the credential, so it stays and the user gets a message.
  struct Case {
    const char *name;
    bool reachable;
    // The unreachable row sets 0 here; its client is pointed at a closed port and does not see
    // this status.
    int challenge_status;
    int state;
    bool file_kept;
    const char *error;
  } cases[] = {
      {"answered 404", true, 404, kRNetAccountSignedOut, false, ""},
      {"answered 403", true, 403, kRNetAccountSignedOut, false, ""},
      {"network failure", false, 0, kRNetAccountFailed, true,
       "Could not reach the sign-in server. Your sign-in is saved; this will retry next time."},
      {"server error", true, 500, kRNetAccountFailed, true,
       "The sign-in server refused the saved sign-in (HTTP 500). It is kept; this will retry next time."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ExpectPassesInChild([&c] {
      WorkFolder folder({"SSL_CERT_FILE", "SSL_CERT_DIR"});
      ASSERT_TRUE(folder.ok());
      LobbyServer server(TrustedTls(folder.path()));
      server.SetAuth("/auth/challenge", c.challenge_status, "{}");
      const std::string secret_file = folder.path() + "/creds/netplay_secret";
      mkdir((folder.path() + "/creds").c_str(), 0700);
      ASSERT_TRUE(WriteTextFile(secret_file, "pid-5 s3cret\n"));
      rnet_account_set_secret_path(secret_file.c_str());
      // The lobby server runs in the unreachable case as well, but the client is given a port
      // where nothing listens.
      const int port = c.reachable ? server.port() : ClosedPort();
      rnet_account_init(("wss://127.0.0.1:" + std::to_string(port) + "/lobby").c_str());
      testing::internal::CaptureStderr();
      rnet_account_pump();
      // The state is already Working when the pump returns. That matters for the next wait: if the
      // work were marked later, the wait could see an idle client and end before the sign-in had
      // begun.
      EXPECT_EQ(rnet_account_state(), kRNetAccountWorking);
      ASSERT_TRUE(WaitFor([] { return !rnet_account_busy(); }, 10000));
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(rnet_account_state(), c.state);
      EXPECT_STREQ(rnet_account_error(), c.error);
      EXPECT_EQ(access(secret_file.c_str(), F_OK) == 0, c.file_kept);
      EXPECT_STREQ(rnet_account_session(), "");
      // Only once per process.
      rnet_account_pump();
      // In the two Failed rows the credential is still on disk, so a second pump would have
      // something to try. It must stay idle all the same; the retry the message promises is for
      // the next run of the program.
      EXPECT_FALSE(rnet_account_busy());
    });
  }
}

// A server that answers with an error status refused the sign-in; only a
// server that does not answer could not be reached.
TEST(RNetAccount, ARefusedSignInIsNotReportedAsUnreachable) {
  // All four rows end in the same Failed state, so the message is what tells them apart. A 200
  // whose body is {} counts as an answer without a page, since it has neither url nor code.
  struct Case {
    const char *name;
    bool reachable;
    int start_status;
    const char *error;
  } cases[] = {
      {"refused with 500", true, 500, "The lobby server refused to start the sign-in (HTTP 500)."},
      {"refused with 429", true, 429, "The lobby server refused to start the sign-in (HTTP 429)."},
      {"answer without a page", true, 200, "The lobby server's answer to the sign-in had no sign-in page in it."},
      {"no server", false, 0, "Could not reach the lobby server to start the sign-in."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ExpectPassesInChild([&c] {
      WorkFolder folder({"SSL_CERT_FILE", "SSL_CERT_DIR", "APPIMAGE", "APPDIR", "RECOMP_HOST_LD_LIBRARY_PATH"});
      ASSERT_TRUE(folder.ok());
      // The stub is installed although no browser should open: its record file is how the last
      // check would notice one.
      const std::string opened = InstallOpenerStub(folder.path());
      LobbyServer server(TrustedTls(folder.path()));
      server.SetAuth("/auth/discord/start", c.start_status, "{}");
      const int port = c.reachable ? server.port() : ClosedPort();
      rnet_account_set_secret_path((folder.path() + "/netplay_secret").c_str());
      rnet_account_init(("wss://127.0.0.1:" + std::to_string(port) + "/lobby").c_str());
      ASSERT_EQ(rnet_account_login_begin(), 0);
      ASSERT_TRUE(WaitFor([] { return !rnet_account_busy(); }, 10000));
      EXPECT_EQ(rnet_account_state(), kRNetAccountFailed);
      EXPECT_STREQ(rnet_account_error(), c.error);
      EXPECT_NE(access(opened.c_str(), F_OK), 0);  // no browser was opened
    });
  }
}

// A rewrite never leaves the secret readable under the old file's wider mode.
TEST(RNetAccount, RewritingTheSecretNeverTakesTheOldFilesMode) {
  ExpectPassesInChild([] {
    WorkFolder folder({"SSL_CERT_FILE", "SSL_CERT_DIR", "APPIMAGE", "APPDIR", "RECOMP_HOST_LD_LIBRARY_PATH"});
    ASSERT_TRUE(folder.ok());
    InstallOpenerStub(folder.path());
    LobbyServer server(TrustedTls(folder.path()));
    const std::string page = "https://127.0.0.1:" + std::to_string(server.port()) + "/auth/page?c=c-1";
    server.SetAuth("/auth/discord/start", 200, "{\"url\":\"" + page + "\",\"code\":\"c-1\"}");
    // This answer has no handle and no discord_username. The session, secret and player id are
    // enough to reach the signed-in state.
    server.SetAuth("/auth/discord/poll", 200, "{\"session\":\"s\",\"netplay_secret\":\"sek-2\",\"player_id\":\"p\"}");
    const std::string secret_file = folder.path() + "/netplay_secret";
    // The old file starts out readable by all, so a rewrite that took over its mode would end at
    // 0644 instead of 0600. The chmod sets this outright, whatever mode the file was created with.
    ASSERT_TRUE(WriteTextFile(secret_file, "old-id old-secret\n"));
    ASSERT_EQ(chmod(secret_file.c_str(), 0644), 0);
    // Every step of the rewrite: the file that holds the new secret, under
    // whichever name, is never readable by others.
    static std::string s_watched;
    // The hook is a lambda without captures, so what it shares with the test has to be static.
    static int s_wide;
    s_watched = folder.path();
    s_wide = 0;
    atomic_file_set_step_hook([](int) {
      for (const auto &e : std::filesystem::directory_iterator(s_watched)) {
        // rfind with position 0 tests for a prefix. It takes in the target file and a temporary
        // file whose name begins with the target's.
        if (e.path().filename().string().rfind("netplay_secret", 0) != 0) continue;
        struct stat st;
        // Three things must hold together: the file still exists, group or others have some
        // permission on it (077), and it contains the new secret. The old file at 0644 is not
        // counted while it still holds old-secret, as that is the state the test itself set up.
        if (stat(e.path().c_str(), &st) == 0 && (st.st_mode & 077) && ReadFile(e.path()).find("sek-2") != std::string::npos)
          s_wide++;
      }
    });
    rnet_account_set_secret_path(secret_file.c_str());
    rnet_account_init(server.Url("/lobby").c_str());
    ASSERT_EQ(rnet_account_login_begin(), 0);
    ASSERT_TRUE(WaitFor([] { return !rnet_account_busy(); }, 10000));
    // The hook comes off after the client is no longer busy, so the steps of the rewrite have all
    // been watched by then.
    atomic_file_set_step_hook(nullptr);
    ASSERT_EQ(rnet_account_state(), kRNetAccountSignedIn) << rnet_account_error();
    EXPECT_EQ(ReadFile(secret_file), "p sek-2\n");
    EXPECT_EQ(s_wide, 0);
    struct stat st;
    ASSERT_EQ(stat(secret_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  });
}

TEST(RNetAccount, PlainHttpGoesOnlyToThisMachine) {
  ExpectPassesInChild([] {
    WorkFolder folder;
    ASSERT_TRUE(folder.ok());
    // With a credential in place there is something to send, so the refusal below comes from the
    // plain http address and not from a missing credential.
    ASSERT_TRUE(WriteTextFile(folder.path() + "/netplay_secret", "pid-5 s3cret\n"));
    // A plain ws:// lobby elsewhere: no account call is made at all.
    rnet_account_init("ws://lobby.example.org:8765/lobby");
    testing::internal::CaptureStderr();
    rnet_account_pump();
    ASSERT_TRUE(WaitFor([] { return !rnet_account_busy(); }, 10000));
    std::string err = testing::internal::GetCapturedStderr();
    // The message names the host without its port or path.
    EXPECT_NE(err.find("rnet_account: not sending account calls to lobby.example.org over plain http"),
              std::string::npos)
        << err;
    EXPECT_EQ(rnet_account_state(), kRNetAccountFailed);
    // Refusing to send is not a rejection by the server, so the stored credential stays. The
    // relative name works because the work folder is also the current directory.
    EXPECT_EQ(access("netplay_secret", F_OK), 0);
  });
}

TEST(RNetAccount, HandleChangeNeedsANameAndACredential) {
  ExpectPassesInChild([] {
    WorkFolder folder;
    ASSERT_TRUE(folder.ok());
    rnet_account_init("ws://127.0.0.1:1/lobby");
    // There is no credential for this call either, yet the error stays empty: the name is checked
    // first and an empty one is turned down without a message. A usable name gets as far as the
    // credential check and its text.
    EXPECT_EQ(rnet_account_set_handle(""), -1);
    EXPECT_STREQ(rnet_account_error(), "");
    EXPECT_EQ(rnet_account_set_handle("Ana"), -1);
    EXPECT_STREQ(rnet_account_error(), "Sign in before changing your name.");
  });
}

TEST(RNetOpenUrl, RefusesOtherSchemesWithoutStartingAnything) {
  ExpectPassesInChild([] {
    WorkFolder folder;
    ASSERT_TRUE(folder.ok());
    const std::string opened = InstallOpenerStub(folder.path());
    testing::internal::CaptureStderr();
    // The result is 0 for a refused URL and 1 for one that was handed to the opener.
    EXPECT_EQ(rnet_open_url("file:///etc/passwd"), 0);
    EXPECT_EQ(rnet_open_url("javascript:alert(1)"), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("rnet_account: refusing to open a non-http(s) URL"), std::string::npos);
    EXPECT_NE(access(opened.c_str(), F_OK), 0);
    // This is the counter-check: the same stub does leave its record for an http URL, so the
    // missing file above really means that nothing was started.
    EXPECT_EQ(rnet_open_url("http://127.0.0.1/x"), 1);
    EXPECT_EQ(access(opened.c_str(), F_OK), 0);
  });
}

TEST(RNetOpenUrl, FromAnAppImageTheOpenerGetsACleanEnvironment) {
  static const char *const kScrubbed[] = {
      "LD_LIBRARY_PATH", "LD_PRELOAD", "LD_AUDIT", "GTK_PATH", "GTK_EXE_PREFIX", "GTK_DATA_PREFIX",
      "GTK_IM_MODULE_FILE", "GDK_PIXBUF_MODULE_FILE", "GDK_PIXBUF_MODULEDIR", "GIO_MODULE_DIR",
      "GSETTINGS_SCHEMA_DIR", "GST_PLUGIN_SYSTEM_PATH", "GST_PLUGIN_SYSTEM_PATH_1_0", "GST_PLUGIN_PATH",
      "QT_PLUGIN_PATH", "QML2_IMPORT_PATH", "QML_IMPORT_PATH", "FONTCONFIG_FILE", "FONTCONFIG_PATH",
      "PYTHONHOME", "PYTHONPATH", "PERLLIB", "PERL5LIB", "APPDIR", "APPIMAGE", "ARGV0", "OWD",
      "RECOMP_HOST_LD_LIBRARY_PATH"};
  // Fails the build when a name is added or dropped without changing the count here as well.
  static_assert(sizeof(kScrubbed) / sizeof(kScrubbed[0]) == 28);
  struct Case {
    const char *name;
    bool host_libs;
  } cases[] = {{"without host libraries", false}, {"with host libraries", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ExpectPassesInChild([&c] {
      WorkFolder folder;
      ASSERT_TRUE(folder.ok());
      const std::string opened = InstallOpenerStub(folder.path());
      // The loop also sets RECOMP_HOST_LD_LIBRARY_PATH, so the two lines after it must come later:
      // they remove that variable or give it the host's value, depending on the case.
      for (const char *name : kScrubbed) setenv(name, "/bundle/value", 1);
      if (!c.host_libs) unsetenv("RECOMP_HOST_LD_LIBRARY_PATH");
      if (c.host_libs) setenv("RECOMP_HOST_LD_LIBRARY_PATH", "/host/lib", 1);
      setenv("QUILLFEN_KEEP_ME", "kept", 1);
      // The record is read straight after this call with no wait, so the test relies on
      // rnet_open_url() returning after the stub has finished.
      ASSERT_EQ(rnet_open_url("https://127.0.0.1/sign-in"), 1);
      const std::string seen = ReadFile(opened);
      // Starting at the marker keeps the arguments out of the search. The marker's own line feed
      // stays in, so the first variable also has one in front of it. Without a marker, substr()
      // throws.
      const std::string env = seen.substr(seen.find("--env--\n"));
      for (const char *name : kScrubbed) {
        // The line feed and the equals sign pin the whole name. Otherwise LD_LIBRARY_PATH would be
        // found inside RECOMP_HOST_LD_LIBRARY_PATH, and GST_PLUGIN_SYSTEM_PATH inside its _1_0
        // form.
        const std::string line = std::string("\n") + name + "=";
        // LD_LIBRARY_PATH is the one exception: it comes back with the host's value when one was
        // given. The variable that carried that value is still expected to be gone.
        if (c.host_libs && std::string(name) == "LD_LIBRARY_PATH") {
          EXPECT_NE(env.find("\nLD_LIBRARY_PATH=/host/lib\n"), std::string::npos) << env;
        } else {
          EXPECT_EQ(env.find(line), std::string::npos) << name;
        }
      }
      // An unrelated variable gets through, so the environment is filtered and not simply emptied.
      EXPECT_NE(env.find("\nQUILLFEN_KEEP_ME=kept\n"), std::string::npos);
      EXPECT_NE(seen.find("arg https://127.0.0.1/sign-in\n"), std::string::npos);
    });
  }
}

}  // namespace
