#include "update/ServiceEndpoints.h"

#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QThread>

#include <cstdlib>
#include <latch>
#include <string>
#include <thread>

#include "update/TestHttpServer.h"

// The program-wide bases and session, as someone running a mirror would start the program: the
// base comes from the environment, set before anything in the process first asks for it.
namespace tarnwell {
namespace {

using testing::Reply;
using testing::TestHttpServer;

class ProgramEndpoints : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        testing::ensureApplication();
        server = new TestHttpServer();
        const QByteArray port = QByteArray::number(server->port());
        server->setReply(Reply{.body = R"({"LatestVersion":"3.1.4","DownloadUrl":"/download",)"
                                       R"("LinuxDownloadUrl":"https://127.0.0.1:)" +
                                       port + R"(/mirror/tarnwell.deb"})"});
        // No trailing slash: the base is taken as a folder all the same.
        mirror = "http://127.0.0.1:" + port.toStdString() + "/mirror";
        ::setenv(ServiceEndpoints::kBaseVariable, mirror.c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    static inline TestHttpServer* server = nullptr;
    static inline std::string mirror;
};

TEST_F(ProgramEndpoints, MadeOnceFromTheEnvironmentUnderConcurrentFirstUse)
{
    std::latch start(2);
    const std::vector<QUrl>* basesSeen[2] = {};
    QNetworkAccessManager* sessionSeen[2] = {};
    auto use = [&](int i) {
        start.arrive_and_wait();
        basesSeen[i] = &ServiceEndpoints::bases();
        sessionSeen[i] = &ServiceEndpoints::session();
    };
    std::thread first(use, 0);
    std::thread second(use, 1);
    first.join();
    second.join();

    EXPECT_EQ(basesSeen[0], basesSeen[1]);
    EXPECT_EQ(sessionSeen[0], sessionSeen[1]);
    ASSERT_NE(sessionSeen[0], nullptr);
    // Replies are handled on the main thread, whichever thread made the session.
    EXPECT_EQ(sessionSeen[0]->thread(), QCoreApplication::instance()->thread());

    const QUrl expected(QString::fromStdString(mirror + "/"));
    EXPECT_EQ(ServiceEndpoints::primary(), expected);
    EXPECT_EQ(ServiceEndpoints::secondary(), expected);
    EXPECT_EQ(ServiceEndpoints::bases(), std::vector<QUrl>{expected});
}

TEST_F(ProgramEndpoints, CheckAsksTheMirrorAndAnswersOnTheMainThread)
{
    QThread* answeredOn = nullptr;
    std::thread caller;
    const auto got = testing::await<UpdateRelease>([&](auto done) {
        // Started from another thread: the work and the answer still belong to the main thread.
        caller = std::thread([&answeredOn, done] {
            UpdateRelease::check([&answeredOn, done](std::optional<UpdateRelease> release) {
                answeredOn = QThread::currentThread();
                done(std::move(release));
            });
        });
    });
    caller.join();
    ASSERT_TRUE(got.has_value()) << "no answer";
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->version, QStringLiteral("3.1.4"));
    EXPECT_EQ(answeredOn, QCoreApplication::instance()->thread());
    ASSERT_FALSE(server->seen().empty());
    EXPECT_EQ(server->seen().back().target, "/mirror/version.json");

    // The download address is checked against the program's own bases.
    const auto url = (*got)->downloadURL();
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->toString(),
              QStringLiteral("https://127.0.0.1:%1/mirror/tarnwell.deb").arg(server->port()));
}

}  // namespace
}  // namespace tarnwell
