// rehearsal: the agent's conversation rehearsed offline, and measured.
//
//   build/rehearsal [--out DIR] [--bin DIR] [--short] [--gain G] [--echo-gains G,G,...]
//
// Makes a user's speech with espeak-ng (a question, a barge-in during the agent's answer, a noise word, a
// question that makes the model call get_time), writes the matching scenario for the stand-in services,
// runs them and the real agent with the file device and echo simulation, stops both with SIGINT, and
// measures the recordings. Then the same without user speech at each echo gain, to count false speech
// starts and interruptions. Prints the report and where everything is; writes it to DIR/report.txt and
// DIR/report.json. --short rehearses one question and one barge-in, without the echo runs.
//
// Needs no keys, no network and no sound card: the stand-ins listen on 127.0.0.1.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/report/rehearsal_report.h"
#include "tools/report/rehearsal_run.h"
#include "tools/standin_services.h"

namespace {

using report::MsToSamples;
using report::PlannedUtterance;
using report::UtteranceKind;

// The user sounds unlike the agent, so both sides can be told apart in the mixed recording.
constexpr const char* kUserVoice = "es-419+f3";
constexpr const char* kAgentVoice = "es";  // what the stand-in synthesizes with for Spanish

struct Speech {
  std::vector<int16_t> pcm;
  double synthMs = 0;  // how long espeak-ng took: the stand-in takes about as long before its first audio
  double Ms() const { return pcm.size() * 1000.0 / report::kRate; }
};

platform::Result<Speech> speak(const std::string& text, const char* voice) {
  auto t0 = std::chrono::steady_clock::now();
  auto pcm = standin::Speak(text, voice);
  if (!pcm.ok()) return platform::WrapPrefix("espeak-ng: ", pcm.error());
  Speech s;
  s.pcm = std::move(pcm).value();
  s.synthMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return s;
}

// The microphone file, built utterance by utterance at chosen times.
struct Microphone {
  std::vector<int16_t> samples;
  std::vector<PlannedUtterance> plan;

  // Puts `s` at `atMs` (or right after the previous utterance if that is later); returns its end, in ms.
  double Put(double atMs, const std::string& label, UtteranceKind kind, const Speech& s) {
    size_t at = std::max(samples.size(), MsToSamples(atMs));
    samples.resize(at, 0);
    samples.insert(samples.end(), s.pcm.begin(), s.pcm.end());
    plan.push_back({label, kind, {at, samples.size()}});
    return samples.size() * 1000.0 / report::kRate;
  }
};

// When an answer to speech ending at `endMs` should start playing: the 400 ms the design fixes, the
// stand-ins' 50 ms for the transcription and 50 ms for the model, synthesis, pre-roll, and slack for a
// loaded machine. Placement only needs to land inside the agent's replies, which last seconds.
double answerStartMs(double endMs, const Speech& reply) { return endMs + 400 + 100 + reply.synthMs + 60 + 150; }

struct Rehearsal {
  std::string scenario;
  Microphone mic;
  int replies = 0;
};

std::string scenarioHead() {
  return "# Written by the rehearsal: what the stand-ins answer, in order.\n"
         "stt_delay_ms: 50\nllm_delay_ms: 50\n"
         "# Synthesis streams at twice real time, as a synthesis service does.\ntts_speed: 2\n";
}

std::string timeAnswer() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "Son las %H y %M.", &local);
  return buf;
}

platform::Result<Rehearsal> planConversation(bool shortForm) {
  struct Line {
    std::string text;
    const char* voice;
  };
  const std::string greeting = shortForm ? "¡Hola! ¿Qué quieres saber?"
                                         : "¡Hola! Soy tu asistente de voz. ¿En qué te puedo ayudar hoy?";
  const std::string q1 = "¿Cuál es la capital de Francia?";
  const std::string a1 =
      shortForm ? "La capital de Francia es París, una ciudad enorme junto al río Sena, con museos y cafés."
                : "La capital de Francia es París. Es una ciudad enorme, atravesada por el río Sena, con museos "
                  "famosos como el Louvre, la torre Eiffel y barrios llenos de cafés. Si vas en primavera, los "
                  "parques están preciosos.";
  // No comma: espeak-ng pauses longer than the detector's hang-over there, which would split the question.
  const std::string q2 = "¿Y cuál es la capital de Italia?";
  const std::string a2 = shortForm ? "Es Roma." :
                                   "La capital de Italia es Roma, una ciudad con casi tres mil años de historia, "
                                   "el Coliseo, el Vaticano y plazas llenas de fuentes.";
  const std::string noise = "Eeeh";
  const std::string q4 = "¿Qué hora es?";
  const std::string a4 = timeAnswer();

  Rehearsal r;
  std::vector<Speech> s;
  for (const Line& l : std::vector<Line>{{greeting, kAgentVoice}, {q1, kUserVoice}, {a1, kAgentVoice},
                                         {q2, kUserVoice}, {a2, kAgentVoice}, {noise, kUserVoice},
                                         {q4, kUserVoice}}) {
    auto sp = speak(l.text, l.voice);
    if (!sp.ok()) return sp.error();
    s.push_back(std::move(sp).value());
  }
  const Speech &sGreeting = s[0], &sQ1 = s[1], &sA1 = s[2], &sQ2 = s[3], &sA2 = s[4], &sNoise = s[5], &sQ4 = s[6];

  // The agent greets first: 500 ms after start, the model's answer, synthesis; start-up may take a moment.
  double greetingStart = 500 + 50 + sGreeting.synthMs + 60 + 1000;
  double end = r.mic.Put(greetingStart + sGreeting.Ms() + 1000, q1, UtteranceKind::kQuestion, sQ1);
  // The barge-in comes well into the answer, long before its end.
  end = r.mic.Put(answerStartMs(end, sA1) + std::min(1800.0, sA1.Ms() / 3), q2, UtteranceKind::kQuestion, sQ2);
  r.scenario = scenarioHead() + "answer: ✓ " + greeting + "\ntranscript: " + q1 + "\nanswer: ✓ " + a1 +
               "\ntranscript: " + q2 + "\nanswer: ✓ " + a2 + "\n";
  r.replies = 3;
  if (shortForm) return r;

  // The noise word while the second answer plays: the agent pauses, then carries on with what is queued.
  double noiseAt = answerStartMs(end, sA2) + 1500;
  end = r.mic.Put(noiseAt, "(noise) " + noise, UtteranceKind::kNoise, sNoise);
  // What is left of the answer plays after the noise is dismissed; then the last question.
  end = r.mic.Put(end + 600 + std::max(0.0, sA2.Ms() - 1500) + 1500, q4, UtteranceKind::kQuestion, sQ4);
  r.mic.samples.resize(r.mic.samples.size() + MsToSamples(300), 0);
  r.scenario += "transcript: ehh\ntranscript: " + q4 +
                "\n# The model calls the tool with no text: the agent says a filler, then answers.\n"
                "answer: ✓ | tool get_time {}\nanswer: ✓ " + a4 + "\n";
  r.replies = 5;  // greeting, two answers, filler, time
  return r;
}

// A monologue for the echo runs, and a false turn's worth of answers.
std::string echoScenario() {
  std::string s = scenarioHead() +
                  "# No one speaks: every speech start is the agent's own voice coming back. A transcription\n"
                  "# service may well hear words in it, so each one is transcribed as words (the worst case).\n"
                  "answer: ✓ Te cuento cómo funciona esta prueba. Yo hablo sin parar durante un buen rato, y el "
                  "micrófono me oye a mí misma a través del altavoz, con más o menos volumen según la prueba. "
                  "Nadie más habla en la sala. Si el sistema confunde mi propia voz con la tuya, lo contamos "
                  "como un falso comienzo, y si además me interrumpo por ello, como una falsa interrupción. "
                  "Lo ideal es no oír nada de eso, ni una sola vez, en todo este párrafo.\n";
  for (int i = 0; i < 8; i++) s += "transcript: sí, claro\nanswer: ✓ Vale, sigo.\n";
  return s;
}

std::string selfDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return self.substr(0, self.rfind('/'));
}

int fail(const std::string& what) {
  std::fprintf(stderr, "rehearsal: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out = "demo-out", bin = selfDir();
  bool shortForm = false;
  // A speaker heard well below the user: its echo stays under the detector's threshold (the agent's voice
  // peaks near 0.33 RMS over 10 ms, so its echo near 0.007, under the 0.0077-0.0084 the detector asks for
  // while the agent speaks and just after). The stand-ins answer in order, so an echo the agent took for
  // speech would take the next question's transcript and shift the whole script; the echo runs measure how
  // often that happens at 0.2 to 0.8.
  double gain = 0.02;
  std::vector<double> echoGains = {0.2, 0.5, 0.8};
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--out") {
      out = value();
    } else if (a == "--bin") {
      bin = value();
    } else if (a == "--short") {
      shortForm = true;
    } else if (a == "--gain") {
      gain = std::atof(value().c_str());
    } else if (a == "--echo-gains") {
      echoGains.clear();
      std::stringstream list(value());
      for (std::string g; std::getline(list, g, ',');) {
        if (!g.empty()) echoGains.push_back(std::atof(g.c_str()));
      }
    } else {
      std::fprintf(stderr, "usage: %s [--out DIR] [--bin DIR] [--short] [--gain G] [--echo-gains G,G,...]\n", argv[0]);
      return 2;
    }
  }
  if (shortForm) echoGains.clear();
  if (out.empty() || bin.empty()) return fail("--out and --bin need a directory");
  // The programs run in their own directories under `out`: every path handed to them must be absolute.
  out = std::filesystem::absolute(out).lexically_normal().string();
  bin = std::filesystem::absolute(bin).lexically_normal().string();

  std::printf("Rehearsing a conversation (echo gain %.2f)...\n", gain);
  std::fflush(stdout);
  auto plan = planConversation(shortForm);
  if (!plan.ok()) return fail(plan.error().Message());
  report::RunSpec setup;
  setup.binDir = bin;
  setup.dir = out + "/conversation";
  setup.scenario = plan->scenario;
  setup.microphone = plan->mic.samples;
  setup.echoGain = gain;
  setup.expectedReplies = plan->replies;
  setup.minSeconds = static_cast<double>(setup.microphone.size()) / report::kRate;
  setup.timeoutSeconds = setup.minSeconds + 60;
  // An echo the agent takes for speech pauses it for half a second or more before it resumes.
  setup.quietSeconds = 3;
  auto run = report::Rehearse(setup);
  if (!run.ok()) return fail(run.error().Message());
  if (run->timedOut) std::printf("(the agent had not finished after %.0f s; stopped anyway)\n", run->seconds);

  report::ConversationInput in;
  in.microphone = plan->mic.samples;
  in.speaker = run->speaker;
  in.plan = plan->mic.plan;
  in.console = run->console;
  in.standinLog = run->standinLog;
  report::ConversationFigures figures = report::MeasureConversation(in);
  std::vector<std::string> lagNotes;
  auto noteLag = [&lagNotes](const std::string& run, const report::RunResult& r) {
    // The speaker file is written in stdio blocks of some 20 ms; more than that is the device falling behind.
    if (r.worstDeviceLagMs > 100) {
      char buf[200];
      std::snprintf(buf, sizeof buf, "%s: the file device fell behind the clock by up to %.0f ms (a busy machine); "
                    "times in that run are off by as much", run.c_str(), r.worstDeviceLagMs);
      lagNotes.push_back(buf);
    }
  };
  noteLag("conversation", *run);

  std::vector<report::EchoFigures> echo;
  for (double g : echoGains) {
    std::printf("Rehearsing the agent alone, echo gain %.1f...\n", g);
    std::fflush(stdout);
    char name[32];
    std::snprintf(name, sizeof name, "/echo-%.1f", g);
    report::RunSpec e;
    e.binDir = bin;
    e.dir = out + name;
    e.scenario = echoScenario();
    e.echoGain = g;
    e.expectedReplies = 1;
    // A false start pauses the agent until the stream lets it resume; only a longer silence means it is done.
    e.quietSeconds = 5;
    e.timeoutSeconds = 90;
    auto r = report::Rehearse(e);
    if (!r.ok()) return fail(r.error().Message());
    echo.push_back(report::MeasureEcho(g, r->speaker, r->console));
    noteLag(std::string("echo run ") + (name + 1), *r);
  }

  figures.problems.insert(figures.problems.end(), lagNotes.begin(), lagNotes.end());
  std::string text = report::FormatReport(figures, echo);
  std::ofstream(out + "/report.txt") << text;
  std::ofstream(out + "/report.json") << report::ReportJSON(figures, echo);
  std::printf("\n%s", text.c_str());
  std::printf("Files:\n");
  std::printf("  %s/conversation/conversation.wav  both sides mixed (listen to it)\n", out.c_str());
  std::printf("  %s/conversation/console.txt       the agent's console\n", out.c_str());
  std::printf("  %s/conversation/standin.log       the stand-ins' request log\n", out.c_str());
  std::printf("  %s/conversation/                  also microphone.wav, speaker.wav, scenario.txt, agent.err\n", out.c_str());
  if (!echo.empty()) std::printf("  %s/echo-*/                         the echo runs, with the same files\n", out.c_str());
  std::printf("  %s/report.txt, report.json\n", out.c_str());
  return 0;
}
