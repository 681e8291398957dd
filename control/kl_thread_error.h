#pragma once
// The calling thread's last error: code, message and a details tree. Every
// thread has its own slots, so client threads and the daemon thread never see
// each other's errors.
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/tss.hpp>
#include <string>

// Error code of a reply whose work was done but whose result could not be
// written (the appliance's storage is full, say); the message names the file.
constexpr int KL_ERROR_NOT_STORED = 507;

class KL_ThreadError {
public:
    static void clearError();
    static void dispatchError(int code, const std::string& message,
                              const boost::property_tree::ptree& details = boost::property_tree::ptree());
    // Copy of the details with <xmlattr>.Code and <xmlattr>.Message put in.
    static boost::property_tree::ptree getErrorTree();

    static int errorCode();
    static std::string errorMessage();
    // True when the calling thread has created its slots.
    static bool hasSlots();

    static boost::thread_specific_ptr<int> m_errorCodePerThread;
    static boost::thread_specific_ptr<std::string> m_errorStringPerThread;
    static boost::thread_specific_ptr<boost::property_tree::ptree> m_errorDetailsPerThread;

private:
    static void ensureSlots();
};
