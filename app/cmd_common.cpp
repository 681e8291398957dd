/*
 * Checks that an option got exactly one value, and logs the option and the count otherwise.
 */
#include "app/kl_commands.h"

#include <boost/log/trivial.hpp>

bool KL_singleValue(const KL_Values& values, const std::string& option)
{
    if (values.size() == 1)
        return true;
    BOOST_LOG_TRIVIAL(error) << "Expects a single argument for -" << option << " and received " << values.size()
                             << " instead.";
    return false;
}
