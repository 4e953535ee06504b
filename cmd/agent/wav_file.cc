#include "cmd/agent/wav_file.h"

#include <cerrno>
#include <cstring>

#include "pkg/platform/file_read.h"

namespace agent {
namespace {

uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; i++) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

}  // namespace

std::vector<uint8_t> WavHeader(int sampleRate, int channels, uint32_t dataBytes) {
  std::vector<uint8_t> h;
  h.reserve(44);
  h.insert(h.end(), {'R', 'I', 'F', 'F'});
  put32(h, 36 + dataBytes);
  h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put32(h, 16);
  put16(h, 1);
  put16(h, static_cast<uint16_t>(channels));
  put32(h, static_cast<uint32_t>(sampleRate));
  put32(h, static_cast<uint32_t>(sampleRate * channels * 2));
  put16(h, static_cast<uint16_t>(channels * 2));
  put16(h, 16);
  h.insert(h.end(), {'d', 'a', 't', 'a'});
  put32(h, dataBytes);
  return h;
}

platform::Result<WavData> ReadWavFile(const std::string& path) {
  auto file = platform::ReadRegularFile(path, kMaxWavFileBytes);
  if (!file.ok()) return file.error();
  const std::string& bytes = *file;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  if (bytes.size() < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0) {
    return platform::NewError(path + ": not a WAV file");
  }
  WavData wav;
  bool haveFmt = false;
  size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const uint8_t* hdr = data + pos;
    uint32_t size = le32(hdr + 4);
    size_t body = pos + 8;
    size_t avail = bytes.size() - body;
    if (std::memcmp(hdr, "fmt ", 4) == 0) {
      if (size < 16 || size > avail) return platform::NewError(path + ": malformed fmt chunk");
      const uint8_t* f = data + body;
      uint16_t format = le16(f);
      if (format == 0xFFFE && size >= 26) format = le16(f + 24);  // extensible: the sub-format's first bytes
      if (format != 1) return platform::NewError(path + ": not integer PCM");
      wav.channels = le16(f + 2);
      wav.sampleRate = static_cast<int>(le32(f + 4));
      wav.bitsPerSample = le16(f + 14);
      haveFmt = true;
    } else if (std::memcmp(hdr, "data", 4) == 0) {
      if (!haveFmt) return platform::NewError(path + ": data before fmt chunk");
      // Writers that stream sometimes leave the size unset; take what is there.
      size_t n = (size == 0 || size == 0xFFFFFFFF || size > avail) ? avail : size;
      if (wav.bitsPerSample == 16) {
        wav.samples.resize(n / 2);
        for (size_t i = 0; i < n / 2; i++) {
          wav.samples[i] = static_cast<int16_t>(le16(data + body + 2 * i));
        }
      }
      return wav;
    }
    if (size > avail) break;
    pos = body + size + (size & 1);
  }
  return platform::NewError(path + ": no data chunk");
}

WavFileWriter::~WavFileWriter() { Finish(); }

platform::Error WavFileWriter::Open(const std::string& path, int sampleRate, int channels) {
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) return platform::NewError(path + ": " + std::strerror(errno));
  path_ = path;
  std::vector<uint8_t> h = WavHeader(sampleRate, channels, 0);
  if (std::fwrite(h.data(), 1, h.size(), file_) != h.size()) writeErr_ = platform::NewError(path + ": write failed");
  return writeErr_;
}

platform::Error WavFileWriter::Append(const int16_t* samples, size_t count) {
  if (file_ == nullptr || writeErr_) return writeErr_;
  uint8_t buf[2 * 4096];
  while (count > 0) {
    size_t n = std::min<size_t>(count, 4096);
    for (size_t i = 0; i < n; i++) {
      uint16_t s = static_cast<uint16_t>(samples[i]);
      buf[2 * i] = static_cast<uint8_t>(s);
      buf[2 * i + 1] = static_cast<uint8_t>(s >> 8);
    }
    if (std::fwrite(buf, 1, 2 * n, file_) != 2 * n) {
      writeErr_ = platform::NewError(path_ + ": write failed");
      return writeErr_;
    }
    dataBytes_ += 2 * n;
    samples += n;
    count -= n;
  }
  return platform::Error();
}

platform::Error WavFileWriter::Finish() {
  if (file_ == nullptr) return writeErr_;
  if (!writeErr_) {
    uint32_t data = dataBytes_ > 0xFFFFFFF0u ? 0xFFFFFFF0u : static_cast<uint32_t>(dataBytes_);
    uint8_t riff[4], dsz[4];
    for (int i = 0; i < 4; i++) {
      riff[i] = static_cast<uint8_t>((36 + data) >> (8 * i));
      dsz[i] = static_cast<uint8_t>(data >> (8 * i));
    }
    if (std::fseek(file_, 4, SEEK_SET) != 0 || std::fwrite(riff, 1, 4, file_) != 4 || std::fseek(file_, 40, SEEK_SET) != 0 ||
        std::fwrite(dsz, 1, 4, file_) != 4) {
      writeErr_ = platform::NewError(path_ + ": write failed");
    }
  }
  if (std::fclose(file_) != 0 && !writeErr_) writeErr_ = platform::NewError(path_ + ": " + std::strerror(errno));
  file_ = nullptr;
  return writeErr_;
}

}  // namespace agent
