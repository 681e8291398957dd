/*
 * Supplies the do-nothing client hooks, hands a protocol's replies to the transport's send
 * callback, and polls the status document until it shows a wanted state or the wait ends.
 */
#include "extif/klei_protocol.h"

#include "utilities/kl_log.h"
#include "utilities/kl_paths.h"

#include <boost/property_tree/xml_parser.hpp>
#include <chrono>

void KLEI_protocol::client_gone(void*)
{
}

bool KLEI_protocol::keepsClient(void*)
{
    return false;
}

void KLEI_protocol::setSendCallback(KLEI_send_callback callback)
{
    m_sendCallback = std::move(callback);
}

bool KLEI_protocol::sendString(const std::string& text, void* client)
{
    if (!m_sendCallback)
        return false;
    return m_sendCallback(text, client);
}

// With timeout 250 and no match, the file is read at 250, 150, 50 and -50: four reads, three
// sleeps. The last tree comes back even without a match, so the caller must check the status
// itself.
boost::property_tree::ptree KLEI_protocol::getStatusTree(int timeout, std::string status)
{
    const std::string path = KL_Path("/dev/shm/karlon/KarlonStatus.xml");
    boost::property_tree::ptree tree;
    while (true) {
        tree.clear();
        try {
            boost::property_tree::read_xml(path, tree, boost::property_tree::xml_parser::trim_whitespace);
        } catch (const std::exception&) {
            BOOST_LOG_TRIVIAL(error) << "Failed to load and parse status from " << path;
            tree.clear();
            return tree;
        }
        if (timeout < 1 || m_cancelled)
            return tree;
        // A document without the attribute counts as STOPPED.
        if (tree.get<std::string>("KLStatus.<xmlattr>.Status", "STOPPED") == status)
            return tree;
        m_clock->sleepFor(std::chrono::milliseconds(100));
        timeout -= 100;
    }
}
