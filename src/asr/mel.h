// Log-mel features as the GigaAM v3 encoder was trained to see them: 20 ms
// periodic-Hann frames every 10 ms without padding, a power spectrum, an
// HTK-scale triangular filter bank without area normalisation and a clamped
// natural logarithm.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "base/result.h"

namespace asr {

inline constexpr int nFFT = 320;
inline constexpr int winSamples = 320;
inline constexpr int hopSamples = 160;
inline constexpr int nMels = 64;
inline constexpr int nBins = nFFT / 2 + 1;

// nMels rows (mel-major), each holding one value per frame.
using Features = std::vector<std::vector<float>>;

// Number of frames for n samples: none below one window, no partial frame.
size_t melFrameCount(size_t n);

// Features of 16 kHz mono samples. Frames are spread over all processors the
// process may use; the result does not depend on their number. Never fails.
base::Result<Features> logMelV3(std::span<const float> pcm);

// The steps, exposed for tests.
double hzToMel(double hz);
double melToHz(double mel);
// Weight of spectrum bin k in mel filter m, as melFB[k][m].
float melWeight(int k, int m);
// Power spectrum (squared magnitude, unscaled) of one windowed frame of nFFT
// values, by a real FFT in double precision; any other length is a
// programming error that ends the process.
std::array<double, nBins> rfftPower(std::span<const double> frame);

}  // namespace asr
