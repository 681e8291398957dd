#pragma once
// Names each case of a parameterised test after its `name` member, so the
// cases are listed by what they test. A PrintTo(const Case&, std::ostream*)
// beside the case type that prints the name keeps the listing readable too.
#include <gtest/gtest.h>

#include <string>

struct KL_CaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const
    {
        return info.param.name;
    }
};
