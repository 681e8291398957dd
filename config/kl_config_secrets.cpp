// Credentials in the configuration: left out of what is shown, logged and
// recorded, and kept when a document shown that way comes back edited.
#include "config/kl_config.h"

#include "utilities/kl_log.h"
#include "utilities/kl_text.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>

namespace pt = boost::property_tree;

namespace {

// What the commands show in place of a credential.
const char* const kMask = "***";

// An element's identity among its siblings: its name and, where it has one,
// its Name attribute (a capture definition, a named camera).
std::string identity(const pt::ptree::value_type& child)
{
    auto name = child.second.get_optional<std::string>("<xmlattr>.Name");
    return name ? child.first + '\n' + *name : child.first;
}

int countOf(const pt::ptree& tree, const std::string& id)
{
    return static_cast<int>(
        std::count_if(tree.begin(), tree.end(), [&](const pt::ptree::value_type& c) { return identity(c) == id; }));
}

// The stored element that an incoming one stands for: the rank-th of the
// same identity.
const pt::ptree* counterpart(const pt::ptree& stored, const std::string& id, int rank)
{
    for (const auto& child : stored)
        if (identity(child) == id && rank-- == 0)
            return &child.second;
    return nullptr;
}

bool removalAsked(const pt::ptree& node)
{
    auto flag = node.get_optional<std::string>("<xmlattr>.Remove");
    return flag && KL_strToBool(*flag);
}

std::string joinKey(const std::string& key, const std::string& name)
{
    return key.empty() ? name : key + "." + name;
}

// The scheme and host of a URL found in a text ("rtsp://10.0.0.8:554").
std::string place(const std::string& text, const KL_UrlAuthority& url)
{
    size_t scheme = url.from - 3;
    while (scheme > 0 && (std::isalnum(static_cast<unsigned char>(text[scheme - 1])) || text[scheme - 1] == '+' ||
                          text[scheme - 1] == '-' || text[scheme - 1] == '.'))
        --scheme;
    const size_t host = url.at == std::string::npos ? url.from : url.at + 1;
    return text.substr(scheme, url.from - scheme) + text.substr(host, url.end - host);
}

// The user:password part stored for the URL's scheme and host; "" when none.
std::string storedCredentials(const std::string& shown, const KL_UrlAuthority& url, const std::string& stored)
{
    for (const KL_UrlAuthority& candidate : KL_findUrlAuthorities(stored))
        if (candidate.at != std::string::npos && place(stored, candidate) == place(shown, url))
            return stored.substr(candidate.from, candidate.at - candidate.from);
    return std::string();
}

// The value with the credentials of every masked URL put back from the
// stored value, for the same scheme and host only: credentials never go to
// another host. A masked URL without stored credentials loses the mask.
std::string keptUrls(const std::string& value, const std::string& stored, const std::string& key)
{
    if (value.find(std::string(kMask) + "@") == std::string::npos)
        return value;
    if (KL_maskUrlCredentials(stored) == value)
        return stored;
    std::string out;
    size_t done = 0;
    for (const KL_UrlAuthority& url : KL_findUrlAuthorities(value)) {
        if (url.at == std::string::npos || value.compare(url.from, url.at - url.from, kMask) != 0)
            continue;
        out.append(value, done, url.from - done);
        const std::string credentials = storedCredentials(value, url, stored);
        out += credentials;
        done = credentials.empty() ? url.at + 1 : url.at;
        if (credentials.empty())
            BOOST_LOG_TRIVIAL(warning) << "No credentials are stored for " << place(value, url) << " at " << key
                                       << ": the URL is kept without them";
    }
    return out + value.substr(done);
}

// Puts back the stored credentials the incoming element leaves out, each at
// its stored place so that an element that is otherwise the same compares
// equal.
void restoreLeftOut(pt::ptree& incoming, const pt::ptree& stored)
{
    std::map<std::string, int> ranks;
    size_t index = 0;
    for (auto it = stored.begin(); it != stored.end(); ++it, ++index) {
        const std::string id = identity(*it);
        const int rank = ranks[id]++;
        if (!KL_Config::isSecretKey(it->first) || countOf(incoming, id) > rank)
            continue;
        auto at = incoming.begin();
        std::advance(at, std::min(index, incoming.size()));
        incoming.insert(at, *it);
    }
}

void keep(pt::ptree& incoming, const pt::ptree* stored, const std::string& key)
{
    incoming.data() = keptUrls(incoming.data(), stored ? stored->data() : std::string(), key);
    if (stored)
        restoreLeftOut(incoming, *stored);
    std::map<std::string, int> ranks;
    for (auto it = incoming.begin(); it != incoming.end();) {
        const std::string id = identity(*it);
        const pt::ptree* old = stored ? counterpart(*stored, id, ranks[id]++) : nullptr;
        const std::string childKey = joinKey(key, it->first);
        if (!KL_Config::isSecretKey(it->first)) {
            keep(it->second, old, childKey);
        } else if (removalAsked(it->second)) {
            it = incoming.erase(it);
            continue;
        } else if (KL_ltrim(KL_rtrim(it->second.data())) == kMask) {
            if (!old) {
                BOOST_LOG_TRIVIAL(warning) << "No credential is stored for " << childKey << ": it is left out";
                it = incoming.erase(it);
                continue;
            }
            it->second = *old;
        }
        ++it;
    }
}

}  // namespace

bool KL_Config::isSecretKey(const std::string& name)
{
    // SICK service login, ifm camera password, RFID tag access password.
    static const char* const secrets[] = {"ServicePassword", "Password", "AccessPassword"};
    for (const char* secret : secrets)
        if (name == secret)
            return true;
    return false;
}

std::string KL_Config::shownValue(const std::string& name, const std::string& value)
{
    return isSecretKey(name) ? std::string(kMask) : KL_maskUrlCredentials(value);
}

void KL_Config::removeSecrets(pt::ptree& tree)
{
    for (auto it = tree.begin(); it != tree.end();) {
        if (isSecretKey(it->first)) {
            it = tree.erase(it);
            continue;
        }
        removeSecrets(it->second);
        ++it;
    }
    tree.data() = KL_maskUrlCredentials(tree.data());
}

void KL_Config::keepSecrets(pt::ptree& incoming, const pt::ptree& stored)
{
    keep(incoming, &stored, std::string());
}
