// The voice agent: listens through the default microphone, answers through the default speaker.
//
// Start-up reads the environment (and a .env file), builds the services, the orchestrator, the session and
// one conversation stream, then bridges the audio device to the stream and prints the stream's events until
// SIGINT or SIGTERM. With AGENT_AUDIO_INPUT / AGENT_AUDIO_OUTPUT set, WAV files stand in for the sound card.
// `agent --check-services` instead makes one small request to each service that has a key and exits.
#include <cstdio>
#include <ctime>
#include <cstring>
#include <memory>
#include <thread>

#include "cmd/agent/check_services.h"
#include "cmd/agent/device_bridge.h"
#include "cmd/agent/event_console.h"
#include "cmd/agent/file_device.h"
#include "cmd/agent/managed_stream_port.h"
#include "cmd/agent/portaudio_device.h"
#include "pkg/app/agent_services.h"
#include "pkg/app/agent_settings.h"
#include "pkg/app/console_out.h"
#include "pkg/app/startup.h"
#include "pkg/orchestrator/managed_stream.h"
#include "pkg/orchestrator/orchestrator.h"
#include "pkg/orchestrator/session.h"
#include "pkg/orchestrator/vad.h"
#include "pkg/platform/http_client.h"

namespace {

struct OpenedDevice {
  std::unique_ptr<agent::AudioDevice> device;
  int echoDelayMs = 0;  // where the echo canceller starts looking for the speaker in the microphone
};

platform::Result<OpenedDevice> openDevice() {
  auto files = agent::FileDeviceSettingsFromEnv(agent::ProcessGetenv);
  if (!files.ok()) return files.error();
  if (files->enabled) {
    auto dev = agent::FileDevice::Open(files->options);
    if (!dev.ok()) return dev.error();
    return OpenedDevice{std::move(dev).value(), files->options.echoDelayMs};
  }
  auto dev = agent::PortAudioDevice::Open();
  if (!dev.ok()) {
    return platform::NewError(dev.error().Message() +
                              "\nNo sound device could be opened. Without one, set AGENT_AUDIO_INPUT and "
                              "AGENT_AUDIO_OUTPUT to WAV files (docs/agent.md), or try `make demo`.");
  }
  const int latency = (*dev)->EchoPathLatencyMs();
  return OpenedDevice{std::move(dev).value(), latency};
}

// The canceller the settings ask for, or null. Says on the console which is in use.
std::unique_ptr<audio::EchoCanceller> openCanceller(const std::string& choice, int echoDelayMs) {
  if (choice == "off") {
    std::printf("Echo cancellation: off\n");
    return nullptr;
  }
  audio::EchoCancellerOptions o;
  o.sampleRate = agent::kDeviceSampleRate;
  o.initialDelayMs = echoDelayMs;
  o.engine = choice == "speex" ? audio::AecEngine::Speex : audio::AecEngine::WebRtc;
  auto aec = audio::EchoCanceller::Create(o);
  if (!aec.ok()) {
    agent::LogMessage("Echo cancellation unavailable, continuing without it: " + aec.error().Message());
    std::printf("Echo cancellation: off\n");
    return nullptr;
  }
  std::printf("Echo cancellation: %s (initial delay %d ms)\n", (*aec)->Name(), echoDelayMs);
  return std::move(aec).value();
}

// The canceller's health at the end of a run: how much echo it removed and the delay it found.
std::string cancellerSummary(const audio::EchoCanceller& aec, uint64_t refused) {
  const audio::EchoCancellerStats st = aec.Stats();
  char erle[32] = "unknown", delay[32] = "unknown";
  if (st.erleKnown) std::snprintf(erle, sizeof erle, "%.1f dB", st.erleDb);
  if (st.delayKnown) std::snprintf(delay, sizeof delay, "%d ms", st.delayMs);
  std::string line = std::string("Echo cancellation (") + aec.Name() + "): ERLE " + erle + ", echo delay " + delay;
  if (refused > 0) line += ", " + std::to_string(refused) + " frames refused";
  return line;
}

// --check-services: the settings as the agent reads them, but no key required (a service without one is
// skipped). Exits 1 when a check failed, 2 when the settings are refused.
int checkServices() {
  auto settings = agent::ReadSettingsWithoutKeys(agent::ProcessGetenv);
  if (!settings.ok()) {
    agent::LogMessage(settings.error().Message());
    return 2;
  }
  platform::DefaultHttpClient();  // the HTTP library's global set-up, before any other thread runs
  const agent::CheckCounts counts = agent::CheckServices(*settings, [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  });
  if (counts.checked == 0) {
    std::printf("Nothing checked: no service has a key (see .env.example).\n");
  } else {
    std::printf("%d of %d checked services answered.\n", counts.checked - counts.failed, counts.checked);
  }
  return counts.failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool check = argc == 2 && std::strcmp(argv[1], "--check-services") == 0;
  if (argc > 1 && !check) {
    agent::LogMessage("usage: agent [--check-services]");
    return 2;
  }
  // Read while Ctrl-C still ends the process the ordinary way.
  agent::LoadDotEnvOrSay(/*noteMissing=*/true);
  if (check) return checkServices();

  // SIGINT and SIGTERM are taken at the end of start-up; blocked here, before any thread exists.
  const sigset_t signals = agent::BlockStopSignals();

  auto settings = agent::ReadSettings(agent::ProcessGetenv);
  if (!settings.ok()) {
    agent::LogMessage(settings.error().Message());
    if (settings.error().Message().find("_API_KEY must be set") != std::string::npos) {
      agent::LogMessage("Keys go in the environment or a .env file here: copy .env.example to .env and fill it in "
                        "(`make demo` needs none).");
    }
    return 1;
  }
  const agent::AgentSettings& s = *settings;
  platform::DefaultHttpClient();  // the HTTP library's global set-up, before any other thread runs
  agent::AgentServices services =
      agent::BuildProviders(s, [](const std::string& problem) { agent::PrintStatusLine("[DEBUG] " + problem); });

  std::fputs(agent::StartupLines(s).c_str(), stdout);
  std::fflush(stdout);

  services.tts = agent::BuildSynthesis(s);
  auto vad = orchestrator::NewRMSVAD(s.config.BargeInVADThreshold, std::chrono::milliseconds(250));
  vad->SetMinConfirmed(2);
  auto orch = orchestrator::NewWithVAD(services.stt, services.llm, services.tts, vad, s.config,
                                       std::make_shared<agent::ConsoleDebugLines>());
  orch->RegisterTool("get_time", [](const std::string&) -> platform::Result<std::string> {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return agent::GetTimeAnswer(local);
  });
  auto session = orch->NewSessionWithDefaults("user_123");
  session->SetTools({agent::GetTimeTool()});
  orch->SetSystemPrompt(*session, agent::SystemPrompt(s.config.Language.str()));

  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  auto stream = orch->NewManagedStream(ctx, session);
  stream->SetEchoSampleRates(agent::kDeviceSampleRate, agent::kDeviceSampleRate);

  auto opened = openDevice();
  if (!opened.ok()) {
    stream->Close();
    cancel();
    agent::LogMessage(opened.error().Message());
    return 1;
  }
  std::unique_ptr<agent::AudioDevice> device = std::move(opened->device);
  auto canceller = openCanceller(s.aec, opened->echoDelayMs);
  std::fflush(stdout);
  // Until the canceller has found the echo itself, the echo check looks where the device says it is: the
  // first words of the first reply come before any canceller has adapted.
  if (opened->echoDelayMs > 0) {
    const int latency = canceller ? canceller->Stats().latencyMs : 0;
    stream->SetEchoPathDelay(std::chrono::milliseconds(opened->echoDelayMs + latency));
  }

  agent::ManagedStreamPort port(stream);
  agent::PlaybackState playback;
  agent::DeviceBridge bridge(port, playback, agent::PrintStatusLine, std::move(canceller));
  bridge.Start();

  if (platform::Error deviceErr = device->Start(&bridge)) {
    device.reset();
    stream->Close();
    bridge.Stop();
    cancel();
    agent::LogMessage(deviceErr.Message());
    return 1;
  }

  agent::EventConsoleOptions consoleOptions;
  consoleOptions.saveUserAudio = s.saveUserAudio;
  agent::EventConsole console(port, playback, consoleOptions);
  std::thread consoleTask([&console] { console.Run(); });

  const int sig = agent::WaitForStopSignal(signals);
  std::printf("\nShutting down (signal=%s)...\n", agent::StopSignalName(sig));
  std::fflush(stdout);

  if (auto err = device->Stop()) agent::LogMessage(err.Message());
  stream->Close();       // closes the event queue: the console ends after the events still queued
  bridge.Stop();         // the capture and played-audio tasks
  consoleTask.join();
  device.reset();
  stream->Close();
  cancel();
  if (uint64_t c = bridge.DroppedCaptured(), p = bridge.DroppedPlayed(); c > 0 || p > 0) {
    agent::LogMessage("audio: dropped " + std::to_string(c) + " captured and " + std::to_string(p) +
                      " played periods (queue full)");
  }
  if (const audio::EchoCanceller* aec = bridge.Canceller()) {
    std::printf("%s\n", cancellerSummary(*aec, bridge.CancellerErrors()).c_str());
    std::fflush(stdout);
  }
  return 0;
}
