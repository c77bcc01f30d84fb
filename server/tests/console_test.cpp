// The status console's figures: the count, rate, uptime and KB formats, and
// the order in which a refresh draws its fields (the count at column 33
// covers the first four characters of the rate at column 44).
#include "console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The fields drawn in order on a blank 24 × 80 text screen.
std::vector<std::string> Draw(const std::vector<ConsoleField>& fields) {
  std::vector<std::string> screen(24, std::string(80, ' '));
  for (const ConsoleField& f : fields) screen[f.Row].replace(f.Column, f.Text.size(), f.Text);
  return screen;
}

TEST(ConsoleFormats, Table) {
  struct Case {
    std::string Got, Want;
  } cases[] = {
      {FormatCount(0), "              0"},
      {FormatCount(999), "            999"},
      {FormatCount(1000), "          1,000"},
      {FormatCount(999999), "        999,999"},
      {FormatCount(1000000), "      1,000,000"},
      {FormatCount(1234567), "      1,234,567"},
      {FormatCount(4294967295u), "   4294,967,295"},  // millions, thousands, units,
      {FormatRate(30, 3), "          10.00"},
      {FormatRate(10, 3), "           3.33"},
      {FormatRate(0, 3), "           0.00"},
      {FormatRate(5, 0), "           0.00"},
      {FormatUptime(0), " 0d 00h 00m 00s"},
      {FormatUptime(86400 + 3600 + 60 + 1), " 1d 01h 01m 01s"},
      {FormatCount(BlocksToKB(10000)), "         50,703"},
      {FormatCount(BlocksToKB(80000)), "        405,625"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.Got, c.Want);
    EXPECT_EQ(c.Got.size(), 15u) << c.Want;
  }
  // The KB figure wraps in 32 bits for very large caches, as the console counts.
  EXPECT_EQ(BlocksToKB(1000000), uint32_t(1000000u * 5192u) / 1024u);
}

TEST(ConsoleFormats, RefreshDrawsEveryFigureAtItsPlace) {
  ConsoleFigures now;
  now.Received = 123456789;
  now.Queued = 12;
  now.Stored = 30;
  now.Notified = 20;
  now.Monitors = 2;
  now.Connections = 3;
  now.Drivers = 1;
  now.Channels = 4;
  now.Allocated = 10000;
  now.Max = 80000;
  ConsoleSamples samples;  // the first refresh: the missing samples count as 0
  std::vector<std::string> s = Draw(ConsoleFigureFields(now, samples, 10));
  // 123456789 × 100 wraps in 32 bits: the rate is 3755744308 ÷ 3 hundredths.
  // The count, drawn after it, covers its first four characters (blanks for
  // every 32-bit rate); drawn before, the rate would blank ",789".
  EXPECT_EQ(s[5].substr(33, 26), "    123,456,78912519147.69");
  EXPECT_EQ(s[6].substr(33, 15), "             12");
  EXPECT_EQ(s[7].substr(33, 26), "             30      10.00");
  EXPECT_EQ(s[8].substr(33, 26), "             20       2.00");
  EXPECT_EQ(s[9].substr(33, 15), "              2");
  EXPECT_EQ(s[12].substr(33, 15), "              3");
  EXPECT_EQ(s[13].substr(33, 15), "              1");
  EXPECT_EQ(s[14].substr(33, 15), "              4");
  EXPECT_EQ(s[17].substr(33, 26), "         50,703     10,000");
  EXPECT_EQ(s[18].substr(33, 26), "        405,625     80,000");
  EXPECT_EQ(s[20].substr(37, 15), " 0d 00h 00m 10s");
}

TEST(ConsoleFormats, RatesAverageTheLastThreeRefreshes) {
  ConsoleSamples samples;
  ConsoleFigures f;
  // 30 events, then none: the rate is 10.00 until the third refresh after.
  std::vector<std::string> rates;
  for (uint32_t received : {30u, 30u, 30u, 30u}) {
    f.Received = received;
    rates.push_back(ConsoleFigureFields(f, samples, 1)[0].Text);
    ShiftSamples(samples, f);
  }
  EXPECT_EQ(rates, (std::vector<std::string>{"          10.00", "          10.00", "          10.00",
                                               "           0.00"}));
}

TEST(ConsoleFormats, LabelsStandAtTheirColumns) {
  std::vector<std::string> s = Draw(ConsoleLabelFields("Linux"));
  EXPECT_EQ(s[0].substr(2, 29), "Brennick Tessal Audit Console");
  EXPECT_EQ(s[0].substr(73, 5), "Linux");
  for (int row : {5, 6, 7, 8, 9, 12, 13, 14, 17, 18, 20}) EXPECT_EQ(s[row][31], ':') << row;
  EXPECT_EQ(s[5].substr(60, 5), "per/s");
  EXPECT_EQ(s[18].substr(60, 6), "blocks");
}

}  // namespace
