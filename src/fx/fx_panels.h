// The effect window's panels that edit a kind's settings record directly, and
// Reset to defaults. fx_window (fx/fx_window.h) draws them.
#pragma once
#include "fx/model/fx_ui.h"

namespace fx_ui {

// The built-in N-band equaliser: the response plot with the band dots, then the band table.
void unit_nband(FxWin::UnitNBand& s);
// The built-in parametric equaliser: the plot edited by dragging its point and the wheel.
void unit_parametric(FxWin::UnitParametric& s);

// The settings back to the defaults of their kind: the opening defaults, except
// that Normalize, Gain and Speed return to no change at all, the filter and the
// Ai mode keep their kind, and plug-in parameters take their own defaults.
void reset_defaults(FxWin& s);

// The note under the Speed row: "… New length: {} %".
std::string speed_note(float percent);

}  // namespace fx_ui
