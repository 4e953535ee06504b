#include "tools/report/room.h"

#include <cstdio>

namespace report {
namespace {

std::string shortest(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

}  // namespace

std::string GainText(double gain) {
  std::string s = shortest(gain);
  return s.find_first_of(".e") == std::string::npos ? s + ".0" : s;
}

std::string Room::Describe() const {
  std::string s = "gain " + GainText(echoGain);
  if (delayMs) s += ", delay " + shortest(*delayMs) + " ms";
  if (rt60Ms) s += ", RT60 " + shortest(*rt60Ms) + " ms";
  if (noiseDbfs) s += ", noise " + shortest(*noiseDbfs) + " dBFS";
  if (distortion) s += ", distortion " + shortest(*distortion);
  if (driftPpm) s += ", drift " + shortest(*driftPpm) + " ppm";
  return s;
}

std::string Room::DirName() const {
  std::string s = "g" + GainText(echoGain);
  if (rt60Ms) s += "-rt" + shortest(*rt60Ms);
  return s;
}

std::vector<std::string> RoomEnvironment(const Room& room, const std::string& aec) {
  std::vector<std::string> env = {"AGENT_AUDIO_ECHO_GAIN=" + shortest(room.echoGain)};
  auto add = [&env](const char* name, const std::optional<double>& v) {
    if (v) env.push_back(std::string(name) + "=" + shortest(*v));
  };
  add("AGENT_AUDIO_ECHO_DELAY_MS", room.delayMs);
  add("AGENT_AUDIO_ECHO_RT60_MS", room.rt60Ms);
  add("AGENT_AUDIO_NOISE_DBFS", room.noiseDbfs);
  add("AGENT_AUDIO_ECHO_DISTORTION", room.distortion);
  add("AGENT_AUDIO_DRIFT_PPM", room.driftPpm);
  if (!aec.empty()) env.push_back("AGENT_AEC=" + aec);
  return env;
}

}  // namespace report
