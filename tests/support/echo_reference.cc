/*
 * Computes reference echo scores against a snapshot of the played-audio ring. Captured input is
 * turned into samples and resampled to the playback rate when the rates differ. It is then
 * compared with ring windows in two ways: waveform cosine similarity and a Pearson correlation of
 * decimated magnitude envelopes. referenceCorrelations and referenceIsEcho run both searches over
 * the whole filled ring (r.count samples). referencePostProcess runs the waveform search on 20 ms
 * frames and zeroes the bytes of frames judged echo; nothing here modifies the snapshot.
 */
#include "tests/support/echo_reference.h"

#include <algorithm>
#include <cmath>

namespace orchestrator {
namespace {

// Index k counts from the oldest held sample, which sits at writeIdx - count. Adding maxSamples
// before the modulo keeps the operand non-negative. Example: maxSamples 8, writeIdx 2 and count 5
// map k 0 to (2-5+0+8)%8 = 5 and k 4 to 1.
double ringAt(const EchoRingSnapshot& r, int k) {
  return r.playedSamples[static_cast<size_t>((r.writeIdx - r.count + k + r.maxSamples) % r.maxSamples)];
}

// Matching rates return the samples unchanged, so every comparison below runs at the playback
// rate.
std::vector<double> inputAtPlaybackRate(const EchoRingSnapshot& r, const std::vector<double>& samples) {
  if (r.inputSampleRate != r.playbackSampleRate) return resample(samples, r.inputSampleRate, r.playbackSampleRate);
  return samples;
}

}  // namespace

double referenceMaxCorrelationRing(const EchoRingSnapshot& r, const std::vector<double>& input, int searchSize,
                                   bool fast) {
  if (input.empty() || searchSize == 0) return 0;
  const int compareLen = std::min(static_cast<int>(input.size()), searchSize);
  const std::vector<double> head(input.begin(), input.begin() + compareLen);
  const double inputEnergy = calculateEnergy(head);
  // A silent input head would make the normalization divide by almost zero, so it scores 0.
  if (inputEnergy < 1e-12) return 0;
  const int stride = fast ? 128 : 64;
  // Only the first compareLen input samples are compared. Example: 300 input samples and
  // searchSize 1000 give compareLen 300 and searchRange 701, so lags 0, 64, ..., 640 are tried
  // when not fast.
  const int searchRange = searchSize - compareLen + 1;
  double maxCorr = 0;
  for (int pos = 0; pos < searchRange; pos += stride) {
    double dot = 0;
    double segEnergy = 0;
    for (int i = 0; i < compareLen; ++i) {
      const double v = ringAt(r, pos + i);
      dot += input[static_cast<size_t>(i)] * v;
      segEnergy += v * v;
    }
    // Silent ring windows are skipped rather than scored.
    if (segEnergy > 1e-12) {
      const double corr = dot / std::sqrt(inputEnergy * segEnergy);
      if (corr > maxCorr) {
        // A match of at least 0.999 ends the search at once and is returned before the clamp.
        if (corr >= 0.999) return corr;
        maxCorr = corr;
      }
    }
  }
  // maxCorr starts at 0, so anti-correlated windows never register; the clamp keeps the result
  // within [0, 1].
  return std::clamp(maxCorr, 0.0, 1.0);
}

double referenceMaxEnvelopeCorrelationRing(const EchoRingSnapshot& r, const std::vector<double>& in, int searchSize,
                                           int decimation) {
  if (in.empty() || searchSize == 0) return 0;
  // Each envelope value sums |sample| over one block of decimation samples, and a trailing partial
  // block is dropped. Example: 100 samples at decimation 8 give 12 values covering samples 0..95.
  const int inEnvLen = static_cast<int>(in.size()) / decimation;
  if (inEnvLen == 0) return 0;
  std::vector<double> inEnv(static_cast<size_t>(inEnvLen));
  for (int i = 0; i < inEnvLen; ++i) {
    double s = 0;
    for (int j = 0; j < decimation; ++j) s += std::abs(in[static_cast<size_t>(decimation * i + j)]);
    inEnv[static_cast<size_t>(i)] = s;
  }
  // The ring envelope covers the first searchSize samples counted from the oldest, cut into the
  // same blocks.
  const int refEnvLen = searchSize / decimation;
  if (refEnvLen == 0) return 0;
  std::vector<double> refEnv(static_cast<size_t>(refEnvLen));
  for (int i = 0; i < refEnvLen; ++i) {
    double s = 0;
    for (int j = 0; j < decimation; ++j) s += std::abs(ringAt(r, decimation * i + j));
    refEnv[static_cast<size_t>(i)] = s;
  }
  const int compareLen = std::min(refEnvLen, inEnvLen);
  double inMean = 0;
  for (int j = 0; j < compareLen; ++j) inMean += inEnv[static_cast<size_t>(j)];
  // The input envelope is mean-centred once here, while ring windows are centred per lag below.
  // This makes the score insensitive to level.
  inMean /= compareLen;
  double inVar = 0;
  for (int j = 0; j < compareLen; ++j) {
    inEnv[static_cast<size_t>(j)] -= inMean;
    inVar += inEnv[static_cast<size_t>(j)] * inEnv[static_cast<size_t>(j)];
  }
  if (inVar <= 1e-12) return 0;
  const int searchRange = refEnvLen - compareLen + 1;
  double maxCorr = 0;
  // Lags step by 128 envelope values, which is 128 * decimation samples (1024 at decimation 8).
  for (int l = 0; l < searchRange; l += 128) {
    double refMean = 0;
    for (int j = 0; j < compareLen; ++j) refMean += refEnv[static_cast<size_t>(l + j)];
    refMean /= compareLen;
    double refVar = 0;
    double dot = 0;
    for (int j = 0; j < compareLen; ++j) {
      const double d = refEnv[static_cast<size_t>(l + j)] - refMean;
      refVar += d * d;
      dot += inEnv[static_cast<size_t>(j)] * d;
    }
    if (refVar > 1e-12) maxCorr = std::max(maxCorr, dot / std::sqrt(inVar * refVar));
  }
  return maxCorr;
}

EchoCorrelations referenceCorrelations(const EchoRingSnapshot& r, const Bytes& inputChunk, bool fast) {
  const std::vector<double> input = inputAtPlaybackRate(r, bytesToSamples(inputChunk));
  // Both searches span the whole filled ring, and the envelope uses blocks of 8 samples.
  return {referenceMaxCorrelationRing(r, input, r.count, fast),
          referenceMaxEnvelopeCorrelationRing(r, input, r.count, 8)};
}

bool referenceIsEcho(const EchoRingSnapshot& r, const Bytes& inputChunk, bool fast) {
  if (inputChunk.empty()) return false;
  const std::vector<double> input = inputAtPlaybackRate(r, bytesToSamples(inputChunk));
  // The waveform test short-circuits; the envelope test must clear a threshold 0.05 higher.
  if (referenceMaxCorrelationRing(r, input, r.count, fast) > r.echoThreshold) return true;
  return referenceMaxEnvelopeCorrelationRing(r, input, r.count, 8) > r.echoThreshold + 0.05;
}

Bytes referencePostProcess(const EchoRingSnapshot& r, const Bytes& input) {
  Bytes out = input;
  if (input.empty()) return out;
  const std::vector<double> samples = bytesToSamples(input);
  // The rate falls back to 44100 Hz when none is set. Frames are 20 ms of input with at least one
  // sample, e.g. 882 samples at 44100 Hz.
  const int rate = r.inputSampleRate > 0 ? r.inputSampleRate : 44100;
  const size_t frame = std::max<size_t>(1, static_cast<size_t>(rate) * 20 / 1000);
  for (size_t pos = 0; pos < samples.size(); pos += frame) {
    const size_t end = std::min(pos + frame, samples.size());
    std::vector<double> f(samples.begin() + static_cast<std::ptrdiff_t>(pos),
                          samples.begin() + static_cast<std::ptrdiff_t>(end));
    // Each frame is resampled on its own and searched with the fast stride of 128.
    f = inputAtPlaybackRate(r, f);
    if (referenceMaxCorrelationRing(r, f, r.count, true) > r.echoThreshold) {
      // Offsets assume two bytes per sample, so frame [pos, end) maps to bytes [2*pos, 2*end), and
      // the min keeps the end inside out. Frames not judged echo keep their input bytes.
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(2 * pos),
                out.begin() + static_cast<std::ptrdiff_t>(std::min(2 * end, out.size())), 0);
    }
  }
  return out;
}

}  // namespace orchestrator
