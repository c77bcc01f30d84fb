// What a file channel writes: raw and translated records, byte for byte.
#include <fcntl.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "fixture.h"
#include "taudit/bodytemplate.h"
#include "taudit/scrambled.h"

namespace {

struct RawCase {
  const char* name;
  std::function<void(TestEvent&)> change;
  const char* line;
};

// SourceIP, client and server time, component, ID, severity, grouping,
// originator, its type, target, its type, subtarget, three texts, three
// values, MIME type, Base64 data, CR LF.
const RawCase kRawRecords[] = {
    {"ComponentOnly", nullptr,
     "167838211,1040119876,1040119877,Tessal Audit\\Engine,65537,7,0,,0,,0,,,,,0,0,0,0,\r\n"},
    {"ThreeDataBytes",
     [](TestEvent& t) {
       t.data = std::vector<uint8_t>{'a', 'b', 'c'};
       t.header.MIMEType = 2;
     },
     "167838211,1040119876,1040119877,Tessal Audit\\Engine,65537,7,0,,0,,0,,,,,0,0,0,2,YWJj\r\n"},
    {"MimeTypeWithoutDataIsZero", [](TestEvent& t) { t.header.MIMEType = 5; },
     "167838211,1040119876,1040119877,Tessal Audit\\Engine,65537,7,0,,0,,0,,,,,0,0,0,0,\r\n"},
    {"EveryField",
     [](TestEvent& t) {
       t.originator = "admin";
       t.target = "\\T1\\ORG\\user";
       t.subTarget = "CN";
       t.text1 = "one";
       t.text2 = "two";
       t.text3 = "three";
       t.header.Grouping = 9;
       t.header.OriginatorType = 4;
       t.header.TargetType = 5;
       t.header.Value1 = 0xFFFFFFFF;
       t.header.Value2 = 2;
       t.header.Value3 = 3;
       t.header.MIMEType = 1;
       t.data = std::vector<uint8_t>{0, 1, 2, 3};
     },
     "167838211,1040119876,1040119877,Tessal Audit\\Engine,65537,7,9,admin,4,\\T1\\ORG\\user,5,"
     "CN,one,two,three,4294967295,2,3,1,AAECAw==\r\n"},
    {"CommaInTextStays", [](TestEvent& t) { t.text1 = "a,b"; },
     "167838211,1040119876,1040119877,Tessal Audit\\Engine,65537,7,0,,0,,0,,a,b,,,0,0,0,0,\r\n"},
    // A client cannot end the record early or forge a second one.
    {"LineBreaksBecomeBlanks",
     [](TestEvent& t) {
       t.text1 = "x\r\n1,2,3,forged";
       t.component = "comp\n";
       t.target = "\r";
     },
     "167838211,1040119876,1040119877,comp ,65537,7,0,,0, ,0,,x  1,2,3,forged,,,0,0,0,0,\r\n"},
    {"EmptyComponent", [](TestEvent& t) { t.component = ""; },
     "167838211,1040119876,1040119877,,65537,7,0,,0,,0,,,,,0,0,0,0,\r\n"},
    // A text ends at its first NUL even where its length word goes on.
    {"TextEndsAtItsFirstNul",
     [](TestEvent& t) {
       t.text1 = std::string("a\rb\0c\nd", 7);
       t.text2 = std::string(9, 'x') + '\0' + "\n";
     },
     "167838211,1040119876,1040119877,Tessal Audit\\Engine,65537,7,0,,0,,0,,a b,xxxxxxxxx,,0,0,0,0,\r\n"},
};

void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }

class RawRecords : public FileTest, public ::testing::WithParamInterface<RawCase> {};

TEST_P(RawRecords, ByteForByte) {
  FileChannel* c = Open("Raw", {{"TAuditConfiguration", {"raw"}}});
  ASSERT_NE(c, nullptr) << error_;
  TestEvent t = PlainEvent();
  if (GetParam().change) GetParam().change(t);
  EXPECT_EQ(FileProcessEvent(t.Build(), c), 1);
  Close(c);
  EXPECT_EQ(Read(Dir() + "/log"), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(Fields, RawRecords, ::testing::ValuesIn(kRawRecords),
                         [](const auto& info) { return std::string(info.param.name); });

// The whole data part goes into the record, whatever its size: inline data
// that fills the payload, and large data as a filter's channel gets it.
TEST_F(FileTest, RawRecordCarriesAllData) {
  FileChannel* c = Open("Raw", {{"TAuditConfiguration", {"raw"}}, {"TAuditFileMaxSize", {"4000000"}}});
  ASSERT_NE(c, nullptr) << error_;
  for (size_t size : {size_t(3069), size_t(3070), size_t(5000), size_t(100000)}) {
    SCOPED_TRACE(size);
    TestEvent t = PlainEvent();
    t.data = std::vector<uint8_t>(size);
    for (size_t i = 0; i < size; ++i) (*t.data)[i] = uint8_t(i * 7 + i / 256);
    t.largeData = size > 5000;
    t.header.MIMEType = 3;
    ASSERT_EQ(FileProcessEvent(t.Build(), c), 1);
  }
  Close(c);
  std::vector<std::string> lines = Lines(Read(Dir() + "/log"));
  ASSERT_EQ(lines.size(), 4u);
  size_t sizes[] = {3069, 3070, 5000, 100000};
  for (size_t k = 0; k < 4; ++k) {
    std::string& line = lines[k];
    ASSERT_EQ(line.substr(line.size() - 2), "\r\n");
    std::string text = line.substr(line.rfind(',') + 1);
    text.resize(text.size() - 2);
    EXPECT_EQ(text.size(), B64EncodedLength(sizes[k]));
    int n = B64Decode(text.data(), int(text.size()));
    ASSERT_EQ(size_t(n), sizes[k]);
    for (size_t i = 0; i < sizes[k]; ++i)
      ASSERT_EQ(uint8_t(text[i]), uint8_t(i * 7 + i / 256)) << "byte " << i;
  }
}

TEST_F(FileTest, TranslatedWithoutSchemaLineUsesBuiltInTemplate) {
  FileChannel* c = Open("File");
  ASSERT_NE(c, nullptr) << error_;
  TestEvent t = PlainEvent();
  t.text1 = "one\nmore";
  t.header.Value1 = 5;
  EXPECT_EQ(FileProcessEvent(t.Build(), c), 1);
  Close(c);
  EXPECT_EQ(Read(Dir() + "/log"),
            "12/17/02 10:11:16,Tessal Audit\\Engine,65537,7,0,(null),0,(null),0,(null),5,0,0,"
            "one more,(null),(null)\n");
}

// The built-in template is written field by field; every record must be
// exactly what the template renderer makes of FILE_DEFAULT_TEMPLATE, with
// the line breaks of token output turned into blanks.
std::string RenderedBuiltIn(const EventRecord* e) {
  std::string out;
  RenderTemplate(FILE_DEFAULT_TEMPLATE, e, [&](std::string_view piece, TemplatePiece kind) {
    std::string p(piece);
    if (kind == TemplatePiece::Token)
      for (char& ch : p)
        if (ch == '\r' || ch == '\n') ch = ' ';
    out += p;
  });
  return out;
}

using EventChange = std::function<void(TestEvent&)>;

// Writes one event per change (each applied to PlainEvent()) through the
// channel; returns what the built-in template renders of them, in order.
std::string WriteBuiltIn(FileChannel* c, const std::vector<EventChange>& changes) {
  std::string expected;
  for (const EventChange& change : changes) {
    TestEvent t = PlainEvent();
    if (change) change(t);
    EventRecord* e = t.Build();
    expected += RenderedBuiltIn(e);
    EXPECT_EQ(FileProcessEvent(e, c), 1);
  }
  return expected;
}

TEST_F(FileTest, BuiltInRecordsAreWhatTheTemplateRenders) {
  std::vector<EventChange> changes = {
      nullptr,
      [](TestEvent& t) { t.component = ""; },
      [](TestEvent& t) {
        t.originator = "\\T1\\ORG\\admin";
        t.target = "";
        t.subTarget = "CN";
        t.text1 = std::string(300, 'x') + "\r\n" + std::string(100, 'y');
        t.text2 = "a\nb\rc";
        t.text3 = "";
      },
      [](TestEvent& t) {
        t.header.EventID = 0xFFFFFFFF;
        t.header.Severity = 0;
        t.header.Grouping = 4294967295u;
        t.header.OriginatorType = 1;
        t.header.TargetType = 2;
        t.header.Value1 = 1;
        t.header.Value2 = 0;
        t.header.Value3 = 4000000000u;
        t.header.ClientTimestamp = 0;
      },
      [](TestEvent& t) {
        t.header.ClientTimestamp = 2000000000;
        t.text1 = "\n";
        t.data = std::vector<uint8_t>{'d', 'a', 't', 'a'};
      },
  };
  FileChannel* c = Open("File");
  ASSERT_NE(c, nullptr) << error_;
  std::string expected = WriteBuiltIn(c, changes);
  Close(c);
  EXPECT_EQ(Read(Dir() + "/log"), expected);
}

// Texts of every length around the sixteen- and eight-byte steps and the
// stage of 4096 bytes, with line breaks and NULs at the start, middle and end.
TEST_F(FileTest, BuiltInTextsOfEveryLengthAreWhatTheTemplateRenders) {
  std::vector<std::string> texts;
  for (size_t n : {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 23, 24, 25, 31, 32, 33, 40, 63, 64, 65, 4000, 4089, 4095, 4096, 4097, 5000}) {
    std::string plain(n, 'q');
    for (size_t i = 0; i < n; ++i) plain[i] = char('a' + i % 26);
    texts.push_back(plain);
    for (size_t at : {size_t(0), n / 2, n > 0 ? n - 1 : 0}) {
      if (at >= n) continue;
      for (char special : {'\r', '\n', '\0'}) {
        std::string t = plain;
        t[at] = special;
        texts.push_back(t);
      }
    }
  }
  std::string crlf;
  for (int i = 0; i < 20; ++i) crlf += i % 3 ? "\r\n" : "x";
  texts.push_back(crlf);
  std::vector<EventChange> changes;
  for (const std::string& text : texts)
    changes.push_back([text](TestEvent& t) {
      t.text1 = text;
      if (text.size() < 2000) t.target = t.text3 = text;
    });
  FileChannel* c = Open("File", {{"TAuditFileMaxSize", {"40000000"}}});
  ASSERT_NE(c, nullptr) << error_;
  std::string expected = WriteBuiltIn(c, changes);
  Close(c);
  EXPECT_EQ(Read(Dir() + "/log"), expected);
}

// Numbers on both sides of every change in their count of digits.
TEST_F(FileTest, BuiltInNumbersOfEveryWidthAreWhatTheTemplateRenders) {
  std::vector<uint32_t> numbers = {0, 4294967295u};
  for (uint64_t p = 10; p <= 1000000000u; p *= 10) numbers.insert(numbers.end(), {uint32_t(p - 1), uint32_t(p)});
  std::vector<EventChange> changes;
  for (uint32_t n : numbers)
    changes.push_back([n](TestEvent& t) {
      t.header.EventID = t.header.Value1 = n;
      t.header.Value2 = ~n;
      t.header.Severity = n % 10;
    });
  FileChannel* c = Open("File");
  ASSERT_NE(c, nullptr) << error_;
  std::string expected = WriteBuiltIn(c, changes);
  Close(c);
  EXPECT_EQ(Read(Dir() + "/log"), expected);
}

// A text whose last byte is not NUL (no tessald record has one) ends at its
// length word instead of running into the next part.
TEST_F(FileTest, TextEndsAtItsLengthWord) {
  const std::string f = ",f,f,f,f,f,f,f,f,f,f,f,";
  Application("TAudit", {{"EN", {"10001" + f + "$SS|$ST\\n"}}});
  FileChannel* raw = Open("Raw", {{"TAuditConfiguration", {"raw"}}});
  FileChannel* schema = Open("EN", {{"TAuditFileLogDir", {root_ + "/en"}}});
  ASSERT_NE(raw, nullptr) << error_;
  ASSERT_NE(schema, nullptr) << error_;
  TestEvent t = PlainEvent();
  t.text1 = "abcdefgh";
  t.text2 = "next";
  EventRecord* e = t.Build();
  e->Text1[e->Header.Text1Length - 1] = 'z';
  EXPECT_EQ(FileProcessEvent(e, raw), 1);
  EXPECT_EQ(FileProcessEvent(e, schema), 1);
  Close(raw);
  Close(schema);
  EXPECT_EQ(Read(Dir() + "/log"),
            "167838211,1040119876,1040119877,Tessal Audit\\Engine,65537,7,0,,0,,0,,abcdefghz,next,,0,0,0,0,\r\n");
  EXPECT_EQ(Read(root_ + "/en/log"), "abcdefghz|next\n");
}

TEST_F(FileTest, TranslatedThroughSchemaInTwoLanguages) {
  const std::string f = ",f,f,f,f,f,f,f,f,f,f,f,";  // eleven fields after the ID
  Application("TAudit", {{"EN", {"#^header", "10001" + f + "Started $SS\\n",
                                             "10002" + f + "Silent \"$ST\"\\n", "10003" + f}},
                                     {"De", {"10001" + f + "Gestartet $SS\\n"}}});
  Application("Quil", {{"En", {"b0001" + f + "Quil $NI\\n"}}});
  FileChannel* en = Open("EN", {{"TAuditFileLogDir", {root_ + "/en"}}});
  FileChannel* de = Open("DE", {{"TAuditFileLogDir", {root_ + "/de"}}, {"TAuditLanguage", {"DEU"}}});
  ASSERT_NE(en, nullptr) << error_;
  ASSERT_NE(de, nullptr) << error_;
  EXPECT_STREQ(de->language, "DE");
  auto send = [&](uint32_t id, const char* text1) {
    TestEvent t = PlainEvent();
    t.header.EventID = id;
    t.text1 = text1;
    t.text2 = "two";
    EXPECT_EQ(FileProcessEvent(t.Build(), en), 1);
    EXPECT_EQ(FileProcessEvent(t.Build(), de), 1);
  };
  send(0x10001, "now\r\nforged");
  send(0x10002, "x");
  send(0xB0001, "x");
  send(0x10003, "x");  // an empty schema text writes nothing
  uint32_t enSize = en->size;
  Close(en);
  Close(de);
  const std::string enLog = Read(root_ + "/en/log");
  EXPECT_EQ(enLog, "Started now  forged\nSilent two\nQuil 720897\n");
  EXPECT_EQ(enSize, enLog.size());
  // An application with German lines gives only those; one without them
  // gives its English lines.
  EXPECT_EQ(Read(root_ + "/de/log"),
            "Gestartet now  forged\n"
            "12/17/02 10:11:16,Tessal Audit\\Engine,65538,7,0,(null),0,(null),0,(null),0,0,0,x,two,(null)\n"
            "Quil 720897\n"
            "12/17/02 10:11:16,Tessal Audit\\Engine,65539,7,0,(null),0,(null),0,(null),0,0,0,x,two,(null)\n");
}

// A channel keeps the local time of the last second it wrote, for schema
// texts and for the built-in record alike; a new time or new zone rules
// convert again.
TEST_F(FileTest, LocalTimesFollowTheSecondAndTheZone) {
  const std::string f = ",f,f,f,f,f,f,f,f,f,f,f,";
  Application("TAudit", {{"EN", {"10001" + f + "$DC $TC $ST\\n"}}});
  FileChannel* c = Open("EN");
  ASSERT_NE(c, nullptr) << error_;
  auto send = [&](uint32_t id, time_t when, const char* zone) {
    if (zone) setenv("TZ", zone, 1), tzset();
    TestEvent t = PlainEvent();
    t.header.EventID = id;
    t.header.ClientTimestamp = uint32_t(when);
    t.text2 = zone ? zone : "-";
    EXPECT_EQ(FileProcessEvent(t.Build(), c), 1);
  };
  for (uint32_t id : {0x10001u, 0x10002u}) {
    send(id, kDec17, "UTC0");
    send(id, kDec17, nullptr);
    send(id, kDec17 + 1, nullptr);
    send(id, kDec17 + 1, "EST5");
    send(id, kDec17 + 3600 * 24, "UTC0");
  }
  Close(c);
  const std::string builtIn = ",Tessal Audit\\Engine,65538,7,0,(null),0,(null),0,(null),0,0,0,(null),";
  EXPECT_EQ(Read(Dir() + "/log"),
            "12/17/02 10:11:16 UTC0\n"
            "12/17/02 10:11:16 -\n"
            "12/17/02 10:11:17 -\n"
            "12/17/02 05:11:17 EST5\n"
            "12/18/02 10:11:16 UTC0\n"
            "12/17/02 10:11:16" + builtIn + "UTC0,(null)\n"
            "12/17/02 10:11:16" + builtIn + "-,(null)\n"
            "12/17/02 10:11:17" + builtIn + "-,(null)\n"
            "12/17/02 05:11:17" + builtIn + "EST5,(null)\n"
            "12/18/02 10:11:16" + builtIn + "UTC0,(null)\n");
}

TEST_F(FileTest, ChannelsOfOneLanguageShareATable) {
  const std::string f = ",f,f,f,f,f,f,f,f,f,f,f,";
  Application("TAudit", {{"EN", {"10001" + f + "one\\n"}}});
  FileChannel* raw = Open("Raw", {{"TAuditConfiguration", {"raw"}}});
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->schema, nullptr);  // a raw channel reads no schema
  FileChannel* a = Open("A", {{"TAuditFileLogDir", {root_ + "/a"}}});
  ASSERT_NE(a, nullptr);
  // Lines written now are not read again: the second channel takes the table.
  Application("TAudit", {{"EN", {"10001" + f + "changed\\n"}}});
  FileChannel* b = Open("B", {{"TAuditFileLogDir", {root_ + "/b"}}});
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->schema, b->schema);
  Close(a);
  TestEvent t = PlainEvent();
  EXPECT_EQ(FileProcessEvent(t.Build(), b), 1);
  Close(b);
  EXPECT_EQ(Read(root_ + "/b/log"), "one\n");
  // With the last channel of the language gone, a new one loads afresh.
  FileChannel* c = Open("C", {{"TAuditFileLogDir", {root_ + "/c"}}});
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(FileProcessEvent(t.Build(), c), 1);
  Close(c);
  EXPECT_EQ(Read(root_ + "/c/log"), "changed\n");
}

// An acknowledged event is in the file when ProcessEvent returns; others may
// wait in the stream's buffer.
TEST_F(FileTest, SynchronousEventIsFlushed) {
  LogfileMonitorRunning = 1;  // no monitor flushing in between
  FileChannel* c = Open("Raw", {{"TAuditConfiguration", {"raw"}}});
  ASSERT_NE(c, nullptr);
  TestEvent t = PlainEvent();
  ASSERT_EQ(FileProcessEvent(t.Build(), c), 1);
  EXPECT_EQ(Read(Dir() + "/log"), "");
  t.header.Flags |= EVF_SYNCHRONOUS;
  ASSERT_EQ(FileProcessEvent(t.Build(), c), 1);
  EXPECT_EQ(Lines(Read(Dir() + "/log")).size(), 2u);
}

// A full disk: the failed write is reported, so the logging channel retries
// the event and no client is told it was stored.
TEST_F(FileTest, FailedWriteReturnsZero) {
  mkdir(Dir().c_str(), 0700);
  ASSERT_EQ(symlink("/dev/full", (Dir() + "/log").c_str()), 0);
  FileChannel* c = Open("Raw", {{"TAuditConfiguration", {"raw"}}, {"TAuditFileMaxSize", {"4000000000"}}});
  ASSERT_NE(c, nullptr) << error_;
  TestEvent t = PlainEvent();
  t.header.Flags |= EVF_SYNCHRONOUS;
  EXPECT_EQ(FileProcessEvent(t.Build(), c), 0);
  EXPECT_EQ(FileProcessEvent(t.Build(), c), 0);  // and again on the retry

  // Buffered records: the failure of a buffer written in the background is
  // reported by a later record, at the latest the first after a flush.
  TestEvent buffered = PlainEvent();
  buffered.text1 = std::string(1000, 'x');
  int failures = 0;
  for (int i = 0; i < 100; ++i) failures += FileProcessEvent(buffered.Build(), c) == 0;
  FileFlushLogs();
  failures += FileProcessEvent(buffered.Build(), c) == 0;
  EXPECT_GT(failures, 0);
}

// A small file system of its own (a tmpfs in a mount namespace of this
// thread's own, which the threads it starts share), unmounted at the end.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& path) : path_(path) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    mkdir(path.c_str(), 0700);
    mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  // Files of `bytes` until the file system is full; their names.
  std::vector<std::string> Fill(size_t bytes) {
    std::vector<std::string> files;
    const std::string chunk(bytes, 'f');
    for (bool room = true; room;) {
      std::string name = path_ + "/fill" + std::to_string(files.size());
      int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0) break;
      room = write(fd, chunk.data(), chunk.size()) == ssize_t(chunk.size());
      close(fd);
      files.push_back(name);
    }
    return files;
  }

 private:
  std::string path_;
  bool mounted_ = false;
};

// A disk that fills up under the channel and is freed again: buffers are
// written part-way and then not at all, the failures are reported and the
// records retried (as the storage thread does), and yet the log holds only
// whole records, each once, every acknowledged one among them.
TEST_F(FileTest, AFullDiskLeavesOnlyWholeRecords) {
  SmallFileSystem disk(Dir());
  if (!disk.Mounted()) GTEST_SKIP() << "needs a mount namespace (root)";
  LogfileMonitorRunning = 1;  // no monitor flushing in between
  FileChannel* c = Open("Raw", {{"TAuditConfiguration", {"raw"}}, {"TAuditFileMaxSize", {"4000000000"}}});
  ASSERT_NE(c, nullptr) << error_;
  std::vector<std::string> fill = disk.Fill(8192);
  ASSERT_GT(fill.size(), 3u);
  for (int i = 0; i < 3; ++i) unlink(fill[size_t(i)].c_str());  // 24 KB free: less than one buffer

  std::map<std::string, int> records;  // each record's line, and its event
  std::set<int> acknowledged;
  int failures = 0;
  for (int i = 0; i < 400; ++i) {
    TestEvent t = PlainEvent();
    const std::string text1 = "event-" + std::to_string(i) + "-" + std::string(300 + size_t(i) * 37 % 900, 'r');
    t.text1 = text1;
    if (i % 10 == 9) t.header.Flags |= EVF_SYNCHRONOUS;
    records["167838211,1040119876,1040119877,Tessal Audit\\Engine,65537,7,0,,0,,0,," + text1 +
            ",,,0,0,0,0,\r\n"] = i;
    EventRecord* r = t.Build();
    while (FileProcessEvent(r, c) == 0) {
      ASSERT_LT(++failures, 100) << i;
      if (failures == 3) {
        for (size_t f = 3; f < fill.size(); ++f) unlink(fill[f].c_str());  // the disk is freed again
      }
    }
    if (t.header.Flags & EVF_SYNCHRONOUS) acknowledged.insert(i);
  }
  EXPECT_GE(failures, 3);
  Close(c);

  std::map<int, int> seen;
  for (const std::string& line : Lines(Read(Dir() + "/log"))) {
    auto record = records.find(line);
    EXPECT_NE(record, records.end()) << "not a whole record: " << line.substr(0, 60) << "...";
    if (record != records.end()) ++seen[record->second];
  }
  for (const auto& [event, count] : seen) EXPECT_EQ(count, 1) << "event " << event;
  for (int event : acknowledged) EXPECT_EQ(seen.count(event), 1u) << "acknowledged event " << event << " missing";
}

// A run of records as the storage thread gives them: linked through Next
// (NULL on the last), the synchronous ones waiting for their
// acknowledgement (AckSignal set; the channel never touches it).
class StorageRun {
 public:
  // `text1` of each record; those with `synchronousEvery` n (n > 0): every
  // n-th record, counted from the first, is synchronous.
  StorageRun(const std::vector<std::string>& texts, size_t synchronousEvery) : events_(texts.size()) {
    for (size_t i = 0; i < texts.size(); ++i) {
      events_[i] = PlainEvent();
      events_[i].text1 = texts[i];
      if (synchronousEvery != 0 && i % synchronousEvery == 0) events_[i].header.Flags |= EVF_SYNCHRONOUS;
    }
    for (TestEvent& e : events_) records_.push_back(e.Build());
    for (size_t i = 0; i < records_.size(); ++i) {
      records_[i]->Next = i + 1 < records_.size() ? records_[i + 1] : nullptr;
      if (records_[i]->Header.Flags & EVF_SYNCHRONOUS) records_[i]->AckSignal = &unused_;
    }
  }
  size_t Size() const { return records_.size(); }
  EventRecord* operator[](size_t i) const { return records_[i]; }
  // Gives records from..end; the index of the first that fails, or Size().
  size_t Give(FileChannel* c, size_t from = 0) const {
    for (size_t i = from; i < records_.size(); ++i)
      if (FileProcessEvent(records_[i], c) != 1) return i;
    return records_.size();
  }
  static std::string Line(const std::string& text1) {
    return "167838211,1040119876,1040119877,Tessal Audit\\Engine,65537,7,0,,0,,0,," + text1 + ",,,0,0,0,0,\r\n";
  }

 private:
  std::vector<TestEvent> events_;
  std::vector<EventRecord*> records_;
  sem_t unused_{};
};

std::vector<std::string> Texts(size_t n, size_t bytes = 0) {
  std::vector<std::string> texts;
  for (size_t i = 0; i < n; ++i) {
    std::string t = "run-" + std::to_string(i) + "-";
    texts.push_back(t + std::string(bytes > t.size() ? bytes - t.size() : 0, 'r'));
  }
  return texts;
}

std::vector<std::string> RunLines(const std::vector<std::string>& texts) {
  std::vector<std::string> lines;
  for (const std::string& t : texts) lines.push_back(StorageRun::Line(t));
  return lines;
}

// The synchronous records of one run wait for the run's last record, whose
// drain writes them all; records before a synchronous one are written with
// it; a synchronous record at the run's end, or one nobody waits for
// (AckSignal NULL), drains at once as before.
TEST_F(FileTest, SynchronousRecordsOfOneRunShareOneDrain) {
  LogfileMonitorRunning = 1;  // no monitor flushing in between
  FileChannel* c = Open("Raw", {{"TAuditConfiguration", {"raw"}}, {"TAuditFileMaxSize", {"4000000000"}}});
  ASSERT_NE(c, nullptr);
  struct Case {
    const char* name;
    size_t records, synchronousEvery;
  };
  const Case cases[] = {{"all synchronous", 20, 1}, {"a synchronous one after asynchronous ones", 7, 5},
                        {"one alone", 1, 1}};
  std::vector<std::string> expected;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> texts = Texts(k.records);
    for (std::string& t : texts) t = std::string(k.name).substr(0, 3) + t;
    StorageRun run(texts, k.synchronousEvery);
    const size_t before = Lines(Read(Dir() + "/log")).size();
    for (size_t i = 0; i + 1 < run.Size(); ++i) {
      ASSERT_EQ(FileProcessEvent(run[i], c), 1);
      EXPECT_EQ(Lines(Read(Dir() + "/log")).size(), before) << "record " << i << " waits for the run's end";
    }
    ASSERT_EQ(FileProcessEvent(run[run.Size() - 1], c), 1);
    std::vector<std::string> lines = RunLines(texts);
    expected.insert(expected.end(), lines.begin(), lines.end());
    EXPECT_EQ(Lines(Read(Dir() + "/log")), expected);
  }
  // A synchronous record that nobody waits for drains, Next or not.
  StorageRun serverMade(Texts(2), 1);
  serverMade[0]->AckSignal = nullptr;
  ASSERT_EQ(FileProcessEvent(serverMade[0], c), 1);
  EXPECT_EQ(Lines(Read(Dir() + "/log")).size(), expected.size() + 1);
  ASSERT_EQ(FileProcessEvent(serverMade[1], c), 1);
  EXPECT_EQ(Lines(Read(Dir() + "/log")).size(), expected.size() + 2);
}

// The disk fills while a run waits for its drain: part of the run is in the
// file (a buffer that filled went out), the rest fails, and a record of the
// run reports it. When the failing record is given again once the disk has
// room, the records the failure took out go again before it: the run is in
// the file whole, in order, each record once.
TEST_F(FileTest, ARunThatFailsIsWrittenOnceWhenGivenAgain) {
  SmallFileSystem disk(Dir());
  if (!disk.Mounted()) GTEST_SKIP() << "needs a mount namespace (root)";
  LogfileMonitorRunning = 1;
  FileChannel* c = Open("Raw", {{"TAuditConfiguration", {"raw"}}, {"TAuditFileMaxSize", {"4000000000"}}});
  ASSERT_NE(c, nullptr) << error_;
  std::vector<std::string> fill = disk.Fill(8192);
  ASSERT_GT(fill.size(), 12u);
  for (int i = 0; i < 11; ++i) unlink(fill[size_t(i)].c_str());  // 88 KB free: more than one buffer, less than two

  const std::vector<std::string> texts = Texts(200, 900);  // 180 KB in all
  StorageRun run(texts, 1);
  size_t failed = run.Give(c);
  ASSERT_LT(failed, run.Size()) << "the disk was full";
  const size_t inFile = Lines(Read(Dir() + "/log")).size();
  EXPECT_GT(inFile, 0u) << "a buffer went out before the failure";
  EXPECT_LT(inFile, run.Size());
  for (size_t f = 11; f < fill.size(); ++f) unlink(fill[f].c_str());
  // As the server does: the failing record is given again, then the rest.
  int attempts = 0;
  while ((failed = run.Give(c, failed)) != run.Size()) ASSERT_LT(++attempts, 5);
  EXPECT_EQ(Lines(Read(Dir() + "/log")), RunLines(texts));
  Close(c);
}

// Two threads writing to one channel (the storage and the notification
// thread) never interleave within a line, while the monitor flushes every
// second and the writers roll the log.
TEST_F(FileTest, TwoWritersNeverInterleave) {
  LogfileMonitorRunning = 0;
  FileChannel* c = Open("Raw", {{"TAuditConfiguration", {"raw", "FlushInterval=1"}},
                                {"TAuditFileMaxSize", {"200000"}}});
  ASSERT_NE(c, nullptr);
  TestEvent a = PlainEvent(), b = PlainEvent();
  a.text1 = std::string(300, 'a');
  b.text1 = std::string(700, 'b');
  b.header.EventID = 0x10002;
  EventRecord* ra = a.Build();
  EventRecord* rb = b.Build();
  // Long enough for the monitor to flush in the middle of it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  std::atomic<int> failed{0};
  int sentA = 0, sentB = 0;
  auto writer = [&](EventRecord* r, int* sent) {
    while (*sent < 2000 || std::chrono::steady_clock::now() < until) {
      failed += FileProcessEvent(r, c) != 1;
      ++*sent;
      if (*sent >= 2000) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  };
  std::thread one(writer, ra, &sentA);
  std::thread two(writer, rb, &sentB);
  one.join();
  two.join();
  EXPECT_EQ(failed.load(), 0);
  Close(c);
  const std::string lineA = "167838211,1040119876,1040119877,Tessal Audit\\Engine,65537,7,0,,0,,0,," +
                            std::string(300, 'a') + ",,,0,0,0,0,\r\n";
  const std::string lineB = "167838211,1040119876,1040119877,Tessal Audit\\Engine,65538,7,0,,0,,0,," +
                            std::string(700, 'b') + ",,,0,0,0,0,\r\n";
  int countA = 0, countB = 0;
  std::vector<std::string> files = Files();
  EXPECT_GT(files.size(), 2u);  // the writers rolled the log on the way
  for (const std::string& name : files) {
    for (const std::string& line : Lines(Read(Dir() + "/" + name))) {
      if (line == lineA) ++countA;
      else if (line == lineB) ++countB;
      else ADD_FAILURE() << "mixed line in " << name << ": " << line.substr(0, 80);
    }
  }
  EXPECT_EQ(countA, sentA);
  EXPECT_EQ(countB, sentB);
}

}  // namespace
