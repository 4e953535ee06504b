// The rehearsal's timeline page, read back as XML: well-formed, every run and turn in it, and every mark at
// the time the report's figures give.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/child_process.h"
#include "tools/report/rehearsal_logs.h"
#include "tools/report/timeline.h"

namespace report {
namespace {

using testsupport::ChildProcess;

namespace pt = boost::property_tree;

std::vector<int16_t> tones(double seconds, std::vector<std::pair<double, double>> spans) {
  std::vector<int16_t> s(static_cast<size_t>(seconds * kRate), 0);
  for (auto [from, to] : spans) {
    for (size_t i = static_cast<size_t>(from * kRate); i < static_cast<size_t>(to * kRate) && i < s.size(); ++i) {
      s[i] = static_cast<int16_t>(8000 * std::sin(2 * 3.14159265358979 * 220 * static_cast<double>(i) / kRate));
    }
  }
  return s;
}

size_t SampleAt(double sec) { return static_cast<size_t>(sec * kRate + 0.5); }

// An element of the page with what the test reads of it.
struct Mark {
  std::string tag, kind, cls, run, title;
  double t = -1, end = -1, x = -1;
};

void collect(const pt::ptree& node, const std::string& tag, const std::string& run, std::vector<Mark>* out) {
  std::string here = run;
  if (auto attrs = node.get_child_optional("<xmlattr>")) {
    if (auto r = attrs->get_optional<std::string>("data-run")) here = *r;
    if (auto kind = attrs->get_optional<std::string>("data-kind")) {
      Mark m;
      m.tag = tag;
      m.kind = *kind;
      m.run = here;
      m.cls = attrs->get("class", "");
      m.t = attrs->get("data-t", -1.0);
      m.end = attrs->get("data-end", -1.0);
      m.x = attrs->get("x", -1.0);
      m.title = node.get("title", "");
      out->push_back(m);
    }
  }
  for (const auto& [name, child] : node) {
    if (name != "<xmlattr>") collect(child, name, here, out);
  }
}

std::vector<Mark> marksOf(const std::string& html) {
  std::istringstream in(html);
  pt::ptree doc;
  pt::read_xml(in, doc);  // throws on a page that is not well-formed
  std::vector<Mark> marks;
  collect(doc, "", "", &marks);
  return marks;
}

std::vector<Mark> only(const std::vector<Mark>& all, const std::string& run, const std::string& kind) {
  std::vector<Mark> out;
  for (const Mark& m : all) {
    if (m.run == run && m.kind == kind) out.push_back(m);
  }
  return out;
}

// A conversation of one question over the agent, with figures as the report would give them.
TimelineRun conversation() {
  ConversationInput in;
  in.microphone = tones(8, {{1.0, 2.0}});
  in.speaker = tones(8, {{0.5, 1.2}, {2.6, 4.0}});
  in.plan = {{"¿Qué <hora> es? & más", UtteranceKind::kQuestion, {SampleAt(0.9), SampleAt(2.1)}}};
  in.timedConsole = {
      {0.5, "\r\033[K💬 [AGENT] Hola, ¿en qué te ayudo?"},
      {1.1, "🎤 [USER] Speaking... (RMS: 0.0200)"},
      {1.15, "🛑 [INTERRUPTED] User started talking (gen: 1)."},
      {2.3, "⌛ [STT] Processing..."},
      {2.5, "📝 [TRANSCRIPT] ¿Qué hora es?"},
      {2.55, "🛠️ [TOOL] Calling get_time"},
      {2.6, "💬 [AGENT] Son las <b>diez</b> & cuarto."},
      {5.0, "🎤 [USER] Speaking... (RMS: 0.0110)"},  // nothing the user said: a false start
      {5.6, "⌛ [STT] Processing..."},
      {6.0, "❌ [ERROR] transcription: \x1b]0;title\x07 refused"},
  };
  ConversationFigures f;
  TurnFigures t;
  t.label = in.plan[0].label;
  t.speech = Span{SampleAt(1.0), SampleAt(2.0)};
  t.overAgent = true;
  t.stopMs = 200;
  t.gapMs = 600;
  t.latency = LatencyLine{{"stt", 52}, {"user→play", 330}};
  f.turns = {t};
  return ConversationTimeline("conversation", "Conversation: gain 0.6", in, f);
}

TEST(TimelineTest, MarksSitAtTheTimesOfTheFigures) {
  const std::string html = TimelineHTML({conversation()}, "the tables");
  std::vector<Mark> marks;
  ASSERT_NO_THROW(marks = marksOf(html));

  const auto users = only(marks, "conversation", "user-speech");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_NEAR(users[0].t, 1.0, 1e-3) << "the speech as found, not as placed";
  EXPECT_NEAR(users[0].end, 2.0, 1e-3);
  EXPECT_NEAR(users[0].x, kTimelineLeftPx + 1.0 * kTimelinePxPerSec, 0.1);
  EXPECT_EQ(users[0].title, "¿Qué <hora> es? & más");

  const auto speech = only(marks, "conversation", "speech");
  ASSERT_EQ(speech.size(), 1u);
  EXPECT_NEAR(speech[0].t, 1.1, 1e-3);
  EXPECT_NEAR(speech[0].end, 2.3, 1e-3);
  EXPECT_NEAR(speech[0].x, kTimelineLeftPx + 1.1 * kTimelinePxPerSec, 0.1);
  const auto falseStarts = only(marks, "conversation", "false-start");
  ASSERT_EQ(falseStarts.size(), 1u);
  EXPECT_NEAR(falseStarts[0].t, 5.0, 1e-3);
  EXPECT_EQ(falseStarts[0].cls, "false");

  const auto stops = only(marks, "conversation", "stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_NEAR(stops[0].t, 1.0, 1e-3);
  EXPECT_NEAR(stops[0].end, 1.2, 1e-3);
  const auto gaps = only(marks, "conversation", "gap");
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_NEAR(gaps[0].t, 2.0, 1e-3);
  EXPECT_NEAR(gaps[0].end, 2.6, 1e-3);
  EXPECT_NE(gaps[0].title.find("gap 600 ms"), std::string::npos) << gaps[0].title;
  EXPECT_NE(gaps[0].title.find("user→play 330"), std::string::npos) << gaps[0].title;

  struct Want {
    const char* kind;
    double t;
  };
  for (const Want& w : {Want{"reply", 0.5}, Want{"interrupted", 1.15}, Want{"transcript", 2.5}, Want{"tool", 2.55},
                        Want{"reply", 2.6}, Want{"error", 6.0}}) {
    SCOPED_TRACE(w.kind);
    bool found = false;
    for (const Mark& m : only(marks, "conversation", w.kind)) found |= std::fabs(m.t - w.t) < 1e-3;
    EXPECT_TRUE(found);
  }
  // The console's own codes never reach the page (XML would refuse most of them anyway).
  EXPECT_EQ(html.find('\x1b'), std::string::npos);
  EXPECT_EQ(html.find('\x07'), std::string::npos);
  EXPECT_NE(html.find("the tables"), std::string::npos);
}

TEST(TimelineTest, EveryRunAndTurnIsOnThePage) {
  BargeInInput b;
  b.microphone = tones(6, {{1.0, 1.8}, {3.0, 3.8}});
  b.speaker = tones(6, {{0.2, 1.3}, {2.0, 3.6}});
  b.placed = {{SampleAt(0.9), SampleAt(1.9)}, {SampleAt(2.9), SampleAt(3.9)}};
  b.labels = {"primera", "segunda"};
  b.console = {{1.1, "🎤 [USER] Speaking... (RMS: 0.0200)"}, {2.1, "⌛ [STT] Processing..."}};
  BargeInFigures bf;
  BargeInTurn caught;
  caught.speech = Span{SampleAt(1.0), SampleAt(1.8)};
  caught.caught = true;
  caught.stopMs = 120;
  caught.answerMs = 700;
  BargeInTurn missed;
  missed.speech = Span{SampleAt(3.0), SampleAt(3.8)};
  missed.stopMs = 900;
  bf.turns = {caught, missed};

  const std::string html =
      TimelineHTML({conversation(), EchoTimeline("echo-g1.0-rt600", "Echo", tones(4, {{0.2, 3.0}}),
                                                 {{0.8, "🎤 [USER] Speaking... (RMS: 0.0101)"}}),
                    BargeInTimeline("barge-g0.6-rt300", "Barge-ins", b, bf)},
                   "");
  std::vector<Mark> marks;
  ASSERT_NO_THROW(marks = marksOf(html));
  for (const char* run : {"conversation", "echo-g1.0-rt600", "barge-g0.6-rt300"}) {
    EXPECT_NE(html.find(std::string("data-run=\"") + run + "\""), std::string::npos) << run;
  }
  EXPECT_EQ(only(marks, "echo-g1.0-rt600", "false-start").size(), 1u) << "nobody talks in an echo run";
  EXPECT_EQ(only(marks, "barge-g0.6-rt300", "user-speech").size(), 2u);
  const auto stops = only(marks, "barge-g0.6-rt300", "stop");
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops[0].cls, "br stop");
  EXPECT_EQ(stops[1].cls, "br stop late") << "a missed barge-in stands out";
  EXPECT_NE(stops[1].title.find("missed"), std::string::npos);
  EXPECT_EQ(only(marks, "barge-g0.6-rt300", "gap").size(), 1u);
}

TEST(TimelineTest, ReadsARunsStampedConsoleBack) {
  const auto lines = ParseTimedConsole("   0.000 Voice Agent Started!\n  12.345 🎤 [USER] Speaking... (RMS: 0.0200)\n"
                                       "not a stamped line\n\n1e400 too large\n   3.5 ⌛ [STT] Processing...");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_DOUBLE_EQ(lines[1].sec, 12.345);
  EXPECT_EQ(lines[1].text, "🎤 [USER] Speaking... (RMS: 0.0200)");
  EXPECT_DOUBLE_EQ(lines[2].sec, 3.5);
}

// Where Chromium is installed, a picture of the page is left beside the test binary
// (timeline_screenshot.png), to look at.
TEST(TimelineTest, ScreenshotWhereChromiumIsInstalled) {
  std::string chromium;
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"}) {
    if (access(p, X_OK) == 0) chromium = p;
  }
  if (chromium.empty()) GTEST_SKIP() << "no Chromium";
  const std::string dir = std::filesystem::temp_directory_path() / ("timeline_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string page = dir + "/report.html", png = dir + "/report.png";
  std::ofstream(page) << TimelineHTML({conversation()}, "the tables");
  testsupport::ChildOptions launch;
  launch.argv = {chromium,
               "--headless",
               "--no-sandbox",
               "--disable-gpu",
               "--hide-scrollbars",
               "--user-data-dir=" + dir + "/profile",
               "--window-size=1000,600",
               "--screenshot=" + png,
               "file://" + page};
  launch.env = {"HOME=" + dir, "PATH=/usr/bin:/bin"};
  launch.dir = dir;
  launch.stderrPath = dir + "/chromium.err";
  launch.ownGroup = true;  // Chromium's own helpers go with it
  auto child = ChildProcess::Start(launch);
  ASSERT_TRUE(child.ok()) << child.error().Message();
  const auto status = (*child)->Wait(std::chrono::seconds(60));
  ASSERT_TRUE(status) << "Chromium still running after 60 s";
  ASSERT_TRUE(std::filesystem::exists(png)) << ReadFileText(dir + "/chromium.err");
  EXPECT_GT(std::filesystem::file_size(png), 1000u);
  const std::string kept = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "timeline_screenshot.png";
  std::filesystem::copy_file(png, kept, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace report
