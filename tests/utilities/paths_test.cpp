/*
 * Checks that KL_Path puts the test root before absolute paths, leaves relative ones alone, and
 * changes nothing when KL_ROOT is unset.
 */
#include "tests/common/kl_test_root.h"
#include "utilities/kl_paths.h"

#include <gtest/gtest.h>

TEST(Paths, RootPrefixesAbsolutePathsOnly)
{
    KL_TestRoot root;
    EXPECT_EQ(KL_Path("/dev/shm/karlon/KarlonStatus.xml"), root.dir() + "/dev/shm/karlon/KarlonStatus.xml");
    EXPECT_EQ(KL_Path("relative/file"), "relative/file");
}

TEST(Paths, NoRootMeansRealPath)
{
    unsetenv("KL_ROOT");
    EXPECT_EQ(KL_Path("/data/karlon/klcaptureid"), "/data/karlon/klcaptureid");
}
