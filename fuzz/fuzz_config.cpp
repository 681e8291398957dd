// A configuration document as the daemon and the command line load it: read,
// checked, merged over the model's defaults, its capture definitions taken
// and the result written out again. Version 1 documents are converted.
#include "config/kl_capture_definitions.h"
#include "config/kl_config.h"
#include "fuzz/kl_fuzz.h"
#include "utilities/kl_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = KL_fuzzWrite("/tmp/fuzz_config.xml", KL_fuzzText(data, size));
    KL_Config exact(path, true);
    KL_Config merged(path);  // over the model's defaults
    KL_CaptureDefinitions definitions(merged);
    definitions.saveToConfig(merged);
    KL_compactXml(merged.m_config);
    return 0;
}
