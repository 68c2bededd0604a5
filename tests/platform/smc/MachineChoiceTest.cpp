#include "platform/smc/MachineChoice.h"
#include "tests/support/TestRoot.h"

#include "platform/paths/Paths.h"
#include "platform/prefs/MemoryPreferences.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace platform::smc;

namespace {

void publish(const QByteArray& text) {
    const QString path = platform::paths::machineDescriptionFile();
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
}

// A client reads the machine back from the description the service published at its start, whatever
// it would choose itself (here every path is under a test root, where its own choice is the
// simulated Mac); nothing before a service has published one, or from a file it cannot read as one.
TEST(PublishedMachine, IsReadBackFromTheServicesDescription) {
    testsupport::TestRoot root;
    EXPECT_EQ(publishedMachine(), std::nullopt);

    MachineChoice laptop;
    laptop.backend = MachineBackend::powerSupplyClass;
    laptop.reason = QStringLiteral("battery found");
    laptop.capabilities.battery = QStringLiteral("BAT0");
    const struct {
        const char* name;
        QByteArray text;
        std::optional<MachineBackend> read;
    } cases[] = {
        {"a laptop", (laptop.description().join('\n') + '\n').toUtf8(), MachineBackend::powerSupplyClass},
        {"the simulated Mac", (MachineChoice{}.description().join('\n') + '\n').toUtf8(), MachineBackend::simulatedMac},
        {"something else", "Machine: a toaster\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        publish(c.text);
        EXPECT_EQ(publishedMachine(), c.read);
    }

    publish((laptop.description().join('\n') + '\n').toUtf8());
    const platform::MemoryPreferences servicePreferences;
    EXPECT_EQ(chooseMachine(servicePreferences).backend, MachineBackend::simulatedMac) << "its own choice";
    EXPECT_EQ(publishedMachine(), MachineBackend::powerSupplyClass) << "the service's";
}

} // namespace
