/*
 * Adds a Boost.Log sink that writes to a string stream, and removes it again on destruction, so a
 * test can search the text logged in between.
 */
#pragma once
// Collects the process log records written while the object lives.
#include <boost/core/null_deleter.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <sstream>
#include <string>

class LogCapture {
public:
    LogCapture()
    {
        auto backend = boost::make_shared<boost::log::sinks::text_ostream_backend>();
        // The stream is a member, so the shared pointer must not delete it.
        backend->add_stream(boost::shared_ptr<std::ostream>(&m_text, boost::null_deleter()));
        // Each record is flushed at once, so text() sees it.
        backend->auto_flush(true);
        m_sink = boost::make_shared<Sink>(backend);
        boost::log::core::get()->add_sink(m_sink);
    }
    ~LogCapture() { boost::log::core::get()->remove_sink(m_sink); }
    std::string text() const { return m_text.str(); }
    bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }

private:
    using Sink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;
    std::ostringstream m_text;
    boost::shared_ptr<Sink> m_sink;
};
