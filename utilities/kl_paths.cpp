/*
 * Puts the root prefix before absolute paths and leaves empty or relative ones alone.
 */
#include "utilities/kl_paths.h"

#include <cstdlib>

std::string KL_RootPrefix()
{
#ifdef KL_ALLOW_ROOT_OVERRIDE
    const char* root = std::getenv("KL_ROOT");
    if (root && *root) {
        std::string prefix(root);
        // "/tmp/t/" becomes "/tmp/t", since the path appended brings its own slash.
        while (prefix.size() > 1 && prefix.back() == '/')
            prefix.pop_back();
        return prefix;
    }
#endif
    return std::string();
}

std::string KL_Path(const std::string& absolutePath)
{
    if (absolutePath.empty() || absolutePath[0] != '/')
        return absolutePath;
    return KL_RootPrefix() + absolutePath;
}
