#include "cmd/agent/portaudio_device.h"

#include <dlfcn.h>
#include <portaudio.h>

#include <cmath>
#include <string>

namespace agent {
namespace {

void alsaSilent(const char*, int, const char*, int, const char*, ...) {}
void jackSilent(const char*) {}

// The sound libraries PortAudio probes write their own diagnostics to stderr (ALSA's search for a card,
// JACK's attempts to reach its server): a dozen lines on a machine without a sound card. Their failures
// reach the agent as PortAudio's errors anyway, so their chatter is switched off. They are loaded with
// PortAudio; looking them up here needs no link of our own to either.
void quietSoundLibraries() {
  if (void* alsa = dlopen("libasound.so.2", RTLD_LAZY | RTLD_NOLOAD)) {
    using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
    using SetHandler = int (*)(Handler);
    if (auto set = reinterpret_cast<SetHandler>(dlsym(alsa, "snd_lib_error_set_handler"))) set(&alsaSilent);
    dlclose(alsa);
  }
  if (void* jack = dlopen("libjack.so.0", RTLD_LAZY | RTLD_NOLOAD)) {
    using SetFunction = void (*)(void (*)(const char*));
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
      if (auto set = reinterpret_cast<SetFunction>(dlsym(jack, name))) set(&jackSilent);
    }
    dlclose(jack);
  }
}

platform::Error paError(PaError err) { return platform::NewError(std::string("portaudio: ") + Pa_GetErrorText(err)); }

}  // namespace

platform::Result<std::unique_ptr<PortAudioDevice>> PortAudioDevice::Open() {
  std::unique_ptr<PortAudioDevice> dev(new PortAudioDevice());
  quietSoundLibraries();
  if (PaError err = Pa_Initialize(); err != paNoError) return paError(err);
  dev->initialised_ = true;
  PaStream* stream = nullptr;
  PaError err = Pa_OpenDefaultStream(
      &stream, kDeviceChannels, kDeviceChannels, paInt16, kDeviceSampleRate, kFramesPerPeriod,
      [](const void* in, void* out, unsigned long frames, const PaStreamCallbackTimeInfo* timeInfo,
         PaStreamCallbackFlags flags, void* user) {
        return PortAudioDevice::trampoline(in, out, frames, timeInfo, flags, user);
      },
      dev.get());
  if (err != paNoError) return paError(err);  // the destructor terminates PortAudio
  dev->stream_ = stream;
  return dev;
}

PortAudioDevice::~PortAudioDevice() {
  Stop();
  if (stream_ != nullptr) Pa_CloseStream(static_cast<PaStream*>(stream_));
  if (initialised_) Pa_Terminate();
}

int PortAudioDevice::trampoline(const void* input, void* output, unsigned long frames, const void*,
                                unsigned long, void* user) {
  auto* self = static_cast<PortAudioDevice*>(user);
  self->callback_->OnPeriod(static_cast<uint8_t*>(output), static_cast<const uint8_t*>(input),
                            static_cast<uint32_t>(frames));
  return paContinue;
}

platform::Error PortAudioDevice::Start(AudioCallback* callback) {
  callback_ = callback;
  if (PaError err = Pa_StartStream(static_cast<PaStream*>(stream_)); err != paNoError) return paError(err);
  started_ = true;
  return platform::Error();
}

int PortAudioDevice::EchoPathLatencyMs() const {
  const PaStreamInfo* info = Pa_GetStreamInfo(static_cast<PaStream*>(stream_));
  if (info == nullptr) return 0;
  return static_cast<int>(std::lround(1000 * (info->inputLatency + info->outputLatency)));
}

platform::Error PortAudioDevice::Stop() {
  if (!started_) return platform::Error();
  started_ = false;
  // Pa_StopStream waits until the callback has returned for the last time.
  if (PaError err = Pa_StopStream(static_cast<PaStream*>(stream_)); err != paNoError) return paError(err);
  return platform::Error();
}

}  // namespace agent
