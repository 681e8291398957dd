#pragma once
// Small helpers shared by the sensor-cluster tests.
#include "config/kl_config.h"
#include "tests/common/kl_xml_text.h"

#include <boost/log/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/make_shared.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <memory>
#include <sstream>
#include <string>

// A configuration document parsed from XML text, no file behind it.
inline std::unique_ptr<KL_Config> KL_ConfigFromXml(const std::string& xml)
{
    std::unique_ptr<KL_Config> config(new KL_Config(""));
    config->m_config = KL_ParseXmlText(xml);
    return config;
}

// Collects the log messages written while it lives.
class KL_LogCapture {
public:
    using Sink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;
    KL_LogCapture() : m_stream(boost::make_shared<std::ostringstream>())
    {
        auto backend = boost::make_shared<boost::log::sinks::text_ostream_backend>();
        backend->add_stream(m_stream);
        m_sink = boost::make_shared<Sink>(backend);
        boost::log::core::get()->add_sink(m_sink);
    }
    ~KL_LogCapture() { boost::log::core::get()->remove_sink(m_sink); }
    std::string text()
    {
        m_sink->flush();
        return m_stream->str();
    }

private:
    boost::shared_ptr<std::ostringstream> m_stream;
    boost::shared_ptr<Sink> m_sink;
};
