// The mail servers the chvsmtp tests talk to, on 127.0.0.1:25 inside the
// test process's private network namespace (taudit/privatenet.h):
//  - ScriptedPeer, a TCP peer in the test process that plays canned replies
//    (edge cases a real server will not produce: odd greetings, split and
//    joined replies, silence, closing on cue) and records every byte it
//    receives, connection by connection;
//  - MailPeer, the real aiosmtpd (Debian's python3-aiosmtpd), started as a
//    peer (nobody when the test is root) in a scratch folder, which writes each mail it takes to files.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "taudit/driverabi.h"
#include "taudit/privatenet.h"
#include "testevent.h"
#include "teststore.h"

using Attributes = std::map<std::string, std::vector<std::string>>;

// A scratch store in root (the channel class is defined with the first
// channel object), and the settings the tests share: no Shutdown pause, a
// reply time-out of 20 seconds, the daily keep-alive. NULL (with a failure
// added) when it cannot be made.
std::unique_ptr<TestStore> SMTPTestStore(const std::string& root);
// Writes a channel object with these attributes (TAuditSMTPHost 127.0.0.1
// unless given) and fills the init block tessald would pass for it.
void PrepareChannel(TestStore& store, const std::string& name, Attributes attributes, DriverInitBlock* block);

// An event with the texts the recipient entries and templates use.
TestEvent MailEvent();
// The commands of a recorded dialogue, one per line (each without CR LF),
// the message text between DATA and its end left out.
std::vector<std::string> Commands(const std::string& received);

// Waits up to `seconds` for done(); its last result.
bool WaitUntil(const std::function<bool()>& done, int seconds = 20);

class ScriptedPeer {
 public:
  // Reply texts by command: "greeting", "RSET", "EHLO", "HELO", "AUTH",
  // "password" (the line after a 334 to AUTH), "MAIL", "RCPT", "DATA",
  // "end" (after the end-of-data line), "NOOP", "QUIT". A reply "" is
  // silence; "<close>" closes the connection instead of replying. Missing
  // commands get the usual SMTP success replies.
  using Replies = std::map<std::string, std::string>;
  explicit ScriptedPeer(Replies replies = {});
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  void SetReply(const std::string& command, const std::string& reply);
  // Replies for the next uses of a command, in order, before its usual one.
  void QueueReplies(const std::string& command, const std::vector<std::string>& replies);
  // Closes every open connection (the server side of an idle timeout).
  void CloseConnections();
  int Connections();  // accepted so far
  int Open();         // open now
  // Everything received on connection i (0 first), and on all of them.
  std::string Received(size_t i);
  // Received(i) once connection i has been closed (waits for that).
  std::string Closed(size_t i);
  std::string AllReceived();
  size_t BytesReceived();
  int Mails();  // end-of-data lines seen

 private:
  struct Session {
    int fd;
    bool data = false, password = false;
    std::string pending;
  };
  void Run();
  void Handle(Session& s, size_t index, const std::string& line);
  void Reply(Session& s, const std::string& command);

  Replies replies_;
  std::map<std::string, std::vector<std::string>> queued_;
  std::mutex lock_;
  std::vector<std::string> received_;
  std::vector<bool> closed_;
  std::vector<Session> sessions_;
  std::vector<size_t> sessionIndex_;
  std::atomic<bool> closeAll_{false}, stop_{false};
  int mails_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

struct ReceivedMail {
  std::string From;
  std::vector<std::string> To;
  bool Authenticated = false;
  std::string Content;  // original_content, byte for byte
};

class MailPeer {
 public:
  // user/password: the one login aiosmtpd accepts.
  MailPeer(const std::string& user = "mailer", const std::string& password = "s3cret-pw");
  ~MailPeer();
  MailPeer(const MailPeer&) = delete;
  MailPeer& operator=(const MailPeer&) = delete;
  bool Ready() const { return ready_; }
  // Refuse every mail after its data with 554 (true) or take it (false).
  void RefuseMail(bool refuse);
  std::vector<ReceivedMail> Mails();
  bool WaitForMails(size_t count, int seconds = 20);
  // Waits for a mail whose Subject line is `subject`.
  bool WaitUntilSubject(const std::string& subject, int seconds = 30);
  int Connections();
  std::string Log();
  void Stop();

 private:
  std::string dir_;
  taudit_test::PeerProcess process_;
  bool ready_ = false;
};
