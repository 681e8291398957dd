#pragma once
// The model's plain settings read out of the configuration document, so the
// value types below never look into it themselves.
#include "model/kl_certification.h"
#include "model/kl_monitor_settings.h"

class KL_Config;

// The Certification settings and the stackability switch of config; the
// defaults without a configuration.
KL_Certification KL_CertificationOf(const KL_Config* config);
// The calibration check's tolerance and threshold.
KL_MonitorSettings KL_MonitorSettingsOf(const KL_Config& config);
