// rehearsal: the agent's conversation rehearsed offline in simulated rooms, and measured.
//
//   build/rehearsal [--out DIR] [--bin DIR] [--short] [--aec off|webrtc|speex] [--compare]
//                   [--parts conversation,writing,echo,barge,phone] [--gain G] [--rt60 MS]
//                   [--echo-gains G,...] [--rt60s MS,...] [--barge-rooms G/MS,...] [--rooms G/MS,...]
//                   [--noise-dbfs N] [--distortion D] [--drift-ppm P] [--delay-ms MS]
//                   [--voices synthetic,recorded]
//
// Makes a user's speech with espeak-ng (and takes recorded people's, tests/support/recorded_speech.h),
// writes the matching scenario for the stand-in services, runs them
// and the real agent with the file device in a simulated room (echo with reverberation, loudspeaker
// distortion, background noise), stops both with SIGINT, and measures the recordings:
//  - the conversation: a question said with a hesitation, a barge-in during the agent's answer, a noise
//    word, a question that makes the model call get_time; it must stay in step with the stand-ins' script;
//  - the writing runs: the same conversation with stand-ins as slow as real services, its answers spoken
//    once the model has written them, while it writes them, and while it writes them with answers started
//    at the user's pauses (preemptive) with batch and with live transcription, the response gaps side by
//    side with the model's and the synthesis's parts and the preemptive starts thrown away per question;
//  - the echo runs: nobody talks while the agent speaks a paragraph, in each room of a matrix of echo gains
//    and reverberation times; every speech start is the agent's own voice (with --compare, each room once
//    with the canceller off and once with the one asked for);
//  - the barge-in runs: another voice talks over each of the agent's long answers, several times a run, once
//    espeak-ng's and once recorded people's (--voices), with a recorded "Gracias" the agent must let pass;
//  - the phone-line run: the voice server taking a call through Twilio's media stream over a simulated
//    telephone line (tools/report/phone_line.h).
// Prints the report and where everything is; writes it to DIR/report.txt, DIR/report.json and the timeline
// DIR/report.html. --short
// rehearses one question and one barge-in, without the room runs. --rooms sets the rooms of both the echo
// and the barge-in runs. --timing realistic makes the stand-ins of the conversation take the time real
// services take (the default, quick, answers within 50 ms).
//
// --draw DIR draws the timeline of one run already done, the rehearsal's or the voice agent's own on the
// file device: DIR holds speaker.wav (AGENT_AUDIO_OUTPUT), optionally microphone.wav (AGENT_AUDIO_INPUT),
// console-times.txt (each console line after its device time in seconds) and console.txt; the room's lanes
// are drawn when its gain is given (with the other room options, as the run had them). Writes
// DIR/report.html.
//
// Needs no keys, no network and no sound card: the stand-ins listen on 127.0.0.1.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tools/report/phone_line.h"
#include "tools/report/rehearsal_logs.h"
#include "tools/report/rehearsal_report.h"
#include "tools/report/rehearsal_run.h"
#include "tools/report/report_format.h"
#include "tools/report/room_replay.h"
#include "tools/report/timeline.h"
#include "tests/support/recorded_speech.h"
#include "tests/support/standin_services.h"

namespace {

using report::MsToSamples;
using report::PlannedUtterance;
using report::UtteranceKind;

// The user sounds unlike the agent, so both sides can be told apart in the mixed recording.
constexpr const char* kUserVoice = "es-419+f3";
constexpr const char* kAgentVoice = "es";  // what the stand-in synthesizes with for Spanish
// Recorded people who cut into the agent in the barge-in runs with recorded voices, a woman and a man in
// turn; each room starts two clips further on, so every clip meets several rooms.
const std::vector<std::string> kBargeClips = {"allison-mailbox", "librivox-0880", "allison-locked", "codec2-morig",
                                              "allison-enter",   "librivox-0930", "codec2-forig",   "codec2-bigdog"};
// A person's short thanks over the agent: noise to the agent, which carries on.
constexpr const char* kThanksClip = "allison-thanks";

struct Speech {
  std::vector<int16_t> pcm;
  double synthMs = 0;  // how long espeak-ng took: the stand-in takes about as long before its first audio
  double Ms() const { return pcm.size() * 1000.0 / report::kRate; }
};

// A user who hesitates mid-sentence: the parts spoken one by one, the quiet espeak-ng leaves at each seam cut
// away, and `pauseMs` of silence between them. Its transcript is scripted with the parts apart ("a | b"), so
// the stand-ins answer an upload of the first part alone with its words and keep the whole for the upload
// that holds it all (tests/support/standin_services.h).
platform::Result<Speech> speakHesitating(const std::vector<std::string>& parts, const char* voice, double pauseMs) {
  Speech out;
  for (size_t i = 0; i < parts.size(); i++) {
    auto t0 = std::chrono::steady_clock::now();
    auto pcm = standin::Speak(parts[i], voice);
    if (!pcm.ok()) return platform::WrapPrefix("espeak-ng: ", pcm.error());
    out.synthMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    auto loud = [](int16_t v) { return v > 300 || v < -300; };
    auto first = std::find_if(pcm->begin(), pcm->end(), loud);
    auto last = std::find_if(pcm->rbegin(), pcm->rend(), loud).base();
    if (first >= last) continue;
    if (i == 0) first = pcm->begin();
    if (i + 1 == parts.size()) last = pcm->end();
    if (i > 0) out.pcm.resize(out.pcm.size() + MsToSamples(pauseMs), 0);
    out.pcm.insert(out.pcm.end(), first, last);
  }
  return out;
}

// A person's recorded voice (tests/support/recorded_speech.h), at the rehearsal's rate.
platform::Result<Speech> recorded(const std::string& clip) {
  auto pcm = testaudio::RecordedSpeech(clip, report::kRate);
  if (!pcm.ok()) return pcm.error();
  Speech s;
  s.pcm = std::move(pcm).value();
  return s;
}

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

// With --timing realistic the conversation's stand-ins take the time real services publish (tests/support/standin_services.h):
// transcription 150 ms + 30 ms per second of audio, the model 350 ms to its first token and then 60 tokens of
// four characters a second, synthesis 150 ms to its first audio. Otherwise 50 ms each for transcription and
// model, the answer at once.
bool gRealistic = false;

// The stand-ins' time for a turn beyond the 50 + 50 ms of the quick timing: the agent waits for the model's
// whole answer before it speaks.
double slowerMs(double questionMs, const std::string& answer) {
  if (!gRealistic) return 0;
  const double chars = static_cast<double>(
      std::count_if(answer.begin(), answer.end(), [](char c) { return (c & 0xC0) != 0x80; }));
  return (150 + 30 * questionMs / 1000 - 50) + (350 + 1000 * chars / 4 / 60 - 50) + 150;
}

// When an answer to speech ending at `endMs` should start playing: the 400 ms the design fixes, the
// stand-ins' 50 ms for the transcription and 50 ms for the model, synthesis, pre-roll, and slack for a
// loaded machine; plus what slower stand-ins add (`slower`). Placement only needs to land inside the
// agent's replies, which last seconds.
double answerStartMs(double endMs, const Speech& reply, double slower = 0) {
  return endMs + 400 + 100 + reply.synthMs + 60 + 150 + slower;
}

struct Rehearsal {
  std::string scenario;
  Microphone mic;
  int replies = 0;
};

// The conversation's writing run with live transcription: the agent streams each utterance to Deepgram's
// stand-in while it is spoken.
bool gLiveTranscription = false;

// `realistic`: the stand-ins take the time real services take (the conversation's --timing realistic).
std::string scenarioHead(bool realistic = false) {
  if (realistic) {
    return std::string("# Written by the rehearsal: what the stand-ins answer, in order, as fast as real services.\n"
                       "timing: realistic\n") +
           (gLiveTranscription ? "transcription: deepgram-live\n" : "");
  }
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

// The first question's hesitation: longer than the detector's 250 ms hang-over, shorter than the 400 ms
// after which the turn is judged.
constexpr double kHesitationMs = 330;

platform::Result<Rehearsal> planConversation(bool shortForm) {
  struct Line {
    std::string text;
    const char* voice;
    bool hesitates = false;  // said in q1Parts, with a pause between them
  };
  const std::string greeting = shortForm ? "¡Hola! ¿Qué quieres saber?"
                                         : "¡Hola! Soy tu asistente de voz. ¿En qué te puedo ayudar hoy?";
  // The user hesitates in the first question, longer than the detector's hang-over and within the hold: one
  // utterance, and a pause at which a preemptive answer starts and is thrown away when the user goes on.
  const std::vector<std::string> q1Parts = {"¿Cuál es la capital", "de Francia?"};
  const std::string q1 = q1Parts[0] + " " + q1Parts[1];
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
  // The noise word is a person's short "Gracias": a real voice's thanks over the agent must not cut it off.
  const std::string noise = "Gracias";
  const std::string q4 = "¿Qué hora es?";
  const std::string a4 = timeAnswer();

  Rehearsal r;
  std::vector<Speech> s;
  for (const Line& l : std::vector<Line>{{greeting, kAgentVoice}, {q1, kUserVoice, true}, {a1, kAgentVoice},
                                         {q2, kUserVoice}, {a2, kAgentVoice}, {noise, nullptr},
                                         {q4, kUserVoice}}) {
    auto sp = !l.voice      ? recorded(kThanksClip)
              : l.hesitates ? speakHesitating(q1Parts, l.voice, kHesitationMs)
                            : speak(l.text, l.voice);
    if (!sp.ok()) return sp.error();
    s.push_back(std::move(sp).value());
  }
  const Speech &sGreeting = s[0], &sQ1 = s[1], &sA1 = s[2], &sQ2 = s[3], &sA2 = s[4], &sNoise = s[5], &sQ4 = s[6];

  // The agent greets first: 500 ms after start, the model's answer, synthesis; start-up may take a moment.
  double greetingStart = 500 + 50 + sGreeting.synthMs + 60 + 1000 + slowerMs(0, greeting);
  double end = r.mic.Put(greetingStart + sGreeting.Ms() + 1000, q1, UtteranceKind::kQuestion, sQ1);
  // The barge-in comes well into the answer, long before its end.
  end = r.mic.Put(answerStartMs(end, sA1, slowerMs(sQ1.Ms(), a1)) + std::min(1800.0, sA1.Ms() / 3), q2,
                  UtteranceKind::kQuestion, sQ2);
  r.scenario = scenarioHead(gRealistic) + "answer: ✓ " + greeting + "\ntranscript: " + q1Parts[0] + " | " +
               q1Parts[1] + "\nanswer: ✓ " + a1 +
               "\ntranscript: " + q2 + "\nanswer: ✓ " + a2 + "\n";
  r.replies = 3;
  if (shortForm) return r;

  // The noise word while the second answer plays: the agent pauses, then carries on with what is queued.
  double noiseAt = answerStartMs(end, sA2, slowerMs(sQ2.Ms(), a2)) + 1500;
  end = r.mic.Put(noiseAt, "(noise) " + noise, UtteranceKind::kNoise, sNoise);
  // What is left of the answer plays after the noise is dismissed; then the last question.
  end = r.mic.Put(end + 600 + std::max(0.0, sA2.Ms() - 1500) + 1500, q4, UtteranceKind::kQuestion, sQ4);
  r.mic.samples.resize(r.mic.samples.size() + MsToSamples(300), 0);
  r.scenario += "transcript: gracias\ntranscript: " + q4 +
                "\n# The model calls the tool with no text: the agent says a filler, then answers.\n"
                "answer: ✓ | tool get_time {}\nanswer: ✓ " + a4 + "\n";
  r.replies = 5;  // greeting, two answers, filler, time
  return r;
}

// A monologue for the echo runs, and a false turn's worth of answers. Some 20 s of speech: nine rooms of it
// fit in the few minutes `make demo` may take.
std::string echoScenario() {
  std::string s = scenarioHead() +
                  "# No one speaks: every speech start is the agent's own voice coming back. A transcription\n"
                  "# service may well hear words in it, so each one is transcribed as words (the worst case).\n"
                  "answer: ✓ Te cuento cómo funciona esta prueba. Yo hablo sin parar durante un buen rato, y el "
                  "micrófono me oye a través del altavoz de la sala. Nadie más habla. Si el sistema confunde mi "
                  "propia voz con la tuya, es un falso comienzo, y si me interrumpo por ello, una falsa "
                  "interrupción. Lo ideal es no oír nada de eso en todo este párrafo.\n";
  for (int i = 0; i < 8; i++) s += "transcript: sí, claro\nanswer: ✓ Vale, sigo.\n";
  return s;
}

// The barge-in runs: the agent gives long answers and the user cuts into each one with the next question,
// a few seconds in. The last answer is short, so the run ends soon after the last barge-in.
struct BargeInPlan {
  Rehearsal r;
  std::vector<report::Span> placed;
  std::vector<std::string> labels;
  std::vector<bool> noise;
};

// The first time from `wantMs` on (ms into `reply`) where the agent is audible from `beforeMs` before to
// `afterMs` after: a recorded question put there meets the agent talking, not a pause between its clauses,
// although where a reply starts playing is only known to some 300 ms. `wantMs` when there is none.
double amidAgentSpeech(const Speech& reply, double wantMs, double beforeMs = 400, double afterMs = 800) {
  for (const report::Span& run : report::AudibleRuns(reply.pcm)) {
    const double from = report::SamplesToMs(static_cast<double>(run.begin)) + beforeMs;
    const double to = report::SamplesToMs(static_cast<double>(run.end)) - afterMs;
    if (to >= std::max(from, wantMs)) return std::max(from, wantMs);
  }
  return wantMs;
}

// `recorded`: the user's questions are recorded people (kBargeClips from `rotation` on, the transcripts
// still the questions), and a recorded "Gracias" comes over the second answer, which the agent must take
// for noise and carry on; otherwise espeak-ng says the questions.
platform::Result<BargeInPlan> planBargeIns(bool recorded, size_t rotation) {
  const std::string greeting =
      "¡Hola! Soy tu asistente de voz. Hoy te puedo contar muchas cosas sobre las ciudades de Europa, sus "
      "museos, sus plazas y sus ríos, así que pregúntame lo que quieras, cuando quieras.";
  const std::vector<std::string> questions = {"¿Cuál es la capital de Francia?", "¿Y cuál es la capital de Italia?",
                                              "¿Y la capital de Alemania?", "¿Qué río pasa por Madrid?"};
  const std::vector<std::string> answers = {
      "La capital de Francia es París. Es una ciudad enorme, atravesada por el río Sena, con museos famosos como "
      "el Louvre, la torre Eiffel y barrios llenos de cafés. Si vas en primavera, los parques están preciosos.",
      "La capital de Italia es Roma, una ciudad con casi tres mil años de historia, el Coliseo, el Vaticano y "
      "plazas llenas de fuentes. En verano hace mucho calor, así que conviene pasear temprano.",
      "La capital de Alemania es Berlín, una ciudad grande y verde, con muchos lagos, museos en una isla del río "
      "Spree y restos del muro que la dividió durante casi treinta años.",
      "Por Madrid pasa el Manzanares."};
  // How far into each reply the user cuts in: past its first words, where a start-up that took longer than
  // planned still leaves the agent talking, and varied so the user does not always meet the same sound.
  const std::vector<double> into = {2500, 1800, 2600, 2200};

  auto g = speak(greeting, kAgentVoice);
  if (!g.ok()) return g.error();
  BargeInPlan p;
  p.r.scenario = scenarioHead() + "answer: ✓ " + greeting + "\n";
  double replyStart = 500 + 50 + g->synthMs + 60 + 1000;  // as the conversation's greeting
  Speech reply = *g;  // what the agent says when the next question comes
  for (size_t i = 0; i < questions.size(); i++) {
    const std::string clip = kBargeClips[(rotation + i) % kBargeClips.size()];
    auto q = recorded ? ::recorded(clip) : speak(questions[i], kUserVoice);
    if (!q.ok()) return q.error();
    auto a = speak(answers[i], kAgentVoice);
    if (!a.ok()) return a.error();
    double at = replyStart + (recorded ? amidAgentSpeech(reply, into[i]) : into[i]);
    if (recorded && i == 2) {
      // The thanks early in the answer; the question once the agent has judged it and carried on (it holds
      // its audio meanwhile, so what is left of the reply starts later by as much).
      auto thanks = ::recorded(kThanksClip);
      if (!thanks.ok()) return thanks.error();
      const double thanksAt = amidAgentSpeech(reply, 1200, 400, thanks->Ms() + 400);
      const double thanksEnd =
          p.r.mic.Put(replyStart + thanksAt, std::string("(noise) ") + kThanksClip, UtteranceKind::kNoise, *thanks);
      p.r.scenario += "transcript: gracias\n";
      // The agent pauses from the thanks' start to its judgement: the hang-over, the hold, the transcription.
      const double pausedMs = thanksEnd - (replyStart + thanksAt) + 500;
      at = replyStart + pausedMs + amidAgentSpeech(reply, std::max(into[i], thanksAt + 1500));
    }
    const std::string label = recorded ? clip + " (" + testaudio::FindRecordedClip(clip)->speaker + ")" : questions[i];
    const double end = p.r.mic.Put(at, label, UtteranceKind::kQuestion, *q);
    p.r.scenario += "transcript: " + questions[i] + "\nanswer: ✓ " + answers[i] + "\n";
    replyStart = answerStartMs(end, *a);
    reply = std::move(*a);
  }
  // A split barge-in makes an extra turn: spare lines keep the stand-ins answering instead of failing.
  p.r.scenario += "# Spares, for an utterance heard as two.\n";
  for (int i = 0; i < 4; i++) p.r.scenario += "transcript: perdona\nanswer: ✓ Vale.\n";
  p.r.mic.samples.resize(p.r.mic.samples.size() + MsToSamples(300), 0);
  p.r.replies = 1 + static_cast<int>(questions.size());
  for (const PlannedUtterance& u : p.r.mic.plan) {
    p.placed.push_back(u.placed);
    p.labels.push_back(u.label);
    p.noise.push_back(u.kind == UtteranceKind::kNoise);
  }
  return p;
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

std::vector<double> numberList(const std::string& text) {
  std::vector<double> out;
  std::stringstream list(text);
  for (std::string v; std::getline(list, v, ',');) {
    if (!v.empty()) out.push_back(std::atof(v.c_str()));
  }
  return out;
}

// "0.6/300,1/600": rooms by echo gain and RT60. Nullopt when an item is not of that form.
std::optional<std::vector<std::pair<double, double>>> roomList(const std::string& text) {
  std::vector<std::pair<double, double>> out;
  std::stringstream list(text);
  for (std::string v; std::getline(list, v, ',');) {
    if (v.empty()) continue;
    size_t slash = v.find('/');
    if (slash == std::string::npos) return std::nullopt;
    out.push_back({std::atof(v.substr(0, slash).c_str()), std::atof(v.substr(slash + 1).c_str())});
  }
  return out;
}

constexpr const char* kUsage =
    "usage: rehearsal [--out DIR] [--bin DIR] [--short] [--aec off|webrtc|speex] [--compare]\n"
    "                 [--parts conversation,writing,echo,barge,phone] [--gain G] [--rt60 MS]\n"
    "                 [--echo-gains G,...] [--rt60s MS,...] [--barge-rooms G/MS,...] [--rooms G/MS,...]\n"
    "                 [--noise-dbfs N] [--distortion D] [--drift-ppm P] [--delay-ms MS]\n"
    "                 [--timing quick|realistic] [--voices synthetic,recorded]\n"
    "       rehearsal --draw DIR [--gain G --rt60 MS ...] [--aec off|webrtc|speex]\n";

// How long the rehearsal has been running, for the progress lines: `make demo` promises a bound.
std::string elapsed(std::chrono::steady_clock::time_point since) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f s", std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count());
  return buf;
}

}  // namespace

// --draw: the timeline of a run directory.
int drawRun(const std::string& dir, const std::optional<report::Room>& room, const std::string& aec) {
  auto speaker = report::ReadWav(dir + "/speaker.wav");
  if (!speaker.ok()) return fail(speaker.error().Message());
  report::TimelineRun run;
  run.id = std::filesystem::path(dir).filename().string();
  run.title = "Run in " + dir;
  run.speaker = std::move(*speaker);
  if (std::filesystem::exists(dir + "/microphone.wav")) {
    auto mic = report::ReadWav(dir + "/microphone.wav");
    if (!mic.ok()) return fail(mic.error().Message());
    run.microphone = std::move(*mic);
    for (const report::Span& s : report::SpeechSegments(run.microphone)) run.utterances.push_back({s, "speech"});
  }
  run.console = report::ParseTimedConsole(report::ReadFileText(dir + "/console-times.txt"));
  if (room) {
    const report::CancellerReport said =
        report::ReadCanceller(report::ReadFileText(dir + "/console.txt") + "\n" + report::ReadFileText(dir + "/agent.err"));
    const std::string mode = aec.empty() ? said.mode : aec;
    auto replay = report::ReplayMicrophone(*room, run.microphone, run.speaker, mode);
    if (!replay.ok()) return fail(replay.error().Message());
    run.echo = std::move(replay->echo);
    run.heard = std::move(replay->heard);
    run.heardCancelled = replay->cancelled;
    run.title += ": " + room->Describe() + ", canceller " + report::CancellerName(aec, said);
  }
  const std::string page = dir + "/report.html";
  std::ofstream(page) << report::TimelineHTML({run}, "");
  std::printf("%s\n", page.c_str());
  return 0;
}

int main(int argc, char** argv) {
  const auto began = std::chrono::steady_clock::now();
  std::string out = "demo-out", bin = selfDir(), aec;
  bool shortForm = false, compare = false;
  bool doConversation = true, doEcho = true, doBarge = true, doWriting = true, doPhone = true;
  // Every room is a laptop in a small room: the speaker heard at the given gain through reverberation, its
  // soft clipping, and background noise. The conversation's gain is where a person at a laptop would be.
  report::Room base;
  base.noiseDbfs = -60;
  base.distortion = 0.1;
  double gain = 0.6, rt60 = 300;
  std::vector<double> echoGains = {0.3, 0.6, 1.0}, rt60s = {0, 300, 600};
  // The barge-in runs in the middle reverberation; the longest tail is the echo runs' to show.
  std::vector<std::pair<double, double>> bargeRooms = {{0.3, 300}, {0.6, 300}, {1.0, 300}};
  std::optional<std::vector<std::pair<double, double>>> rooms;
  std::string drawDir;
  bool gainGiven = false;
  // The voice families of the barge-in runs: espeak-ng's and recorded people's.
  bool bargeSynthetic = true, bargeRecorded = true;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--out") {
      out = value();
    } else if (a == "--bin") {
      bin = value();
    } else if (a == "--short") {
      shortForm = true;
    } else if (a == "--aec") {
      aec = value();
      if (aec != "off" && aec != "webrtc" && aec != "speex") return fail("--aec must be off, webrtc or speex");
    } else if (a == "--compare") {
      compare = true;
    } else if (a == "--parts") {
      const std::string parts = "," + value() + ",";
      doConversation = parts.find(",conversation,") != std::string::npos;
      doEcho = parts.find(",echo,") != std::string::npos;
      doBarge = parts.find(",barge,") != std::string::npos;
      doWriting = parts.find(",writing,") != std::string::npos;
      doPhone = parts.find(",phone,") != std::string::npos;
    } else if (a == "--gain") {
      gain = std::atof(value().c_str());
      gainGiven = true;
    } else if (a == "--timing") {
      const std::string t = value();
      if (t != "realistic" && t != "quick") return fail("--timing must be quick or realistic");
      gRealistic = t == "realistic";
    } else if (a == "--draw") {
      drawDir = value();
      if (drawDir.empty()) return fail("--draw needs a run's directory");
    } else if (a == "--rt60") {
      rt60 = std::atof(value().c_str());
    } else if (a == "--echo-gains") {
      echoGains = numberList(value());
    } else if (a == "--rt60s") {
      rt60s = numberList(value());
    } else if (a == "--barge-rooms" || a == "--rooms") {
      auto list = roomList(value());
      if (!list) return fail(a + " wants rooms as GAIN/RT60_MS, separated by commas");
      if (a == "--rooms") {
        rooms = *list;
      } else {
        bargeRooms = *list;
      }
    } else if (a == "--voices") {
      const std::string v = "," + value() + ",";
      bargeSynthetic = v.find(",synthetic,") != std::string::npos;
      bargeRecorded = v.find(",recorded,") != std::string::npos;
      if (!bargeSynthetic && !bargeRecorded) return fail("--voices wants synthetic, recorded or both");
    } else if (a == "--noise-dbfs") {
      base.noiseDbfs = std::atof(value().c_str());
    } else if (a == "--distortion") {
      base.distortion = std::atof(value().c_str());
    } else if (a == "--drift-ppm") {
      base.driftPpm = std::atof(value().c_str());
    } else if (a == "--delay-ms") {
      base.delayMs = std::atof(value().c_str());
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (shortForm) doEcho = doBarge = doWriting = doPhone = false;
  if (out.empty() || bin.empty()) return fail("--out and --bin need a directory");
  // The programs run in their own directories under `out`: every path handed to them must be absolute.
  out = std::filesystem::absolute(out).lexically_normal().string();
  bin = std::filesystem::absolute(bin).lexically_normal().string();

  auto room = [&base](double g, double r) {
    report::Room x = base;
    x.echoGain = g;
    x.rt60Ms = r;
    return x;
  };
  if (!drawDir.empty()) return drawRun(drawDir, gainGiven ? std::optional(room(gain, rt60)) : std::nullopt, aec);
  std::vector<report::Room> echoRooms, bargeInRooms;
  if (rooms) {
    for (const auto& [g, r] : *rooms) echoRooms.push_back(room(g, r));
    bargeInRooms = echoRooms;
  } else {
    for (double g : echoGains) {
      for (double r : rt60s) echoRooms.push_back(room(g, r));
    }
    for (const auto& [g, r] : bargeRooms) bargeInRooms.push_back(room(g, r));
  }

  report::Report rep;
  std::vector<report::TimelineRun> pictures;  // for report.html, in the order run
  // Adds the microphone's lanes to a run's picture: what the room added and what the stream heard.
  auto withRoom = [](report::TimelineRun run, const report::Room& r, const report::CancellerReport& said) {
    auto replay = report::ReplayMicrophone(r, run.microphone, run.speaker, said.mode);
    if (replay.ok()) {
      run.echo = std::move(replay->echo);
      run.heard = std::move(replay->heard);
      run.heardCancelled = replay->cancelled;
    }
    return run;
  };
  auto noteLag = [&rep](const std::string& run, const report::RunResult& r) {
    // The speaker file is written in stdio blocks of some 20 ms; more than that is the device falling behind.
    if (r.worstDeviceLagMs > 100) {
      char buf[200];
      std::snprintf(buf, sizeof buf, "%s: the file device fell behind the clock by up to %.0f ms (a busy machine); "
                    "times in that run are off by as much", run.c_str(), r.worstDeviceLagMs);
      rep.notes.push_back(buf);
    }
  };
  auto canceller = [](const report::RunResult& r) { return report::ReadCanceller(r.console + "\n" + r.agentErr); };

  // The conversation in the conversation's room, its run left in `dir`; `env`: more of the agent's settings.
  struct ConversationRun {
    report::RunResult run;
    report::ConversationInput in;
  };
  auto rehearseConversation = [&](const std::string& dir,
                                  const std::vector<std::string>& env) -> platform::Result<ConversationRun> {
    auto plan = planConversation(shortForm);
    if (!plan.ok()) return plan.error();
    report::RunSetup setup;
    setup.binDir = bin;
    setup.dir = dir;
    setup.scenario = plan->scenario;
    setup.microphone = plan->mic.samples;
    setup.room = rep.conversationRoom;
    setup.aec = aec;
    setup.env = env;
    setup.expectedReplies = plan->replies;
    setup.minSeconds = static_cast<double>(setup.microphone.size()) / report::kRate;
    setup.timeoutSeconds = setup.minSeconds + 60;
    // An echo the agent takes for speech pauses it for half a second or more before it resumes.
    setup.quietSeconds = 3;
    auto run = report::Rehearse(setup);
    if (!run.ok()) return run.error();
    if (run->timedOut) std::printf("(the agent had not finished after %.0f s; stopped anyway)\n", run->seconds);
    ConversationRun out{std::move(*run), {}};
    out.in.microphone = plan->mic.samples;
    out.in.speaker = out.run.speaker;
    out.in.plan = plan->mic.plan;
    out.in.console = out.run.console;
    out.in.timedConsole = out.run.timedConsole;
    out.in.standinLog = out.run.standinLog;
    // The agent starts answers at the user's pauses unless told not to, after its default pause.
    if (std::find(env.begin(), env.end(), "AGENT_PREEMPTIVE=0") == env.end()) out.in.preemptivePauseMs = 150;
    return out;
  };

  rep.conversationRoom = room(gain, rt60);
  if (doConversation) {
    rep.conversationAec = aec;
    std::printf("Rehearsing a conversation (%s)...\n", rep.conversationRoom.Describe().c_str());
    std::fflush(stdout);
    auto conv = rehearseConversation(out + "/conversation", {});
    if (!conv.ok()) return fail(conv.error().Message());
    const report::ConversationInput& in = conv->in;
    rep.conversation = report::MeasureConversation(in);
    rep.conversationCanceller = canceller(conv->run);
    pictures.push_back(withRoom(report::ConversationTimeline(
                                    "conversation",
                                    "Conversation: " + rep.conversationRoom.Describe() + ", canceller " +
                                        report::CancellerName(aec, rep.conversationCanceller),
                                    in, *rep.conversation),
                                rep.conversationRoom, rep.conversationCanceller));
    noteLag("conversation", conv->run);
  }

  // The same conversation with stand-ins as slow as real services, its answers spoken once written and
  // then while written: what speaking while the model writes saves.
  if (doWriting) {
    const bool quick = !gRealistic;
    gRealistic = true;
    report::Report::WritingComparison w;
    // Once written, while written, and while written with answers started at the user's pauses, with batch
    // and then with live transcription.
    for (const int way : {0, 1, 2, 3}) {
      const char* names[] = {"writing-once", "writing-while", "writing-preemptive", "writing-preemptive-live"};
      const char* ways[] = {"once written", "while written", "while written, started at pauses",
                            "while written, started at pauses, transcribed live"};
      gLiveTranscription = way == 3;
      std::printf("Rehearsing the conversation with real services' timing, answers spoken %s... (%s so far)\n",
                  ways[way], elapsed(began).c_str());
      std::fflush(stdout);
      auto conv = rehearseConversation(out + "/" + names[way],
                                       {std::string("AGENT_SPEAK_WHILE_WRITING=") + (way > 0 ? "1" : "0"),
                                        std::string("AGENT_PREEMPTIVE=") + (way >= 2 ? "1" : "0")});
      if (!conv.ok()) return fail(conv.error().Message());
      conv->in.liveTranscription = way == 3;
      auto figures = report::MeasureConversation(conv->in);
      if (way == 0) w.once = std::move(figures);
      if (way == 1) w.whileWriting = std::move(figures);
      if (way == 2) w.preemptive = std::move(figures);
      if (way == 3) w.preemptiveLive = std::move(figures);
      noteLag(names[way], conv->run);
    }
    gLiveTranscription = false;
    rep.writing = std::move(w);
    gRealistic = !quick;
  }

  // With --compare, each room is measured without the canceller first, then with the one asked for.
  std::vector<std::string> echoAecs = {aec};
  if (compare) echoAecs = {"off", aec.empty() || aec == "off" ? std::string() : aec};
  if (doEcho) {
    for (const report::Room& r : echoRooms) {
      for (const std::string& mode : echoAecs) {
        const std::string name = "echo-" + r.DirName() + (mode.empty() ? "" : "-" + mode);
        std::printf("Rehearsing the agent alone, %s, canceller %s... (%s so far)\n", r.Describe().c_str(),
                    mode.empty() ? "default" : mode.c_str(), elapsed(began).c_str());
        std::fflush(stdout);
        report::RunSetup e;
        e.binDir = bin;
        e.dir = out + "/" + name;
        e.scenario = echoScenario();
        e.room = r;
        e.aec = mode;
        e.expectedReplies = 1;
        // A false start pauses the agent until the stream lets it resume; only a longer silence means it is done.
        e.quietSeconds = 5;
        e.timeoutSeconds = 90;
        auto run = report::Rehearse(e);
        if (!run.ok()) return fail(run.error().Message());
        report::EchoFigures f = report::MeasureEcho(r, run->speaker, run->console, run->timedConsole);
        f.aec = mode;
        f.canceller = canceller(*run);
        pictures.push_back(withRoom(
            report::EchoTimeline(name,
                                 "Echo, nobody talking: " + r.Describe() + ", canceller " +
                                     report::CancellerName(mode, f.canceller),
                                 run->speaker, run->timedConsole),
            r, f.canceller));
        rep.echo.push_back(std::move(f));
        noteLag(name, *run);
      }
    }
  }

  std::vector<bool> bargeFamilies;  // recorded or not
  if (bargeSynthetic) bargeFamilies.push_back(false);
  if (bargeRecorded) bargeFamilies.push_back(true);
  for (const bool rec : doBarge ? bargeFamilies : std::vector<bool>{}) {
    for (size_t ri = 0; ri < bargeInRooms.size(); ri++) {
      const report::Room& r = bargeInRooms[ri];
      auto plan = planBargeIns(rec, 2 * ri);
      if (!plan.ok()) return fail(plan.error().Message());
      const std::string name = std::string("barge-") + (rec ? "recorded-" : "") + r.DirName() + (aec.empty() ? "" : "-" + aec);
      std::printf("Rehearsing barge-ins, %s voices, %s... (%s so far)\n", rec ? "recorded" : "synthetic",
                  r.Describe().c_str(), elapsed(began).c_str());
      std::fflush(stdout);
      report::RunSetup b;
      b.binDir = bin;
      b.dir = out + "/" + name;
      b.scenario = plan->r.scenario;
      b.microphone = plan->r.mic.samples;
      b.room = r;
      b.aec = aec;
      b.expectedReplies = plan->r.replies;
      b.minSeconds = static_cast<double>(b.microphone.size()) / report::kRate;
      // A barge-in that was missed leaves the agent a reply short; it is not worth waiting a minute for.
      b.timeoutSeconds = b.minSeconds + 25;
      b.quietSeconds = 2;
      auto run = report::Rehearse(b);
      if (!run.ok()) return fail(run.error().Message());
      report::BargeInInput in;
      in.microphone = plan->r.mic.samples;
      in.speaker = run->speaker;
      in.placed = plan->placed;
      in.labels = plan->labels;
      in.noise = plan->noise;
      in.console = run->timedConsole;
      report::BargeInFigures f = report::MeasureBargeIns(in);
      f.voice = rec ? "recorded" : "synthetic";
      f.room = r;
      f.aec = aec;
      f.canceller = canceller(*run);
      pictures.push_back(withRoom(
          report::BargeInTimeline(name, "Barge-ins: " + r.Describe() + ", canceller " + report::CancellerName(aec, f.canceller),
                                  in, f),
          r, f.canceller));
      rep.bargeIns.push_back(std::move(f));
      noteLag(name, *run);
    }
  }

  std::string text = report::FormatReport(rep);
  if (doPhone) {
    std::printf("Rehearsing a phone call... (%s so far)\n", elapsed(began).c_str());
    report::PhoneLineSetup phone;
    phone.binDir = bin;
    phone.dir = out + "/phone";
    // The caller's voice, at the line's rate.
    for (auto [text, into] : {std::pair{"what time is it", &phone.ask1}, std::pair{"tell me a story", &phone.ask2},
                              std::pair{"stop please", &phone.barge}}) {
      auto pcm = standin::Speak(text, "en+f3", 8000);
      if (pcm.ok()) *into = std::move(pcm).value();
    }
    auto line = report::RehearsePhoneLine(phone);
    text += "\n" + (line.ok() ? report::FormatPhoneLine(*line) : "Phone line: not measured: " + line.error().Message() + "\n");
  }
  std::ofstream(out + "/report.txt") << text;
  std::ofstream(out + "/report.json") << report::ReportJSON(rep);
  std::ofstream(out + "/report.html") << report::TimelineHTML(pictures, text);
  std::printf("\n%s", text.c_str());
  std::printf("Files (the rehearsal took %s):\n", elapsed(began).c_str());
  if (doConversation) {
    std::printf("  %s/conversation/conversation.wav  both sides mixed (listen to it)\n", out.c_str());
    std::printf("  %s/conversation/console.txt       the agent's console\n", out.c_str());
    std::printf("  %s/conversation/standin.log       the stand-ins' request log\n", out.c_str());
    std::printf("  %s/conversation/                  also microphone.wav, speaker.wav, console-times.txt, scenario.txt, agent.err\n",
                out.c_str());
  }
  if (!rep.echo.empty()) std::printf("  %s/echo-*/                         the echo runs, with the same files\n", out.c_str());
  if (!rep.bargeIns.empty()) std::printf("  %s/barge-*/                        the barge-in runs, with the same files\n", out.c_str());
  std::printf("  %s/report.txt, report.json\n", out.c_str());
  std::printf("  %s/report.html                    the timeline of every run (open it in a browser)\n", out.c_str());
  return 0;
}
