// The Windows font names the skin uses ("宋体", "黑体", "MS Shell Dlg", "Arial") resolve through a
// fontconfig alias file shipped with the program (resources/fonts/tellaro-fonts.conf, compiled
// in). It is added to the running fontconfig configuration, never written to the system.
#pragma once

namespace tellaro {

// Loads the aliases once per process; later calls do nothing. Call it before the first window
// (the skinned windows also call it). True when the aliases are in force.
bool installFontAliases();

}  // namespace tellaro
