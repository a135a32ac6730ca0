// libwendrel.so through its public header only: it exports the wendrel classes and nothing
// else, and works on its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "include/WendrelApi.h"

using namespace wendrel;

TEST(WendrelExports, OnlyTheClassesAreExported)
{
    const std::string cmd = std::string("nm -D --defined-only -C '") + WENDREL_SO + "'";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    char line[4096];
    int exported = 0;
    std::string foreign;
    while (fgets(line, sizeof line, p)) {
        std::string l(line);
        // "<address> <type> <name>"
        const size_t sp = l.find(' ', l.find(' ') + 1);
        const std::string name = l.substr(sp + 1);
        if (name.rfind("wendrel::", 0) == 0)
            ++exported;
        else
            foreign += name;
    }
    pclose(p);
    EXPECT_GT(exported, 0);
    EXPECT_TRUE(foreign.empty()) << foreign;
}

TEST(WendrelExports, TheSharedLibraryWorksThroughItsHeader)
{
    WendrelSettings s;
    EXPECT_TRUE(QUIC_FAILED(s.GetGlobal()));
    ASSERT_EQ(WendrelApi::Init(), 0);
    EXPECT_EQ(s.GetGlobal(), 0);
    EXPECT_EQ(s.Raw().IdleTimeoutMs, 30000u);
    WendrelConnChannel none(nullptr);
    EXPECT_TRUE(none.WaitForShutdownComplete(0));
    // The factories and the client and server classes are reachable too.
    WendrelClient *client = nullptr;
    WendrelServer *server = nullptr;
    EXPECT_EQ(WendrelApi::CreateClient(&client), 0);
    EXPECT_EQ(WendrelApi::CreateServer(&server), 0);
    EXPECT_TRUE(client->IsValid());
    EXPECT_TRUE(server->IsValid());
    WendrelApi::DestoryClient(&client);
    WendrelApi::DestroyServer(&server);
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(server, nullptr);
    WendrelApi::CleanUp();
}
