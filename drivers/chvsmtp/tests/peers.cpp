// The chvsmtp tests' mail servers (see peers.h).
#include "peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "taudit/testenv.h"
#include "taudit/testsupport.h"
#include "taudit/osl.h"
#include "taudit/privatenet.h"
#include "teststore.h"

using namespace std::chrono_literals;

// Polls every 20 ms on the steady clock, so a change of the system time cannot shorten or stretch
// the wait. The condition runs in the caller's thread and must not rely on a lock the caller holds
// across the wait.
bool WaitUntil(const std::function<bool()>& done, int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    // One last call after the deadline, so a condition that came true during the final sleep still
    // counts.
    if (std::chrono::steady_clock::now() > until) return done();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::unique_ptr<TestStore> SMTPTestStore(const std::string& root) {
  setenv("TAUDIT_DRIVER_SHUTDOWN_PAUSE_MS", "0", 1);
  setenv("TAUDIT_SMTP_REPLY_TIMEOUT", "20", 1);
  unsetenv("TAUDIT_SMTP_KEEPALIVE_INTERVAL");
  auto store = std::make_unique<TestStore>(taudit_test::BinDir() + "/dxbadmin", root);
  if (!store->Ready()) {
    ADD_FAILURE() << "no store";
    return nullptr;
  }
  return store;
}

// The attributes come by value, so the default host is added to a copy and the caller's map stays
// as it was.
void PrepareChannel(TestStore& store, const std::string& name, Attributes attributes, DriverInitBlock* block) {
  const std::string dn = TestStore::Name(name);
  if (!attributes.count("TAuditSMTPHost")) attributes["TAuditSMTPHost"] = {"127.0.0.1"};
  for (auto& [attribute, values] : attributes) store.Set(dn, "TAuditSMTP", attribute, values);
  *block = DriverInitBlock{};
  block->Directory = store.Context();
  OSLCopyText(block->ChannelDN, dn);
}

// Each text field holds a different address, so a recipient in a recorded dialogue shows which
// field it came from.
TestEvent MailEvent() {
  TestEvent e;
  e.originator = "\\T1\\ORG\\Admin";
  e.target = "target@x.test";
  e.subTarget = "sub@x.test";
  e.text1 = "one@x.test";
  e.text2 = "two@x.test";
  e.text3 = "three@x.test";
  e.header.EventID = 0x000B0010;
  e.header.Severity = 7;
  e.header.Value1 = 42;
  return e;
}

// Works on complete lines only; a tail without LF is dropped. The DATA line itself is kept and the
// lone dot is not: "DATA\r\nhi\r\n.\r\nQUIT\r\n" gives DATA and QUIT.
std::vector<std::string> Commands(const std::string& received) {
  std::vector<std::string> commands;
  bool data = false;
  size_t at = 0;
  for (size_t lf; (lf = received.find('\n', at)) != std::string::npos; at = lf + 1) {
    std::string line = received.substr(at, lf - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (data) {
      if (line == ".") data = false;
      continue;
    }
    commands.push_back(line);
    if (line == "DATA") data = true;
  }
  return commands;
}

// --- ScriptedPeer

namespace {

const ScriptedPeer::Replies& DefaultReplies() {
  static const ScriptedPeer::Replies replies = {
      {"greeting", "220 scripted peer\r\n"},
      {"RSET", "250 reset\r\n"},
      {"EHLO", "250-scripted peer\r\n250 AUTH LOGIN\r\n"},
      {"HELO", "250 hello\r\n"},
      {"AUTH", "334 UGFzc3dvcmQ6\r\n"},
      {"password", "235 welcome\r\n"},
      {"MAIL", "250 sender ok\r\n"},
      {"RCPT", "250 recipient ok\r\n"},
      {"DATA", "354 go ahead\r\n"},
      {"end", "250 queued\r\n"},
      {"NOOP", "250 still here\r\n"},
      {"QUIT", "221 bye\r\n"},
  };
  return replies;
}

// Cuts at the first space or line end and raises to upper case, so "mail FROM:<a>\r\n" finds the
// reply under "MAIL".
std::string Verb(const std::string& line) {
  std::string verb = line.substr(0, line.find_first_of(" \r\n"));
  std::transform(verb.begin(), verb.end(), verb.begin(), ::toupper);
  return verb;
}

}  // namespace

// The given replies override the defaults entry by entry. The thread starts last because Run uses
// the listener and the wake pipe at once; since listen has already been called, a client may
// connect as soon as the constructor returns.
ScriptedPeer::ScriptedPeer(Replies replies) : replies_(DefaultReplies()) {
  for (auto& [command, reply] : replies) replies_[command] = reply;
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  // Lets the next test's peer bind the port while connections of an earlier one linger in
  // TIME_WAIT.
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(25);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << "bind 127.0.0.1:25";
  EXPECT_EQ(listen(listener_, 16), 0);
  EXPECT_EQ(pipe2(wake_, O_CLOEXEC), 0);
  thread_ = std::thread([this] { Run(); });
}

// The flag is set before the byte is written, so the poll that the byte ends finds it set.
// Descriptors are closed only after the join, when Run can no longer use them; that is also why
// sessions_ is read here without the lock.
ScriptedPeer::~ScriptedPeer() {
  stop_ = true;
  (void)!write(wake_[1], "x", 1);
  thread_.join();
  for (Session& s : sessions_) close(s.fd);
  close(listener_);
  close(wake_[0]);
  close(wake_[1]);
}

void ScriptedPeer::SetReply(const std::string& command, const std::string& reply) {
  std::lock_guard<std::mutex> hold(lock_);
  replies_[command] = reply;
}

// Replaces whatever was still queued for the command instead of adding to it.
void ScriptedPeer::QueueReplies(const std::string& command, const std::vector<std::string>& replies) {
  std::lock_guard<std::mutex> hold(lock_);
  queued_[command] = replies;
}

// Leaves the closing to the Run thread, which alone changes sessions_ while it runs; the byte in
// the pipe ends its poll early.
void ScriptedPeer::CloseConnections() {
  closeAll_ = true;
  (void)!write(wake_[1], "x", 1);
  WaitUntil([this] { return !closeAll_; });
}

// received_ keeps an entry for closed connections too, so this count never falls, unlike Open().
int ScriptedPeer::Connections() {
  std::lock_guard<std::mutex> hold(lock_);
  return int(received_.size());
}

int ScriptedPeer::Open() {
  std::lock_guard<std::mutex> hold(lock_);
  return int(sessions_.size());
}

std::string ScriptedPeer::Received(size_t i) {
  std::lock_guard<std::mutex> hold(lock_);
  return i < received_.size() ? received_[i] : std::string();
}

// Also waits for a connection not yet accepted, as i is then outside closed_. The lock is taken
// anew for each check and is free again before Received takes it, since std::mutex is not
// recursive. On a time-out the test fails but still gets what has arrived.
std::string ScriptedPeer::Closed(size_t i) {
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> hold(lock_);
    return i < closed_.size() && closed_[i];
  })) << "connection " << i << " still open";
  return Received(i);
}

std::string ScriptedPeer::AllReceived() {
  std::lock_guard<std::mutex> hold(lock_);
  std::string all;
  for (const std::string& r : received_) all += r;
  return all;
}

size_t ScriptedPeer::BytesReceived() { return AllReceived().size(); }

int ScriptedPeer::Mails() {
  std::lock_guard<std::mutex> hold(lock_);
  return mails_;
}

// A queued reply is used up before the standing one. A verb without an entry, such as VRFY, gets
// an empty string from the map and therefore silence. The text is copied under the lock and sent
// after its release.
void ScriptedPeer::Reply(Session& s, const std::string& command) {
  std::string reply;
  {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::string>& queued = queued_[command];
    if (queued.empty()) {
      reply = replies_[command];
    } else {
      reply = queued.front();
      queued.erase(queued.begin());
    }
  }
  if (reply == "<close>") {
    // Only shuts the connection down: the descriptor must stay valid until Run reads the end of
    // the stream and removes the session with its bookkeeping.
    shutdown(s.fd, SHUT_RDWR);
    return;
  }
  // MSG_NOSIGNAL turns a write to a client that has already gone into an error; SIGPIPE would end
  // the whole test process.
  if (!reply.empty()) (void)!send(s.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  if (command == "AUTH" && reply.compare(0, 3, "334") == 0) s.password = true;
}

// Takes one line with its LF. Message text and the password line are checked before the verb,
// because either could look like a command.
void ScriptedPeer::Handle(Session& s, size_t, const std::string& line) {
  if (s.data) {
    if (line == ".\r\n") {
      s.data = false;
      {
        std::lock_guard<std::mutex> hold(lock_);
        // Counted before the reply is chosen, so a mail refused through the "end" reply counts as
        // well.
        ++mails_;
      }
      Reply(s, "end");
    }
    return;
  }
  if (s.password) {
    s.password = false;
    return Reply(s, "password");
  }
  std::string verb = Verb(line);
  if (verb == "DATA") {
    std::string reply;
    {
      std::lock_guard<std::mutex> hold(lock_);
      reply = replies_["DATA"];
    }
    s.data = reply.compare(0, 3, "354") == 0;
  }
  Reply(s, verb);
}

// Session i is polled as fds[i + 2], after the pipe and the listener, so no session may be added
// or removed until the results are read. sessionIndex_ runs parallel to sessions_ and gives each
// session's lasting place in received_ and closed_: when connection 0 of two closes, sessions_[0]
// is connection 1 and sessionIndex_ is {1}.
void ScriptedPeer::Run() {
  for (;;) {
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (Session& s : sessions_) fds.push_back({s.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 1000) < 0) continue;
    if (stop_) return;
    if (fds[0].revents & POLLIN) {
      char drain[16];
      (void)!read(wake_[0], drain, sizeof drain);
    }
    std::vector<size_t> gone;
    for (size_t i = 0; i < sessions_.size(); ++i) {
      // Hang-ups and errors go through recv too, whose result of 0 or less marks the session for
      // removal.
      if ((fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      Session& s = sessions_[i];
      char buffer[65536];
      ssize_t n = recv(s.fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        gone.push_back(i);
        continue;
      }
      {
        std::lock_guard<std::mutex> hold(lock_);
        // Recorded before the line is answered, so a client that has seen a reply can rely on its
        // command being in Received().
        received_[sessionIndex_[i]].append(buffer, size_t(n));
      }
      s.pending.append(buffer, size_t(n));
      size_t lf;
      // One read may hold several commands or part of one. "RSET\r\nNO" handles RSET now and keeps
      // "NO" pending until its LF comes.
      while ((lf = s.pending.find('\n')) != std::string::npos) {
        std::string line = s.pending.substr(0, lf + 1);
        s.pending.erase(0, lf + 1);
        Handle(s, sessionIndex_[i], line);
      }
    }
    if (closeAll_) {
      // Starts afresh so that a session already marked is not listed, and closed, twice.
      gone.clear();
      for (size_t i = 0; i < sessions_.size(); ++i) gone.push_back(i);
    }
    std::lock_guard<std::mutex> hold(lock_);
    // Goes from the highest index down, as each erase shifts those after it: with {0, 2}, removing
    // 2 first leaves 0 correct.
    for (auto i = gone.rbegin(); i != gone.rend(); ++i) {
      close(sessions_[*i].fd);
      closed_[sessionIndex_[*i]] = true;
      sessions_.erase(sessions_.begin() + long(*i));
      sessionIndex_.erase(sessionIndex_.begin() + long(*i));
    }
    closeAll_ = false;
    if (fds[1].revents & POLLIN) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        sessions_.push_back(Session{fd, false, false, {}});
        // The size before the new entry is added is this connection's index.
        sessionIndex_.push_back(received_.size());
        received_.emplace_back();
        closed_.push_back(false);
        const std::string& greeting = replies_["greeting"];
        if (greeting == "<close>") shutdown(fd, SHUT_RDWR);
        else if (!greeting.empty()) (void)!send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
      }
    }
  }
}

// --- MailPeer

MailPeer::MailPeer(const std::string& user, const std::string& password) {
  dir_ = MakeScratchFolder("chvsmtp-peer");
  EXPECT_TRUE(taudit_test::HandToPeer(dir_));
  bool started = process_.Start({"/usr/bin/python3", taudit_test::SourceDir() + "/drivers/chvsmtp/tests/mailpeer.py",
                                 dir_, user, password},
                                dir_, dir_ + "/log");
  // Waits for the ready file first, then for the port; a failed start skips both waits.
  ready_ = started && WaitUntil([this] { return access((dir_ + "/ready").c_str(), F_OK) == 0; }, 30) &&
           taudit_test::WaitForTcpListener(25);
  if (!ready_) ADD_FAILURE() << "aiosmtpd did not start: " << Log();
}

MailPeer::~MailPeer() {
  // The server must have stopped before its folder is removed.
  Stop();
  RemoveScratchFolder(dir_);
}

void MailPeer::Stop() {
  process_.Stop();
  ready_ = false;
}

void MailPeer::RefuseMail(bool refuse) {
  if (refuse) taudit_test::WriteFile(dir_ + "/refuse", "1\n");
  else unlink((dir_ + "/refuse").c_str());
}

std::vector<ReceivedMail> MailPeer::Mails() {
  std::vector<ReceivedMail> mails;
  for (int n = 1;; ++n) {
    std::string base = dir_ + "/" + std::to_string(n);
    // Mails are numbered from 1 without gaps; the first missing .env file ends the list.
    if (access((base + ".env").c_str(), F_OK) != 0) break;
    ReceivedMail mail;
    mail.Content = taudit_test::ReadFile(base + ".eml");
    std::istringstream lines(taudit_test::ReadFile(base + ".env"));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("from ", 0) == 0) mail.From = line.substr(5);
      if (line.rfind("rcpt ", 0) == 0) mail.To.push_back(line.substr(5));
      if (line == "auth yes") mail.Authenticated = true;
    }
    mails.push_back(mail);
  }
  return mails;
}

// Counts all mails in the folder, not just those arriving during the call.
bool MailPeer::WaitForMails(size_t count, int seconds) {
  return WaitUntil([&] { return Mails().size() >= count; }, seconds);
}

// The line ends on both sides make it match the whole line: "Alert" does not match "Subject: Alert
// 2".
bool MailPeer::WaitUntilSubject(const std::string& subject, int seconds) {
  return WaitUntil(
      [&] {
        for (const ReceivedMail& mail : Mails())
          if (mail.Content.find("\r\nSubject: " + subject + "\r\n") != std::string::npos) return true;
        return false;
      },
      seconds);
}

int MailPeer::Connections() {
  std::string lines = taudit_test::ReadFile(dir_ + "/connections");
  return int(std::count(lines.begin(), lines.end(), '\n'));
}

std::string MailPeer::Log() { return taudit_test::ReadFile(dir_ + "/log"); }
