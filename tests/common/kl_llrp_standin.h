#pragma once
// The LLRP reader stand-in (tests/rfid/llrp_peer, installed by
// scripts/setup.sh) on 127.0.0.1:5084, seeing one tag all the time. Run it
// inside the test's own network.
#include "tests/common/kl_child.h"
#include "tests/common/kl_test_root.h"

#include <boost/filesystem.hpp>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

// Started and listening, or null with the reason in why.
inline std::unique_ptr<KL_Child> KL_StartLlrpStandIn(KL_TestRoot& root, const std::basic_string<unsigned char>& epc,
                                                     std::string& why)
{
    const std::string peer = KL_SourceDir() + "/tests/rfid/llrp_peer";
    if (!boost::filesystem::exists(peer + "/node_modules/llrpjs")) {
        why = "llrpjs is missing: run scripts/setup.sh";
        return nullptr;
    }
    std::string bytes;
    for (unsigned char b : epc)
        bytes += (bytes.empty() ? "" : ", ") + std::to_string(b);
    std::ofstream(root.path("/reader.json"))
        << R"({"tags": [{"epc": [)" << bytes << R"(], "tid": [57984, 4448, 8192, 29211, 3149, 2227], "rssi": -48}]})";
    auto reader = std::make_unique<KL_Child>(
        "/usr/bin/env", std::vector<std::string>{"node", peer + "/reader_standin.js", root.path("/reader.json"),
                                                 root.path("/reader.log")});
    if (!reader->awaitOut("listening")) {
        why = "the reader stand-in did not start";
        return nullptr;
    }
    return reader;
}
