// bench_chvora [rows]: what storing through chvora costs next to what any
// client of the database achieves. A throw-away PostgreSQL server (fsync off)
// is started; over its Unix socket the same rows go through
//  (a) chvora's ProcessEvent (one row per event, committed),
//  (b) a plain libpq loop of the same prepared INSERT, one row per
//      transaction (one commit per event, as for any client),
//  (c) 1000-row multi-row INSERTs and (d) COPY, the bulk ceilings;
// then Init's time on a table of 1,000,000 rows.
#include <libpq-fe.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "chvora.h"
#include "taudit/driveralloc.h"
#include "benchevent.h"
#include "taudit/eventrecord.h"
#include "taudit/osl.h"
#include "taudit/pgcluster.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// This process's processor time so far, in seconds.
double Cpu() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The event's 24 values as text, the way a client would send them.
std::vector<std::string> Values(const EventRecord& e, uint32_t n) {
  const EventHeader& h = e.Header;
  auto num = [](uint32_t v) { return std::to_string(int32_t(v)); };
  return {num(e.SourceIP), num(h.ClientTimestamp), num(n), num(e.ServerTimestamp), num(h.SessionID),
          e.Component, num(h.EventID), num(h.Severity), num(h.Grouping), e.Originator, num(h.OriginatorType),
          e.Target, num(h.TargetType), "", e.Text1, e.Text2, "", num(h.Value1), num(h.Value2), num(h.Value3),
          num(h.MIMEType), num(h.DataSize), "", ""};
}
// Columns 14, 17, 23 and 24 are NULL in this event.
bool IsNull(int column) { return column == 13 || column == 16 || column == 22 || column == 23; }

PGconn* Connect(taudit_test::PgCluster& cluster, const std::string& db) {
  PGconn* c = PQconnectdb(cluster.SocketConnect(db).c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    fprintf(stderr, "connect: %s", PQerrorMessage(c));
    exit(1);
  }
  return c;
}

void Check(PGresult* r, const char* what) {
  ExecStatusType s = PQresultStatus(r);
  if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) {
    fprintf(stderr, "%s: %s", what, PQresultErrorMessage(r));
    exit(1);
  }
  PQclear(r);
}

OracleChannel* Open(taudit_test::PgCluster& cluster, const std::string& db, double* seconds) {
  auto* c = DriverNew<OracleChannel>();
  OSLCopyText(c->user, taudit_test::PgCluster::kAdmin);
  OSLCopyText(c->connect, "host=" + cluster.SocketFolder() + " port=" + std::to_string(cluster.Port()) +
                              " dbname=" + db);
  OSLCopyText(c->table, "log");
  DriverInitBlock block{};
  auto start = Clock::now();
  if (!ORAOpenSession(c, &block)) {
    fprintf(stderr, "Init: %s\n", block.ErrorText);
    exit(1);
  }
  if (seconds) *seconds = Seconds(start);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t rows = argc > 1 ? uint32_t(atoi(argv[1])) : 20000;
  uint32_t bulkRows = rows * 5;
  // Static, so that exit() on a failure still stops the server and removes
  // its folder.
  static taudit_test::PgCluster cluster;
  if (!cluster.Ready()) return 1;
  const std::string db = cluster.NewDatabase();
  BenchEvent event;
  printf("bench_chvora: %u rows per one-row run, %u per bulk run, Unix socket, fsync off\n", rows, bulkRows);
  fflush(stdout);

  // chvora's Init makes the table. (b) runs first, on the empty table.
  OracleChannel* channel = Open(cluster, db, nullptr);

  // (b) the same prepared INSERT through libpq, one row per transaction.
  PGconn* c = Connect(cluster, db);
  Check(PQprepare(c, "ins", "INSERT INTO log VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15,$16,$17,$18,"
                            "$19,$20,$21,$22,$23,$24)",
                  0, nullptr),
        "prepare");
  // (a) and (b) in alternating rounds, so that neither gets the emptier
  // table or the quieter moment.
  double timeA = 0, timeB = 0, cpuA = 0, cpuB = 0;
  const uint32_t rounds = 4;
  for (uint32_t round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    double cpu = Cpu();
    for (uint32_t i = 0; i < rows / rounds; ++i) {
      std::vector<std::string> v = Values(event.record, i);
      const char* p[24];
      for (int k = 0; k < 24; ++k) p[k] = IsNull(k) ? nullptr : v[size_t(k)].c_str();
      Check(PQexecPrepared(c, "ins", 24, p, nullptr, nullptr, 0), "insert");
    }
    timeB += Seconds(start);
    cpuB += Cpu() - cpu;
    // (a) chvora.
    start = Clock::now();
    cpu = Cpu();
    for (uint32_t i = 0; i < rows / rounds; ++i) {
      event.record.Header.ClientMS = i;
      if (!ORAProcessEvent(&event.record, channel)) return 1;
    }
    timeA += Seconds(start);
    cpuA += Cpu() - cpu;
  }
  double a = rows / timeA, b = rows / timeB;

  // (c) 1000-row INSERTs.
  std::string multi = "INSERT INTO log VALUES";
  for (int r = 0; r < 1000; ++r) {
    multi += r ? ",(" : "(";
    for (int k = 0; k < 24; ++k) multi += (k ? ",$" : "$") + std::to_string(r * 24 + k + 1);
    multi += ")";
  }
  Check(PQprepare(c, "multi", multi.c_str(), 0, nullptr), "prepare multi");
  auto start = Clock::now();
  for (uint32_t done = 0; done < bulkRows; done += 1000) {
    std::vector<std::string> all;
    all.reserve(24000);
    for (uint32_t r = 0; r < 1000; ++r)
      for (std::string& s : Values(event.record, done + r)) all.push_back(std::move(s));
    std::vector<const char*> p(24000);
    for (size_t k = 0; k < p.size(); ++k) p[k] = IsNull(int(k % 24)) ? nullptr : all[k].c_str();
    Check(PQexecPrepared(c, "multi", 24000, p.data(), nullptr, nullptr, 0), "insert multi");
  }
  double cRate = bulkRows / Seconds(start);

  // (d) COPY.
  start = Clock::now();
  PGresult* copy = PQexec(c, "COPY log FROM STDIN");
  if (PQresultStatus(copy) != PGRES_COPY_IN) return 1;
  PQclear(copy);
  std::string chunk;
  for (uint32_t i = 0; i < bulkRows; ++i) {
    std::vector<std::string> v = Values(event.record, i);
    for (int k = 0; k < 24; ++k) {
      if (k) chunk += '\t';
      if (IsNull(k)) chunk += "\\N";
      else for (char ch : v[size_t(k)]) chunk += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
    }
    chunk += '\n';
    if (chunk.size() > 1 << 16) {
      if (PQputCopyData(c, chunk.data(), int(chunk.size())) != 1) return 1;
      chunk.clear();
    }
  }
  if (PQputCopyData(c, chunk.data(), int(chunk.size())) != 1 || PQputCopyEnd(c, nullptr) != 1) return 1;
  Check(PQgetResult(c), "copy end");
  double d = bulkRows / Seconds(start);

  printf("(a) chvora ProcessEvent        %10.0f rows/s  (%.0f%% of b)\n", a, 100 * a / b);
  printf("(b) libpq, one row per commit  %10.0f rows/s\n", b);
  printf("    this process's processor time per row: (a) %.1f us, (b) %.1f us\n", 1e6 * cpuA / rows,
         1e6 * cpuB / rows);
  printf("(c) 1000-row INSERTs           %10.0f rows/s  (%.1fx b)\n", cRate, cRate / b);
  printf("(d) COPY                       %10.0f rows/s  (%.1fx b)\n", d, d / b);

  // Init on a table of 1,000,000 rows.
  Check(PQexec(c, ("INSERT INTO log SELECT sourceip, clienttimestamp, g, servertimestamp, sessionid, component, "
                   "eventid, severity, grouping, originator, originatortype, target, targettype, subtarget, text1, "
                   "text2, text3, value1, value2, value3, mimetype, datasize, data, signature FROM "
                   "(SELECT * FROM log LIMIT 1) one, generate_series(1, " +
                   std::to_string(1000000 - std::min<uint32_t>(1000000, rows * 11)) + ") g")
                      .c_str()),
        "fill");
  printf("table rows: %s\n", cluster.Value(db, "SELECT count(*) FROM log").c_str());
  double init = 0;
  ORAShutdown(channel);
  OracleChannel* again = Open(cluster, db, &init);
  printf("Init on that table: %.3f s\n", init);
  ORAShutdown(again);
  PQfinish(c);
  return 0;
}
