#include "app/kl_commands.h"

#include "control/kl_state_machine.h"
#include "control/kl_thread_error.h"
#include "utilities/kl_xml.h"

#include <boost/property_tree/xml_parser.hpp>

#include <iostream>

namespace pt = boost::property_tree;

int KL_cmd_result(OmvarApp&, const KL_Values& values)
{
    // No value, or one that is no number, means the last capture; a number
    // outside every capture id is not found.
    int id = 0;
    pt::ptree tree;
    if (KL_StateMachine::readCaptureId(values.empty() ? std::string() : values[0], id))
        tree = KL_StateMachine::getResultTree(id);
    const bool found = !tree.empty();
    if (!found)
        tree.put_child("KLServiceResponse.Error", KL_ThreadError::getErrorTree());
    pt::write_xml(std::cout, tree, KL_XmlSettings(' ', 0, "utf-8"));
    std::cout << '\n';
    std::cout.flush();
    return found ? 0 : 1;
}
