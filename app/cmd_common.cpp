#include "app/kl_commands.h"

#include <boost/log/trivial.hpp>

int KL_cmd_notAvailable(const std::string& option)
{
    BOOST_LOG_TRIVIAL(error) << "The command -" << option << " is not available in this build";
    return 1;
}

bool KL_singleValue(const KL_Values& values, const std::string& option)
{
    if (values.size() == 1)
        return true;
    BOOST_LOG_TRIVIAL(error) << "Expects a single argument for -" << option << " and received " << values.size()
                             << " instead.";
    return false;
}
