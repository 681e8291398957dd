/*
 * Four threads each add 1 to a shared total 10000 times under mtx_, so the sum reaches 40000 for
 * certain only while the lock excludes the others.
 */
#include "dimensioning/kl_point_count.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(PointCount, MutexSerialisesDigestThreads)
{
    long total = 0;
    std::vector<std::thread> digests;
    for (int t = 0; t < 4; ++t)
        digests.emplace_back([&total] {
            for (int i = 0; i < 10000; ++i) {
                boost::mutex::scoped_lock lock(mtx_);
                total += 1;
            }
        });
    for (auto& d : digests)
        d.join();
    EXPECT_EQ(total, 40000);
    EXPECT_TRUE(mtx_.try_lock());  // left unlocked
    mtx_.unlock();
}
