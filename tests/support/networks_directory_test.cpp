// tests/support/networks_directory_test.cpp: the programs that read the
// standard networks look for them each time they run, so that files put in
// place after the build was configured are found.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "networks_directory.h"
#include "support/scratch_directory.h"

namespace {

TEST(NetworksDirectory, IsTheFirstThatHoldsABifFileAsItIsWhenLookedFor)
{
    bx::test::scratch_directory first, second;
    const std::vector<std::string> search_path = {first.path(), second.path()};
    EXPECT_EQ(first.path(), bench::first_holding_networks(search_path))
        << "where the files go while none is there";
    std::ofstream(first / "notes.txt") << "not a network\n";
    std::ofstream(second / "asia.bif") << "network asia {\n}\n";
    EXPECT_EQ(second.path(), bench::first_holding_networks(search_path))
        << "a BIF file put in a later directory once the program runs";
    std::ofstream(first / "alarm.bif") << "network alarm {\n}\n";
    EXPECT_EQ(first.path(), bench::first_holding_networks(search_path));
}

}  // namespace
