#pragma once
// Small helpers shared by the sensor-cluster tests.
#include "config/kl_config.h"
#include "tests/common/kl_log_capture.h"
#include "tests/common/kl_xml_text.h"

#include <memory>
#include <string>

// A configuration document parsed from XML text, no file behind it.
inline std::unique_ptr<KL_Config> KL_ConfigFromXml(const std::string& xml)
{
    std::unique_ptr<KL_Config> config(new KL_Config(""));
    config->m_config = KL_ParseXmlText(xml);
    return config;
}
