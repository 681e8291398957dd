/*
 * Builds the XML status document that the tests feed to the bridge, and searches captured log
 * records. Writing and removing both go through statusPath(), so they act on the same file. The
 * log helpers join the records anew on each call, which is what lets await() poll for one that is
 * still to come.
 */
#include "extif_test_util.h"

#include "utilities/kl_paths.h"
#include "utilities/kl_xml.h"

#include <chrono>
#include <cstdio>
#include <thread>

std::string statusPath()
{
    return KL_Path("/dev/shm/karlon/KarlonStatus.xml");
}

void writeStatus(const StatusDoc& doc)
{
    boost::property_tree::ptree tree;
    auto& root = tree.put_child("KLStatus", boost::property_tree::ptree());
    root.put("<xmlattr>.Status", doc.status);
    root.put("<xmlattr>.CaptureId", doc.captureId);
    // When nothing was captured the whole CapturedData element is left out, so a reader has to
    // supply its own defaults.
    if (doc.captured) {
        auto& data = root.put_child("CapturedData", boost::property_tree::ptree());
        data.put("Dimensions.<xmlattr>.DimUnit", doc.dimUnit);
        data.put("Dimensions.Length", doc.length);
        data.put("Dimensions.Width", doc.width);
        data.put("Dimensions.Height", doc.height);
        data.put("ScaleData.Weight", doc.weight);
        data.put("ScaleData.ScaleFactor", doc.scaleFactor);
        data.put("ScaleData.WeightUnit", doc.weightUnit);
        data.put("ScaleData.DisplayWeight", doc.displayWeight);
        data.put("ExternalData.Barcode.TextData", doc.barcode);
    }
    KL_writeXml(statusPath(), tree);
}

void removeStatus()
{
    std::remove(statusPath().c_str());
}

std::string LogCapture::text()
{
    std::string all;
    for (const std::string& line : m_capture.lines())
        all += line + "\n";
    return all;
}

size_t LogCapture::count(const std::string& part)
{
    const std::string all = text();
    size_t n = 0;
    // Moving on by one character counts overlapping matches too: "aa" is found twice in "aaa".
    for (size_t pos = all.find(part); pos != std::string::npos; pos = all.find(part, pos + 1))
        ++n;
    return n;
}

bool LogCapture::await(const std::string& part, int timeoutMs)
{
    // The bound is inclusive, so a timeout of 0 still looks once, and 20 looks three times.
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
        if (contains(part))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}
