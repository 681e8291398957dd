#include "app/kl_commands.h"

#include <boost/log/trivial.hpp>

int KL_cmd_notAvailable(const std::string& option)
{
    BOOST_LOG_TRIVIAL(error) << "The command -" << option << " is not available in this build";
    return 1;
}
