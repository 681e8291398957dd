/*
 * Creates the C++ object for a descriptor, using the typed class where one is listed.
 */
#include "platform/llrp/llrp_messages.h"

#include <map>
#include <type_traits>
#include <utility>

namespace LLRP {

CElement* CTypeRegistry::makeElement(const CTypeDescriptor* type)
{
    using Key = std::pair<bool, unsigned>;
    // The flag in the key separates overlapping numbers: 1 is both GET_READER_CAPABILITIES and
    // AntennaID.
    static const std::map<Key, CElement* (*)()> factory = {
#define LLRP_FACTORY_ENTRY(Name)                                                                                       \
    {Key(std::is_base_of<CMessage, C##Name>::value, C##Name::TypeNum), []() -> CElement* { return new C##Name; }},
        LLRP_ALL_TYPES(LLRP_FACTORY_ENTRY)
#undef LLRP_FACTORY_ENTRY
    };
    const auto it = factory.find(Key(type->isMessage(), type->m_TypeNum));
    if (it != factory.end())
        return it->second();
    // Unlisted types get a base object that keeps the descriptor passed in.
    if (type->isMessage())
        return new CMessage(type);
    return new CParameter(type);
}

}  // namespace LLRP
