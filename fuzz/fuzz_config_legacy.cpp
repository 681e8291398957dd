// Conversion of version 1 configuration documents into the current layout.
#include "config/kl_legacy_config.h"
#include "fuzz/kl_fuzz.h"
#include "utilities/kl_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = KL_fuzzWrite("/tmp/fuzz_legacy.xml", KL_fuzzText(data, size));
    boost::property_tree::ptree tree;
    if (KL_LoadLegacyConfigFile(path, tree))
        KL_compactXml(tree);
    return 0;
}
