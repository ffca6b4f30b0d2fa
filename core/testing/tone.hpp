#pragma once
// Sine tones in the test programs' sound: 16-bit interleaved stereo PCM at 48 kHz, left channel read.
#include <cstdint>
#include <vector>

namespace varo::testing {

// Amplitude of one frequency (Goertzel), normalised by length: a full-length sine of amplitude A
// gives about A / 2, silence 0.
double tone_amplitude(const std::vector<std::int16_t>& stereo, double hz);

// The strongest frequency between 300 and 600 Hz in 0.5 Hz steps. A gap of silence or a repeated
// block (a loaded machine makes both) does not move it, unlike a count of zero crossings.
double strongest_frequency(const std::vector<std::int16_t>& stereo);

}  // namespace varo::testing
