// Two stand-alone applications on a machine whose only interface is loopback (a network
// namespace of the test's own), gathering as a user's do, without the test's bind address.

#include "e2e_session.h"
#include "rtc/test_pc_namespace.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace quorvanta::e2e
{
namespace
{

using namespace std::chrono_literals;

// The engine log and what the application wrote to its standard error (the layer's lines).
std::string whatItSaid(const AppInstance* app)
{
    std::ifstream output(app->home() + "/output.log");
    return app->log() + "\n" + std::string(std::istreambuf_iterator<char>(output), std::istreambuf_iterator<char>());
}

TEST(LoopbackOnlyMachine, TwoInstancesLinkAndHearEachOther)
{
    if (const std::string why = pctest::namespaceUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    // Made before the session and removed after it: every program of the session starts inside.
    pctest::Namespace loopbackOnly("e2elo");
    ASSERT_TRUE(loopbackOnly.ok) << "could not make the namespace";
    ASSERT_TRUE(loopbackOnly.join()) << "could not enter the namespace";

    Session session({true, 1, 2});
    REQUIRE_SESSION(session);
    InstanceOptions options;
    options.room = "offline";
    options.testBindAddress = false;
    options.displayName = "A";
    auto* A = session.startInstance(options);
    ASSERT_NE(A, nullptr) << session.error();
    options.displayName = "B";
    auto* B = session.startInstance(options);
    ASSERT_NE(B, nullptr) << session.error();

    EXPECT_TRUE(session.waitUntilHeard(A->inputPort(1), B->outputPort(1), 90s))
        << "B never heard A\nA: " << whatItSaid(A) << "\nB: " << whatItSaid(B);
    EXPECT_TRUE(session.waitUntilHeard(B->inputPort(1), A->outputPort(1), 90s))
        << "A never heard B\nA: " << whatItSaid(A) << "\nB: " << whatItSaid(B);
}

} // namespace
} // namespace quorvanta::e2e
