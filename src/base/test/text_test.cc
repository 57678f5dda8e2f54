/*
 * Tests the text output helpers: Quote's escaping, JsonWriter's shortest number form and its
 * compact and indented layouts, RFC 3339 formatting and parsing in several time zones, and the
 * plain and structured loggers. The TimeZone fixture sets TZ for one test and unsets it on
 * TearDown, because formatting follows the process's local zone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/json_writer.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/timefmt.h"

namespace base {
namespace {

TEST(Quote, EscapesOnlyWhatMustBeEscaped) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"Записи звонков", "\"Записи звонков\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"1\n2\t3\r", R"("1\n2\t3\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xc2\x85", R"("\u0085")"},
      {"127.0.0.1:80", R"("127.0.0.1:80")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// The cases show plain decimals from 1e-6 up to 1e20 and exponent form at 1e-7 and at 1e21.
TEST(JsonWriter, NumbersInShortestPlainForm) {
  struct Case {
    double v;
    std::string want;
  } cases[] = {
      {0, "0"},         {1.0, "1"},       {0.04, "0.04"},   {-2.5, "-2.5"},
      {3.5, "3.5"},     {1e-6, "0.000001"}, {1e-7, "1e-7"}, {1e21, "1e+21"},
      {1e20, "100000000000000000000"}, {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"}, {2.5e-300, "2.5e-300"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(FormatJsonDouble(c.v, out));
    EXPECT_EQ(out, c.want);
    // The output must also parse back to the same double, so the short form loses no precision.
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.v);
  }
  JsonWriter w;
  // NaN has no JSON form, and the error appears at Finish as ErrUnsupportedValue, not at the
  // Double call.
  w.BeginArray().Double(std::numeric_limits<double>::quiet_NaN()).EndArray();
  auto r = w.Finish();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrUnsupportedValue));
}

TEST(JsonWriter, CompactAndIndentedLayouts) {
  auto build = [](JsonWriter& w) {
    w.BeginObject();
    // Each kind of escape is hit: <, & and >, a quote, a newline, a control byte, an invalid byte
    // and U+2028.
    w.Key("name").String("<a&b> \"q\"\n\x01\xff\u2028");
    w.Key("n").Int(-3);
    w.Key("ok").Bool(true);
    w.Key("empty").BeginArray().EndArray();
    w.Key("obj").BeginObject().EndObject();
    w.Key("list").BeginArray().Uint(1).Null().BeginObject().Key("x").Double(0.5).EndObject().EndArray();
    w.EndObject();
  };
  JsonWriter compact;
  build(compact);
  EXPECT_EQ(*compact.Finish(),
            R"({"name":"\u003ca\u0026b\u003e \"q\"\n\u0001\ufffd\u2028","n":-3,"ok":true,)"
            R"("empty":[],"obj":{},"list":[1,null,{"x":0.5}]})");
  // The argument is the indent for each level; empty containers still stay on one line.
  JsonWriter pretty("  ");
  build(pretty);
  EXPECT_EQ(*pretty.Finish(),
            "{\n"
            "  \"name\": \"\\u003ca\\u0026b\\u003e \\\"q\\\"\\n\\u0001\\ufffd\\u2028\",\n"
            "  \"n\": -3,\n"
            "  \"ok\": true,\n"
            "  \"empty\": [],\n"
            "  \"obj\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    null,\n"
            "    {\n"
            "      \"x\": 0.5\n"
            "    }\n"
            "  ]\n"
            "}");
}

class TimeZone : public ::testing::Test {
 protected:
  // tzset makes the C library reread TZ; without it local time could keep the previous zone.
  void Use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // TZ is removed rather than restored to a saved value, so the process goes back to its default
  // zone.
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(TimeZone, RFC3339WithLocalOffsetAndTrimmedFraction) {
  // 2026-12-14T05:15:56.1234Z
  SysTime t = SysTime(std::chrono::seconds(1797225356)) + std::chrono::microseconds(123400);
  Use("Europe/Moscow");
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-12-14T08:15:56.1234+03:00");
  EXPECT_EQ(FormatRFC3339(t), "2026-12-14T08:15:56+03:00");
  Use("UTC");
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-12-14T05:15:56.1234Z");
  EXPECT_EQ(FormatRFC3339Nano(SysTime(std::chrono::seconds(1797225356))), "2026-12-14T05:15:56Z");
  Use("America/St_Johns");
  // A half-hour offset checks that the minutes of the offset are printed.
  EXPECT_EQ(FormatRFC3339(t), "2026-12-14T01:45:56-03:30");

  // The same instant, written with three different offsets, must parse to t each time.
  for (const char* text : {"2026-12-14T08:15:56.1234+03:00", "2026-12-14T05:15:56.1234Z",
                           "2026-12-14T01:45:56.1234-03:30"}) {
    auto r = ParseRFC3339(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(*r, t) << text;
  }
  // Refused: empty text, a date alone, a space instead of T, month 13, no offset, a dot without
  // digits, and trailing text.
  for (const char* bad : {"", "2026-12-14", "2026-12-14 08:15:56Z", "2026-13-14T08:15:56Z",
                          "2026-12-14T08:15:56", "2026-12-14T08:15:56.Z", "2026-12-14T08:15:56Zx"})
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
}

TEST(Log, ProcessLinesAndStructuredLines) {
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  Logf("режим {}: {}", "embed", 1);
  SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  // "YYYY/MM/DD HH:MM:SS message\n"
  ASSERT_EQ(lines[0].size(), 20 + std::string("режим embed: 1\n").size());
  EXPECT_EQ(lines[0][4], '/');
  EXPECT_EQ(lines[0][7], '/');
  EXPECT_EQ(lines[0][13], ':');
  EXPECT_EQ(lines[0].substr(20), "режим embed: 1\n");

  std::vector<std::string> out;
  SLogger log = SLogger::Text(Level::kInfo, [&](std::string_view l) { out.emplace_back(l); });
  log.With({{"track", "me"}}).Error("write frame failed", {{"err", Error::New("wav: disk full")}});
  log.Debug("hidden");
  // A default-constructed SLogger discards everything, so out still has one line.
  SLogger().Error("discarded");
  ASSERT_EQ(out.size(), 1u);
  auto pos = out[0].find(" level=ERROR msg=\"write frame failed\" track=me err=\"wav: disk full\"\n");
  EXPECT_NE(pos, std::string::npos) << out[0];
  EXPECT_EQ(out[0].rfind("time=", 0), 0u);
}

}  // namespace
}  // namespace base
