// Start-up and directory login of a real tessald: the messages, the exit
// status 255 of every start-up failure, ServerPassword with and without the
// per-installation secret, the configuration keys, the server identity and
// the way the process ends.
#include <signal.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iostream>

#include "e2e.h"
#include "taudit/logprotocol.h"

namespace {

// Maps a wait status to one number. A process ended by a signal gives -1, which can't be mistaken
// for an exit status (0 to 255), so a crash never passes as 255.
int ExitStatus(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }

// Runs a server that must fail at start: its exit status and its output.
int FailedStart(const TessaldFixtureOptions& options, std::string* output) {
  // Works on a copy because the caller's options are const. Waiting for a listening port is turned
  // off, as these servers are meant to end before they serve.
  TessaldFixtureOptions o = options;
  o.WaitUntilListening = false;
  auto f = TessaldFixture::Prepare(o);
  // -2 lies apart from both the exit statuses and the -1 of ExitStatus, so a fixture that never
  // ran shows up as such. The output string then stays as the caller passed it.
  if (!f || !f->StartProcess()) return -2;
  int status = f->WaitExit(60000);
  *output = f->Output();
  // The output was collected after WaitExit, so it includes what the server printed last.
  return ExitStatus(status);
}

// Each row pairs one spoiled option with the message it must produce. The lambdas are called on
// the spot, so the table holds finished option objects. The identifier lengths 31 and 33 sit on
// either side of the 32 characters that another test here starts a server with.
TEST(StartupFailure, EndsWithStatus255AfterItsMessage) {
  struct Case {
    const char* why;
    TessaldFixtureOptions options;
    std::string message;
  } cases[] = {
      {"no TAuditLoggingServer on the server's object", [] {
         TessaldFixtureOptions o;
         o.LinkServerObject = false;
         return o;
       }(), "Could not read \"TAuditLoggingServer\" attribute from host object \"\\T1\\"},
      {"identifier of 31 characters", [] {
         TessaldFixtureOptions o;
         o.Identifier = std::string(31, 'a');
         return o;
       }(), "Could not read \"TAuditIdentifier\" attribute from log server object \"\\T1\\Logging Services\\Test Logging Server\"."},
      {"identifier of 33 characters", [] {
         TessaldFixtureOptions o;
         o.Identifier = std::string(33, 'a');
         return o;
       }(), "Could not read \"TAuditIdentifier\" attribute from log server object"},
      {"object without a password", [] {
         TessaldFixtureOptions o;
         o.SetPassword = false;
         return o;
       }(), "Tessal Audit: Could not authenticate to DXB; aborting.\r\n"},
      {"disabled logging-server object", [] {
         TessaldFixtureOptions o;
         o.ServerAttributes["TAuditDisabled"] = {"1"};
         return o;
       }(), "Server \"\\T1\\Logging Services\\Test Logging Server\" has been marked disabled."},
      {"key file missing", [] {
         TessaldFixtureOptions o;
         o.ServerAttributes["TAuditPrivateKey"] = {"/nonexistent/key.pem"};
         return o;
       }(), "Invalid Certificate or PrivateKey specified; aborting."},
  };
  for (const Case& c : cases) {
    std::string output;
    // EXPECT rather than ASSERT lets the remaining rows run after a failure; the row's text and
    // output tell which one it was.
    EXPECT_EQ(FailedStart(c.options, &output), 255) << c.why << "\n" << output;
    EXPECT_TRUE(Contains(output, c.message)) << c.why << "\n" << output;
  }
}

TEST(ServerPassword, MatchesTheDirectoryWithoutAndWithTheSecret) {
  // The fixture sets the object's password computed on its own (MD5 without a
  // secret, HMAC-SHA256 with one); tessald logs in only when its derivation agrees.
  TessaldFixtureOptions plain;
  // Both servers stay up until the end of the test, since the loop below logs in to each of them.
  // Their options differ in ServerSecret alone.
  auto a = StartServer(plain);
  ASSERT_NE(a, nullptr);
  TessaldFixtureOptions keyed;
  keyed.ServerSecret = "an installation secret of some length";
  auto b = StartServer(keyed);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a->ServerPassword(), b->ServerPassword());
  // The password the directory accepts is also what a directory-password login takes.
  for (TessaldFixture* f : {a.get(), b.get()}) {
    // A new client per server, because a connection belongs to one port and its greeting has to be
    // read before the login is sent.
    RawClient c;
    ASSERT_TRUE(Greeted(c, f->Port()));
    EXPECT_EQ(c.Login(LOGP_MODE_PASSWORD, f->LoggingServerDN(), f->ServerPassword()), 1);
  }
}

TEST(ServerPassword, UpperCaseIdentifierGivesTheSamePassword) {
  TessaldFixtureOptions o;
  // The same 32 digits as below, with A to F in capitals. This server must really start, which
  // shows that tessald's own derivation copes with capitals.
  o.Identifier = "0123456789ABCDEF0123456789ABCDEF";
  auto f = StartServer(o);
  ASSERT_NE(f, nullptr);
  TessaldFixtureOptions lower;
  lower.Identifier = "0123456789abcdef0123456789abcdef";
  // Prepare is enough here: just the password is compared, so no second process is needed.
  auto g = TessaldFixture::Prepare(lower);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(f->ServerPassword(), g->ServerPassword());
}

TEST(ServerPassword, SecretInTheDirectoryButNotOnDiskFailsTheLogin) {
  TessaldFixtureOptions o;
  o.ServerSecret = "an installation secret of some length";
  o.WaitUntilListening = false;
  auto f = TessaldFixture::Prepare(o);
  ASSERT_NE(f, nullptr);
  // The file can go only between Prepare, which writes it, and StartProcess. Requiring 0 from
  // remove proves that it was there; otherwise the test could pass without having changed
  // anything.
  ASSERT_EQ(remove((f->Dir() + "/server.secret").c_str()), 0);
  ASSERT_TRUE(f->StartProcess());
  EXPECT_EQ(ExitStatus(f->WaitExit(60000)), 255);
  EXPECT_TRUE(Contains(f->Output(), "Could not authenticate to DXB; aborting."));
}

TEST(ServerIdentity, OnlyTheCertificateSetUsesTheDefaultPair) {
  TessaldFixtureOptions o;
  // An empty value list leaves the key unset while the certificate stays configured.
  o.ServerAttributes["TAuditPrivateKey"] = {};
  auto f = StartServer(o);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(Contains(f->Output(), "Tessal Audit: Logging Mode: Using internal certificate\r\n"));
  // The counterpart with default options: with nothing taken away, the server must report the
  // external certificate.
  auto g = StartServer();
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(Contains(g->Output(), "Tessal Audit: Secure Mode: Using external certificate\r\n"));
}

TEST(ServerIdentity, KeyOfAnotherCertificateTurnsTLSOff) {
  TessaldFixtureOptions o;
  // This first fixture is never started; it serves as the source of a key that doesn't belong to
  // the second one's certificate.
  auto f = TessaldFixture::Prepare(o);
  ASSERT_NE(f, nullptr);
  // A key that is not the certificate's: the server runs, but refuses TLS logins.
  std::string otherKey = f->ClientKey("QuilInst");
  TessaldFixtureOptions mismatched;
  mismatched.ServerAttributes["TAuditPrivateKey"] = {otherKey};
  auto g = TessaldFixture::Prepare(mismatched);
  ASSERT_NE(g, nullptr);
  // Prepare made its own CA; use the first fixture's client key as the wrong key.
  ASSERT_TRUE(g->StartProcess());
  std::string out = g->Output();
  // The mismatch may surface while the key is loaded or in the separate check after it, so either
  // message counts.
  EXPECT_TRUE(Contains(out, "Tessal Audit: Could not load private key.\r\n") ||
              Contains(out, "Tessal Audit: Private key check failed.\r\n"))
      << out;
  RawClient c;
  ASSERT_TRUE(Greeted(c, g->Port()));
  ASSERT_TRUE(c.SendByte(LOGP_TLS_LOGIN));
  // 2 is the refusal, followed by a close; a server able to do TLS answers 1 at this point, as the
  // "Secure" test below expects.
  EXPECT_EQ(c.ReadByte(), 2);
  EXPECT_TRUE(c.ExpectClosed());
}

TEST(Configuration, KeysAreCaseInsensitiveAndTheLaterEntryWins) {
  TessaldFixtureOptions o;
  uint16_t other = FreeLoopbackPort();
  // The key is written in lower case on purpose, and the port is one the test picked, so a
  // connection there proves that this entry took effect.
  o.Configuration = {"serverport: " + std::to_string(other), "Secure: no"};
  o.WaitUntilListening = false;
  auto f = TessaldFixture::Prepare(o);
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(f->StartProcess());
  RawClient c;
  bool up = false;
  // The test polls the chosen port itself: up to 3000 tries with 10 ms between them, about 30
  // seconds of sleeping at most.
  for (int i = 0; i < 3000 && !up; ++i) {
    up = c.Connect(other);
    if (!up) usleep(10000);
  }
  ASSERT_TRUE(up) << f->Output();
  std::string text;
  ASSERT_TRUE(c.ReadGreeting(&text));
  // "Secure:" with any rest turns secure mode on: a TLS login answers 5.
  ASSERT_TRUE(c.SendByte(LOGP_TLS_LOGIN));
  // The order matters: 1 arrives in plain text and allows the handshake, and the 5 is read only
  // once TLS is up.
  ASSERT_EQ(c.ReadByte(), 1);
  ASSERT_TRUE(c.StartTLS(f->ClientCertificate("QuilInst"), f->ClientKey("QuilInst"), f->CACertificate()));
  EXPECT_EQ(c.ReadByte(), 5);
  // In secure mode 'N' closes the connection without a reply.
  ASSERT_TRUE(c.SendRequest(LOGP_REQ_TO_PLAIN, 0));
  EXPECT_TRUE(c.ExpectClosed());
}

TEST(Configuration, SecondaryPortServesTheSameProtocol) {
  TessaldFixtureOptions o;
  o.SecondaryPort = true;
  auto f = StartServer(o);
  ASSERT_NE(f, nullptr);
  for (uint16_t port : {f->Port(), f->SecondaryPort()}) {
    RawClient c;
    std::string text;
    bool up = false;
    // A try succeeds only when the greeting arrives too, so a port that accepts but stays silent
    // fails after 500 tries, about 5 seconds of sleeping.
    for (int i = 0; i < 500 && !up; ++i) {
      up = c.Connect(port) && c.ReadGreeting(&text);
      if (!up) usleep(10000);
    }
    EXPECT_TRUE(up) << port;
  }
}

TEST(ProcessEnd, SigtermClosesTheListenersAndNeverExitsWithZero) {
  auto f = StartServer();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(kill(f->Pid(), SIGTERM), 0);
  int status = f->WaitExit(30000);
  ASSERT_NE(status, -1);
  // The process has to be ended by a signal; an exit with any status, even a non-zero one, fails
  // here.
  EXPECT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_TRUE(Contains(f->Output(), "Tessal Audit: Closing server sockets.\r\n")) << f->Output();
}

TEST(ProcessEnd, SecondServerOnTheSamePortStopsThroughSigterm) {
  auto first = StartServer();
  ASSERT_NE(first, nullptr);
  TessaldFixtureOptions o;
  o.Configuration = {"ServerPort: " + std::to_string(first->Port())};
  o.WaitUntilListening = false;
  auto second = TessaldFixture::Prepare(o);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->StartProcess());
  int status = second->WaitExit(60000);
  // This check must stay: -1 doesn't count as a normal exit, so the next expectation would pass on
  // a failed wait.
  ASSERT_NE(status, -1);
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(Contains(second->Output(), "Tessal Audit: Closing server sockets.\r\n")) << second->Output();
  // The first server must survive, which shows that the signal reached the second process alone.
  EXPECT_TRUE(first->Running());
}

}  // namespace

namespace {

// A store that cannot serve: tessald ends with status 255 after one console
// line that names the store and the directory library's error. Each case
// spoils a copy of the installation's store in a folder of its own.
TEST(StartupFailure, ABadDirectoryStoreIsNamed) {
  struct Case {
    const char* why;
    // Gets the path of the copied store and its folder; it runs after the copy is made and before
    // the server starts.
    std::function<void(const std::string& store, const std::string& folder)> spoil;
  } cases[] = {
      {"missing", [](const std::string& s, const std::string&) { unlink(s.c_str()); }},
      {"a folder", [](const std::string& s, const std::string&) { unlink(s.c_str()); mkdir(s.c_str(), 0700); }},
      {"empty", [](const std::string& s, const std::string&) { EXPECT_EQ(truncate(s.c_str(), 0), 0); }},
      {"random bytes", [](const std::string& s, const std::string&) {
         // A fixed pattern, so each run sees the same bytes: 7, 138, then 269 cut to 13, and so
         // on.
         std::string bytes;
         for (int i = 0; i < 65536; ++i) bytes.push_back(char(i * 131 + 7));
         // The temporary stream closes at the end of this statement, so the bytes are on file
         // before the server opens it.
         std::ofstream(s, std::ios::binary | std::ios::trunc) << bytes;
       }},
      {"truncated", [](const std::string& s, const std::string&) {
         struct stat st {};
         stat(s.c_str(), &st);
         EXPECT_EQ(truncate(s.c_str(), st.st_size / 2), 0);
       }},
      {"bad pages", [](const std::string& s, const std::string&) {
         struct stat st {};
         stat(s.c_str(), &st);
         // Opened for reading and writing without truncation, so that all bytes not overwritten
         // below survive.
         std::fstream f(s, std::ios::binary | std::ios::in | std::ios::out);
         // The first 4096 bytes stay intact. With a size of 12288, the writes land at 4104 and
         // 8200; a file of 4160 bytes or less isn't changed at all.
         for (off_t at = 4096; at + 64 < st.st_size; at += 4096) {
           f.seekp(at + 8);
           f.write("\xff\xff\xff\xff\xff\xff\xff\xff", 8);
         }
       }},
      {"read-only", [](const std::string&, const std::string& folder) {
         // The store's folder mounted read-only, in a mount namespace of this
         // thread's own that the server, started from it, shares.
         if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
             mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
           ADD_FAILURE() << "no read-only mount (needs root): " << strerror(errno);
       }},
  };
  // The read-only case belongs at the end: unshare isn't undone, so any case after it would run in
  // the private mount namespace as well.
  for (const Case& c : cases) {
    // A writable array, because mkdtemp replaces the six X characters in place.
    char folderName[] = "/tmp/taudit-store-XXXXXX";
    ASSERT_NE(mkdtemp(folderName), nullptr);
    const std::string folder = folderName, store = folder + "/directory.db";
    TessaldFixtureOptions o;
    o.WaitUntilListening = false;
    o.Environment = {"TAUDIT_DXB_STORE=" + store};
    auto f = TessaldFixture::Prepare(o);
    ASSERT_NE(f, nullptr);
    // The "-wal" file is SQLite's write-ahead log, which can hold changes not yet in the main
    // file, so it is copied along when present.
    for (const char* part : {"", "-wal"}) {
      std::ifstream from(f->Dir() + "/directory.db" + part, std::ios::binary);
      if (from) std::ofstream(store + part, std::ios::binary) << from.rdbuf();
    }
    c.spoil(store, folder);
    ASSERT_TRUE(f->StartProcess());
    EXPECT_EQ(ExitStatus(f->WaitExit(60000)), 255) << c.why;
    // The text stops before the error number, which may differ from case to case.
    EXPECT_TRUE(Contains(f->Output(), "Tessal Audit: Could not open the directory store \"" + store +
                                          "\" (directory error "))
        << c.why << ": " << f->Output();
    // Must precede the removal, since rm can't delete from a read-only mount. In the other cases
    // nothing is mounted and the call just fails, so its result is ignored.
    umount2(folder.c_str(), MNT_DETACH);
    TessaldFixture::Run({"rm", "-rf", folder});
  }
}

}  // namespace
