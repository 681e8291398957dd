#pragma once
// The dimensioners' plain settings (model/kl_dim_settings.h) read out of the
// configuration document. A setting whose text is no number is logged and
// keeps its default; one of the marker detection makes it find nothing.
#include "model/kl_dim_settings.h"

#include <string>

class KL_Config;

// The family's defaults differ for some of the marker settings: sick is the
// SICK family, otherwise the ifm one.
KL_DimSettings KL_DimSettingsOf(const KL_Config& config, bool sick);
KL_CloudSettings KL_CloudSettingsOf(const KL_Config& config);
KL_DropAndClearSettings KL_DropAndClearSettingsOf(const KL_Config& config);
KL_ForkliftSetup KL_ForkliftSetupOf(const KL_Config& config);
KL_ForkliftSettings KL_ForkliftSettingsOf(const KL_Config& config, bool sick);
KL_MarkerSettings KL_MarkerSettingsOf(const KL_Config& config, bool sick);

// Speed texts: "4.5 mps", "10 kph", "3mph", "600 fpm", "3 fps" -> m/s (4.5
// when the text names no speed).
float speedStrToMps(const std::string& text);
