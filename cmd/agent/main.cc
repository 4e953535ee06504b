// The voice agent: listens through the default microphone, answers through the default speaker.
//
// Start-up reads the environment (and a .env file), builds the services, the orchestrator, the session and
// one conversation stream, then bridges the audio device to the stream and prints the stream's events until
// SIGINT or SIGTERM. With AGENT_AUDIO_INPUT / AGENT_AUDIO_OUTPUT set, WAV files stand in for the sound card.
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>

#include "cmd/agent/agent_services.h"
#include "cmd/agent/agent_settings.h"
#include "cmd/agent/console_out.h"
#include "cmd/agent/device_bridge.h"
#include "cmd/agent/event_console.h"
#include "cmd/agent/file_device.h"
#include "cmd/agent/managed_stream_port.h"
#include "cmd/agent/portaudio_device.h"
#include "pkg/orchestrator/managed_stream.h"
#include "pkg/orchestrator/orchestrator.h"
#include "pkg/orchestrator/session.h"
#include "pkg/orchestrator/vad.h"
#include "pkg/platform/dotenv.h"
#include "pkg/platform/http_client.h"

namespace {

platform::Result<std::unique_ptr<agent::AudioDevice>> openDevice() {
  auto files = agent::FileDeviceSettingsFromEnv(agent::ProcessGetenv);
  if (!files.ok()) return files.error();
  if (files->enabled) {
    auto dev = agent::FileDevice::Open(files->options);
    if (!dev.ok()) return dev.error();
    return std::unique_ptr<agent::AudioDevice>(std::move(dev).value());
  }
  auto dev = agent::PortAudioDevice::Open();
  if (!dev.ok()) return dev.error();
  return std::unique_ptr<agent::AudioDevice>(std::move(dev).value());
}

}  // namespace

int main() {
  // SIGINT and SIGTERM are taken by sigwait at the end of start-up. Blocking them here, before any thread
  // exists, makes every thread inherit the mask, so a signal can only end the agent through its shutdown.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  if (platform::LoadDotEnv(".env")) agent::LogMessage("Note: No .env file found, using system environment variables");

  auto settings = agent::ReadSettings(agent::ProcessGetenv);
  if (!settings.ok()) {
    agent::LogMessage(settings.error().Message());
    return 1;
  }
  const agent::AgentSettings& s = *settings;
  platform::DefaultHttpClient();  // the HTTP library's global set-up, before any other thread runs
  agent::AgentServices services = agent::BuildProviders(s);

  std::fputs(agent::StartupLines(s).c_str(), stdout);
  std::fflush(stdout);

  services.tts = agent::BuildSynthesis(s);
  auto vad = orchestrator::NewRMSVAD(s.config.BargeInVADThreshold, std::chrono::milliseconds(250));
  vad->SetMinConfirmed(2);
  auto orch = orchestrator::NewWithVAD(services.stt, services.llm, services.tts, vad, s.config);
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

  agent::ManagedStreamPort port(stream);
  agent::PlaybackState playback;
  agent::DeviceBridge bridge(port, playback, agent::PrintStatusLine);
  bridge.Start();

  std::unique_ptr<agent::AudioDevice> device;
  platform::Error deviceErr;
  if (auto opened = openDevice(); opened.ok()) {
    device = std::move(opened).value();
    deviceErr = device->Start(&bridge);
  } else {
    deviceErr = opened.error();
  }
  if (deviceErr) {
    device.reset();
    stream->Close();
    bridge.Stop();
    cancel();
    agent::LogMessage(deviceErr.Message());
    return 1;
  }

  agent::EventConsole console(port, playback);
  std::thread consoleTask([&console] { console.Run(); });

  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  std::printf("\nShutting down (signal=%s)...\n", sig == SIGINT ? "interrupt" : "terminated");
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
  return 0;
}
