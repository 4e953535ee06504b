// The page in a real browser: Debian's Chromium, headless, with a fake microphone playing a WAV of a spoken
// question, driven through its DevTools protocol. The page connects, the question's transcript shows in the
// conversation, and the reply's audio reaches the page's player. A screenshot of the page is left beside the
// test binary (server_browser_screenshot.png).
// Asio's fenced blocks use atomic_thread_fence, which ThreadSanitizer does not model, and GCC warns about it
// under -fsanitize=thread (at the header that defines it, hence before every include).
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/audio/wav.h"
#include "tests/server/harness.h"

namespace servertest {
namespace {

namespace fs = std::filesystem;

std::string FindChromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string DecodeBase64(const std::string& in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const int v = value(c);
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// A browser process of its own, killed with its children when the test ends.
class Browser {
 public:
  Browser(const std::string& chromium, const std::string& dir, const std::string& wav) : dir_(dir) {
    std::vector<std::string> args = {chromium,
                                     "--headless",
                                     "--no-sandbox",  // CI runs as root, where the sandbox cannot start
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--mute-audio",
                                     "--use-fake-ui-for-media-stream",
                                     "--use-fake-device-for-media-stream",
                                     "--use-file-for-fake-audio-capture=" + wav,
                                     "--autoplay-policy=no-user-gesture-required",
                                     "--remote-debugging-port=0",
                                     "--user-data-dir=" + dir + "/profile",
                                     "--window-size=900,800",
                                     "about:blank"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs = {"HOME=" + dir, "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir + "/chromium.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (dir + "/chromium.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // A process group of its own, so its helpers go with it.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    if (posix_spawn(&pid_, args[0].c_str(), &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~Browser() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  // The browser's DevTools address ("ws://127.0.0.1:PORT/devtools/browser/ID"), once the browser has
  // written it; empty after `timeout` or when the browser died.
  std::string DevToolsURL(platform::Duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline && pid_ > 0) {
      std::istringstream in(ReadText(dir_ + "/profile/DevToolsActivePort"));
      int port = 0;
      std::string path;
      if (in >> port >> path && port > 0) return "ws://127.0.0.1:" + std::to_string(port) + path;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return "";
      }
      std::this_thread::sleep_for(100ms);
    }
    return "";
  }
  std::string Errors() const { return ReadText(dir_ + "/chromium.err"); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

// One DevTools connection: commands with ids, answers matched to them, events skipped.
class DevTools {
 public:
  platform::Error Open(const std::string& url) {
    auto conn = client_.Dial(platform::Background(), url);
    if (!conn.ok()) return conn.error();
    conn_ = std::move(conn).value();
    conn_->SetReadLimit(64 << 20);  // screenshots
    return platform::Error();
  }
  platform::Result<nlohmann::json> Call(const std::string& method, nlohmann::json params = nlohmann::json::object()) {
    const int id = ++nextID_;
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 30s);
    if (auto err = conn_->WriteText(ctx, nlohmann::json{{"id", id}, {"method", method}, {"params", params}}.dump())) {
      cancel();
      return err;
    }
    for (;;) {
      auto m = conn_->Read(ctx);
      if (!m.ok()) {
        cancel();
        return m.error();
      }
      auto j = nlohmann::json::parse(m->Text(), nullptr, false);
      if (!j.is_object() || j.value("id", 0) != id) continue;
      cancel();
      if (j.contains("error")) return platform::NewError(method + ": " + j["error"].dump());
      return j["result"];
    }
  }
  // The value of a JavaScript expression (JSON-serializable).
  nlohmann::json Eval(const std::string& expression) {
    auto r = Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    if (!r.ok() || !r->contains("result")) return nullptr;
    return (*r)["result"].value("value", nlohmann::json());
  }

 private:
  platform::WebSocketClient client_;
  std::shared_ptr<platform::WebSocketConn> conn_;
  int nextID_ = 0;
};

class BrowserTest : public ServerFixture {};

TEST_F(BrowserTest, PageHearsTheQuestionAndPlaysTheReply) {
  const std::string chromium = FindChromium();
  if (chromium.empty()) GTEST_SKIP() << "Chromium is not installed (scripts/install-deps installs it)";
  StartAll(R"(
transcript: what time is it
answer: It is ten o'clock.
)");
  char tmpl[] = "/tmp/server_browser_XXXXXX";
  const std::string dir = mkdtemp(tmpl);

  // The fake microphone: a moment of silence, the question, then a long silence (Chromium loops the file).
  constexpr int kRate = 48000;
  std::vector<int16_t> mic = Utterance("what time is it", kRate, 1500, 30000);
  audio::Bytes pcm(2 * mic.size());
  std::memcpy(pcm.data(), mic.data(), pcm.size());
  const std::string wav = dir + "/question.wav";
  {
    const audio::Bytes file = audio::NewWavBuffer(pcm, kRate);
    std::ofstream(wav, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                               static_cast<std::streamsize>(file.size()));
  }

  Browser browser(chromium, dir, wav);
  const std::string devtools = browser.DevToolsURL(60s);
  if (devtools.empty()) GTEST_SKIP() << "Chromium could not start here:\n" << browser.Errors();

  DevTools root;
  ASSERT_FALSE(root.Open(devtools));
  auto target = root.Call("Target.createTarget",
                          {{"url", "http://127.0.0.1:" + std::to_string(Port()) + "/?first=user&language=en"}});
  ASSERT_TRUE(target.ok()) << target.error().Message();
  DevTools page;
  ASSERT_FALSE(page.Open(devtools.substr(0, devtools.find("/devtools/")) + "/devtools/page/" +
                         target->value("targetId", "")));
  // The page's script has run once the button has its handler; then press it.
  nlohmann::json state;
  const auto loaded = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < loaded) {
    state = page.Eval("window.voiceStats ? window.voiceStats.state : null");
    if (state == "idle") break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(state, "idle") << browser.Errors();
  page.Eval("document.getElementById('start').click(), true");

  const char* probe = R"(JSON.stringify({
    stats: window.voiceStats,
    status: document.getElementById('status').textContent,
    user: [...document.querySelectorAll('.msg.user')].map(e => e.textContent),
    agent: [...document.querySelectorAll('.msg.agent')].map(e => e.textContent)}))";
  nlohmann::json seen;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline) {
    nlohmann::json v = page.Eval(probe);
    if (v.is_string()) seen = nlohmann::json::parse(v.get<std::string>(), nullptr, false);
    if (seen.is_object() && !seen["user"].empty() && seen["stats"].value("playedSamples", 0) > kRate / 2 &&
        seen["stats"].value("turns", 0) >= 1) {
      break;
    }
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(seen.is_object()) << browser.Errors();
  ASSERT_FALSE(seen["user"].empty()) << seen.dump();
  EXPECT_EQ(seen["user"][0], "what time is it") << seen.dump();
  ASSERT_FALSE(seen["agent"].empty()) << seen.dump();
  EXPECT_NE(seen["agent"][0].get<std::string>().find("It is ten o'clock."), std::string::npos) << seen.dump();
  // Half a second of the reply went through the page's player, and the server heard about it.
  EXPECT_GT(seen["stats"].value("receivedSamples", 0), kRate / 2) << seen.dump();
  EXPECT_GT(seen["stats"].value("playedSamples", 0), kRate / 2) << seen.dump();
  EXPECT_GE(seen["stats"].value("turns", 0), 1) << seen.dump();

  auto shot = page.Call("Page.captureScreenshot", {{"format", "png"}});
  ASSERT_TRUE(shot.ok()) << shot.error().Message();
  const std::string png = DecodeBase64(shot->value("data", ""));
  EXPECT_GT(png.size(), 1000u);
  const std::string kept = fs::read_symlink("/proc/self/exe").parent_path() / "server_browser_screenshot.png";
  std::ofstream(kept, std::ios::binary) << png;
  if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
}  // namespace servertest
