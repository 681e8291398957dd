#pragma once
// Collects the messages logged while the object lives (message text only,
// one entry per record), for tests that check log lines.
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/mutex.hpp>

#include <algorithm>
#include <string>
#include <vector>

class KL_LogCapture {
public:
    KL_LogCapture()
    {
        m_backend = boost::make_shared<Backend>();
        m_sink = boost::make_shared<Sink>(m_backend);
        m_sink->set_formatter(boost::log::expressions::stream << boost::log::expressions::smessage);
        // Tests look at every level, whatever an earlier set-up filtered.
        boost::log::core::get()->reset_filter();
        boost::log::core::get()->add_sink(m_sink);
    }
    ~KL_LogCapture()
    {
        boost::log::core::get()->remove_sink(m_sink);
        // A record another thread was feeding in is done once its lock is
        // free; ThreadSanitizer cannot see that through the logging library.
        m_sink->locked_backend();
    }
    KL_LogCapture(const KL_LogCapture&) = delete;
    KL_LogCapture& operator=(const KL_LogCapture&) = delete;

    std::vector<std::string> lines() const
    {
        boost::mutex::scoped_lock lock(m_backend->mutex);
        return m_backend->lines;
    }
    // Every record, each ending with a line feed.
    std::string text() const
    {
        std::string all;
        for (const std::string& l : lines())
            all += l + "\n";
        return all;
    }
    // Number of records whose text contains the fragment.
    int count(const std::string& fragment) const
    {
        auto all = lines();
        return static_cast<int>(std::count_if(
            all.begin(), all.end(), [&](const std::string& l) { return l.find(fragment) != std::string::npos; }));
    }

private:
    struct Backend : boost::log::sinks::basic_formatted_sink_backend<char, boost::log::sinks::synchronized_feeding> {
        void consume(const boost::log::record_view&, const std::string& text)
        {
            boost::mutex::scoped_lock lock(mutex);
            lines.push_back(text);
        }
        mutable boost::mutex mutex;
        std::vector<std::string> lines;
    };
    using Sink = boost::log::sinks::synchronous_sink<Backend>;
    boost::shared_ptr<Backend> m_backend;
    boost::shared_ptr<Sink> m_sink;
};
