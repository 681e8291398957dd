/*
 * Keeps an error code, a message and a property tree in thread-specific slots created on a
 * thread's first use. dispatchError() and the getters go through ensureSlots(), so a getter on a
 * thread without an error returns code 0 or empty text instead of dereferencing null.
 */
#include "control/kl_thread_error.h"

#include <boost/log/trivial.hpp>

namespace pt = boost::property_tree;

boost::thread_specific_ptr<int> KL_ThreadError::m_errorCodePerThread;
boost::thread_specific_ptr<std::string> KL_ThreadError::m_errorStringPerThread;
boost::thread_specific_ptr<pt::ptree> KL_ThreadError::m_errorDetailsPerThread;

bool KL_ThreadError::hasSlots()
{
    return m_errorCodePerThread.get() && m_errorStringPerThread.get() && m_errorDetailsPerThread.get();
}

void KL_ThreadError::ensureSlots()
{
    if (!hasSlots())
        clearError();
}

void KL_ThreadError::clearError()
{
    // Only missing slots are allocated; the thread-specific pointer deletes them when the thread
    // ends.
    if (!m_errorCodePerThread.get())
        m_errorCodePerThread.reset(new int(0));
    if (!m_errorStringPerThread.get())
        m_errorStringPerThread.reset(new std::string());
    if (!m_errorDetailsPerThread.get())
        m_errorDetailsPerThread.reset(new pt::ptree());
    *m_errorCodePerThread = 0;
    m_errorStringPerThread->clear();
    m_errorDetailsPerThread->clear();
}

void KL_ThreadError::dispatchError(int code, const std::string& message, const pt::ptree& details)
{
    ensureSlots();
    *m_errorCodePerThread = code;
    *m_errorStringPerThread = message;
    *m_errorDetailsPerThread = details;
    if (code != 0 || !message.empty())
        BOOST_LOG_TRIVIAL(debug) << "Error Dispatch: [" << code << "] " << message;
}

pt::ptree KL_ThreadError::getErrorTree()
{
    ensureSlots();
    // Works on a copy, so the stored details never gain the two attributes; put() replaces any of
    // the same name already there.
    pt::ptree tree = *m_errorDetailsPerThread;
    tree.put("<xmlattr>.Code", *m_errorCodePerThread);
    tree.put("<xmlattr>.Message", *m_errorStringPerThread);
    return tree;
}

int KL_ThreadError::errorCode()
{
    ensureSlots();
    return *m_errorCodePerThread;
}

std::string KL_ThreadError::errorMessage()
{
    ensureSlots();
    return *m_errorStringPerThread;
}
