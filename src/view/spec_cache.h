// The spectrogram picture of one channel row, kept between frames by the
// application state and lent to the waveform view.
#pragma once
#include "view/spectrogram.h"
