// Java channels in a real tessald: the logging channel and a filter's channel
// are chvjava channels of the driver's test class (compiled by javac into the
// class folder), events come from evpost, and the class writes every buffer
// it gets to a file that the test decodes. The VM checks every JNI call
// (-Xcheck:jni); the test fails on any report. SIGTERM runs the ordered
// shutdown through the classes' Shutdown.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "taudit/testenv.h"

namespace {

const std::string kChannels = "\\T1\\Logging Services\\Channels\\";

std::string Num(uint32_t v) {
  char text[24];
  snprintf(text, sizeof text, "%020u", v);
  return text;
}

uint32_t Word(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// One buffer the class received.
struct Seen {
  std::string thread;
  size_t capacity = 0;
  std::vector<uint8_t> bytes;
  uint32_t id() const { return Word(bytes, 32); }
  uint32_t pointer(int i) const { return Word(bytes, 5144 + 4 * size_t(i)); }  // FilterName = 0 ...
  // The text a pointer word names (by its offset in the buffer).
  std::string text(int i) const {
    uint32_t at = pointer(i);
    if (at == 0 || at >= bytes.size()) return "";
    return std::string(reinterpret_cast<const char*>(&bytes[at]));
  }
  // The data part, when it lies in the buffer.
  std::string data() const {
    uint32_t at = pointer(8), size = Word(bytes, 16);
    if (at == 0 || at >= bytes.size() || size > bytes.size() - at) return "";
    return std::string(reinterpret_cast<const char*>(&bytes[at]), size);
  }
};
enum { kFilterName, kComponent, kOriginator, kTarget, kSubTarget, kText1, kText2, kText3, kData };

std::vector<Seen> Read(const std::string& path, std::vector<std::string>* others = nullptr) {
  std::ifstream in(path);
  std::vector<Seen> seen;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("EVENT ", 0) != 0) {
      if (others) others->push_back(line);
      continue;
    }
    std::istringstream words(line.substr(6));
    Seen s;
    std::string id, hex;
    words >> id >> s.thread >> s.capacity >> hex;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) s.bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    if (s.bytes.size() == 5192) seen.push_back(std::move(s));
  }
  return seen;
}

TEST(JavaChannels, EventsReachTheClassesAsSentAndShutdownCallsThem) {
  std::string classes = TAUDIT_JAVA_TEST_CLASSES;
  TessaldFixtureOptions o;
  auto java = [](const std::string& name, const std::string& cls, std::vector<std::string> configuration) {
    FixtureChannel c{name, "", "TAuditJava", "chvjava", {{"TAuditJavaDriver", {cls}}}};
    if (!configuration.empty()) c.Attributes["TAuditConfiguration"] = configuration;
    return c;
  };
  char folder[] = "/tmp/tessald-java.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::string out = std::string(folder) + "/java.out";
  o.Channels = {java("JavaLog", "com.example.Driver", {"out=" + out}),
                java("JavaAlerts", "com.example.Driver", {"MaxBigDataSize=100000", "second"}),
                java("Refusing", "com.example.Refuser", {}),
                java("Methodless", "com.example.NoProcess", {}),
                java("Classless", "com.example.Missing", {}),
                java("Throwing", "com.example.BadInit", {"x"})};
  o.FilterObjects = {
      {"Alerts", "TAuditFilter", {"006Alerts" "A " + Num(0x000B0002)}, {"JavaAlerts"}},
      {"Refusals", "TAuditFilter", {"008Refusals" "A " + Num(0x000B0003)}, {"Refusing", "Methodless"}},
  };
  o.ServerAttributes["TAuditChannel"] = {kChannels + "JavaLog"};
  std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
  o.Environment = {"TAUDIT_JAVA_CLASS_DIR=" + classes,
                   "JAVA_TOOL_OPTIONS=-Xcheck:jni -XX:ErrorFile=" + out + ".hs_err_%p.log",
                   "TAUDIT_DRIVER_SHUTDOWN_PAUSE_MS=0",
                   // Sanitized builds: the VM takes its own faults, and what it
                   // allocates for itself is not reported.
                   "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") +
                       "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:allow_user_segv_handler=1:"
                       "detect_stack_use_after_return=0",
                   "LSAN_OPTIONS=print_suppressions=0:suppressions=" + taudit_test::SourceDir() +
                       "/drivers/chvjava/tests/lsan-jvm.supp"};
  // A class of the driver's name in the working directory must not be loaded.
  o.WorkingDirectory = TAUDIT_JAVA_DECOY_DIR;
  auto f = StartServer(o);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(access(out.c_str(), F_OK), 0) << "the recording class did not start: " << f->Output();

  std::string cert = f->ClientCertificate("QuilInst"), key = f->ClientKey("QuilInst");
  auto send = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {taudit_test::BinDir() + "/evpost", "-cert", cert, "-key", key};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    EXPECT_EQ(TessaldFixture::Run(argv, f->EvpostEnvironment(), &output), 0) << output;
  };
  std::string data = f->Dir() + "/large.bin";
  std::ofstream(data, std::ios::binary) << std::string(10000, 'L');
  send({"-component", "Plain", "-id", "0x000B0001", "-text2", "two", "-sync"});
  send({"-component", "Large", "-id", "0x000B0002", "-text1", "one", "-data-file", data, "-sync"});
  // Refused by one class (value1 7), a method missing in the other: the
  // events are stored all the same.
  send({"-component", "Refused", "-id", "0x000B0003", "-value1", "7", "-count", "3", "-sync"});
  send({"-component", "Bulk", "-id", "0x000B0004", "-count", "10000", "-sync"});

  std::vector<Seen> seen;
  auto count = [&](uint32_t id) {
    return std::count_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.id() == id; });
  };
  for (int i = 0; i < 600 && count(0x000B0004) < 10000; ++i, usleep(100000)) seen = Read(out);
  ASSERT_EQ(count(0x000B0004), 10000);
  ASSERT_EQ(count(0x000B0003), 3);

  const Seen* plain = nullptr;
  std::vector<const Seen*> large;
  const Seen* initFailure = nullptr;
  for (const Seen& s : seen) {
    EXPECT_EQ(s.capacity, 5192u);
    if (s.id() == 0x000B0001) plain = &s;
    if (s.id() == 0x000B0002) large.push_back(&s);
    if (s.id() == 0x10007 && s.data().find("Exception in init method") != std::string::npos) initFailure = &s;
  }
  // The storage thread stays attached: one Java thread for all its events.
  std::set<std::string> threads;
  for (const Seen& s : seen)
    if (s.id() == 0x000B0004) threads.insert(s.thread);
  EXPECT_EQ(threads.size(), 1u);
  ASSERT_NE(plain, nullptr);
  time_t now = time(nullptr);
  EXPECT_LE(Word(plain->bytes, 24), uint32_t(now));  // ClientTimestamp
  EXPECT_GT(Word(plain->bytes, 24), uint32_t(now - 600));
  EXPECT_EQ(plain->pointer(kFilterName), 0u);
  EXPECT_EQ(plain->pointer(kComponent), 92u);
  EXPECT_EQ(plain->text(kComponent), "Plain");
  EXPECT_EQ(plain->text(kText2), "two");
  for (int absent : {kOriginator, kTarget, kSubTarget, kText1, kText3, kData}) EXPECT_EQ(plain->pointer(absent), 0u);

  // The large event: the logging channel sees 3072 bytes of it (no
  // MaxBigDataSize= there), the filter's channel all 10,000; the data lies
  // outside the record on both.
  ASSERT_EQ(large.size(), 2u);
  for (const Seen* s : large) {
    bool filtered = s->pointer(kFilterName) == 0xFFFFFFFFu;
    EXPECT_EQ(Word(s->bytes, 16), filtered ? 10000u : 3072u) << filtered;  // DataSize
    EXPECT_EQ(s->pointer(kData), 0xFFFFFFFFu);
    EXPECT_EQ(s->text(kText1), "one");
  }
  EXPECT_NE(large[0]->pointer(kFilterName), large[1]->pointer(kFilterName));

  // A class whose Init throws: event 0x10007 with value1 -6 and the reason.
  ASSERT_NE(initFailure, nullptr);
  EXPECT_EQ(int32_t(Word(initFailure->bytes, 44)), -6);
  EXPECT_NE(initFailure->data().find("no such setting: x"), std::string::npos) << initFailure->data();

  // SIGTERM: the ordered shutdown, each running class's Shutdown, the end by SIGKILL.
  ASSERT_EQ(kill(f->Pid(), SIGTERM), 0);
  int status = f->WaitExit(120000);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  std::vector<std::string> others;
  Read(out, &others);
  EXPECT_EQ(std::count(others.begin(), others.end(), "SHUTDOWN Shutdown"), 2);
  EXPECT_EQ(std::count(others.begin(), others.end(), "DECOY"), 0);
  std::string output = f->Output();
  for (const char* report : {"WARNING in native method", "FATAL ERROR in native method", "JNI local refs"})
    EXPECT_EQ(output.find(report), std::string::npos) << report << "\n" << output.substr(0, 4000);
  EXPECT_NE(output.find("Could not find main class,aborting"), std::string::npos);
  EXPECT_NE(output.find("refused by the class"), std::string::npos);
  std::system(("rm -rf '" + std::string(folder) + "'").c_str());
}

}  // namespace
